#!/bin/sh
# Sends one request through the gateway as a front proxy would: a PROXY v1 line naming the
# client 127.0.0.1:40000 and the destination 127.0.0.1:18081, then a plain HTTP request.
set -eu
printf 'PROXY TCP4 127.0.0.1 127.0.0.1 40000 18081\r\nGET / HTTP/1.0\r\n\r\n' | nc -q 2 127.0.0.1 18080
