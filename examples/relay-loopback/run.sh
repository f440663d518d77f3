#!/bin/sh
# Runs the loopback demo: the demo backend in the background and the gateway in the
# foreground. Stop with Ctrl-C. Build first (see the README). Usage: run.sh [FERROX_BINARY];
# without an argument the binary is $FERROX, else build/default/cmd/ferrox/ferrox, else ferrox
# on the PATH.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

ferrox=${1:-${FERROX:-}}
if [ -z "$ferrox" ]; then
  if [ -x "$root/build/default/cmd/ferrox/ferrox" ]; then
    ferrox="$root/build/default/cmd/ferrox/ferrox"
  else
    ferrox=$(command -v ferrox || true)
  fi
fi
if [ -z "$ferrox" ]; then
  echo "run.sh: ferrox binary not found; build it or set FERROX=/path/to/ferrox" >&2
  exit 1
fi

# A relative binary path must survive the change of folder below.
case "$ferrox" in
  /*) ;;
  */*) ferrox="$PWD/$ferrox" ;;
esac

# The configuration names trusted-proxies.txt relative to the working folder.
cd "$here"

/usr/bin/python3 "$here/demo-backend.py" &
backend=$!
trap 'kill "$backend" 2>/dev/null || true' EXIT
# The gateway says "gateway ready" at once: let it do so only once the backend accepts.
tries=0
until nc -z 127.0.0.1 18081 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$backend" 2>/dev/null; then
    echo "run.sh: the demo backend did not start on 127.0.0.1:18081" >&2
    exit 1
  fi
  sleep 0.1
done
echo "demo backend on 127.0.0.1:18081 (pid $backend); gateway on 127.0.0.1:18080, admin on 127.0.0.1:19090" >&2
echo "in another terminal: $here/send.sh" >&2

# The gateway runs as a child we wait for, so that a SIGTERM or SIGINT sent to this script
# reaches it too (a shell defers its traps until a foreground command ends).
"$ferrox" serve --config ferrox.json &
gateway=$!
trap 'kill -TERM "$gateway" 2>/dev/null || true' INT TERM
status=0
wait "$gateway" || status=$?
# A trapped signal cuts the first wait short; wait again for the gateway's own exit status.
while kill -0 "$gateway" 2>/dev/null; do
  status=0
  wait "$gateway" || status=$?
done
exit "$status"
