"""PROXY protocol v2 headers for the tests: an encoder for what front proxies and load
balancers send, and a reader for what the gateway sends on to a backend. Written from the
protocol's own description, independently of the gateway's code, so each checks the other.
"""
import ipaddress
import struct

SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"

# Command and family bytes.
LOCAL, PROXY = 0x20, 0x21
UNSPEC, TCP4, UDP4, TCP6, UDP6, UNIX_STREAM = 0x00, 0x11, 0x12, 0x21, 0x22, 0x31

# TLV types.
ALPN, AUTHORITY, CRC32C, NOOP, UNIQUE_ID = 0x01, 0x02, 0x03, 0x04, 0x05
AWS, AZURE, GCP = 0xEA, 0xEE, 0xE0

_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (_c >> 1) ^ 0x82F63B78 if _c & 1 else _c >> 1
    _TABLE.append(_c)


def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def tlv(kind, value):
    return struct.pack("!BH", kind, len(value)) + value


def aws(vpce):
    return tlv(AWS, b"\x01" + vpce.encode())


def azure(link_id):
    return tlv(AZURE, b"\x01" + struct.pack("<I", link_id))


def gcp(psc_id):
    return tlv(GCP, struct.pack("!Q", psc_id))


def header(src=None, dst=None, sport=0, dport=0, command=PROXY, family=None, tlvs=b"",
           crc=False, bad_crc=False, addresses=None):
    """A v2 header. The family follows from the addresses unless given; `addresses` replaces
    the address block (for malformed ones); with `crc` a CRC32c TLV is added last."""
    if addresses is None:
        if src is None:
            addresses = b""
            family = UNSPEC if family is None else family
        else:
            s, d = ipaddress.ip_address(src), ipaddress.ip_address(dst)
            if family is None:
                family = TCP4 if s.version == 4 else TCP6
            addresses = s.packed + d.packed + struct.pack("!HH", sport, dport)
    if family is None:
        family = TCP4
    body = addresses + tlvs
    if crc or bad_crc:
        body += tlv(CRC32C, b"\x00\x00\x00\x00")
    out = bytearray(SIGNATURE + bytes([command, family]) + struct.pack("!H", len(body)) + body)
    if crc or bad_crc:
        value = crc32c(bytes(out)) ^ (1 if bad_crc else 0)
        out[-4:] = struct.pack("!I", value)
    return bytes(out)


def read_header(recv_exactly):
    """Reads one v1 or v2 header with `recv_exactly(n)` (gives n bytes or fewer at the end of
    the stream) and describes it; v2 TLVs are given as {type: value bytes}."""
    first = recv_exactly(12)
    if first == SIGNATURE:
        rest = recv_exactly(4)
        ver_cmd, fam, length = struct.unpack("!BBH", rest)
        block = recv_exactly(length)
        raw = first + rest + block
        out = dict(version=2, command="LOCAL" if ver_cmd == LOCAL else
                     "PROXY" if ver_cmd == PROXY else hex(ver_cmd), family=fam, length=len(raw))
        pos = 0
        if fam in (TCP4, TCP6):
            n = 4 if fam == TCP4 else 16  # bytes of one address
            out.update(src=str(ipaddress.ip_address(block[0:n])),
                       dst=str(ipaddress.ip_address(block[n:2 * n])),
                       sport=struct.unpack("!H", block[2 * n:2 * n + 2])[0],
                       dport=struct.unpack("!H", block[2 * n + 2:2 * n + 4])[0])
            pos = 2 * n + 4
        tlvs = {}
        crc_at = None
        while pos + 3 <= len(block):
            kind, n = struct.unpack("!BH", block[pos:pos + 3])
            value = block[pos + 3:pos + 3 + n]
            if kind == CRC32C:
                crc_at = 16 + pos + 3
            tlvs[kind] = value
            pos += 3 + n
        out["tlvs"] = tlvs
        out["trailing"] = len(block) - pos
        if crc_at is not None:
            zeroed = raw[:crc_at] + b"\x00\x00\x00\x00" + raw[crc_at + 4:]
            out["crc_ok"] = struct.unpack("!I", raw[crc_at:crc_at + 4])[0] == crc32c(zeroed)
        return out
    line = first
    while not line.endswith(b"\r\n") and len(line) < 108:
        b = recv_exactly(1)
        if not b:
            break
        line += b
    parts = line.decode("ascii", "replace").rstrip("\r\n").split(" ")
    out = dict(version=1, length=len(line), line=line.decode("ascii", "replace"))
    if len(parts) == 6 and parts[0] == "PROXY":
        out.update(family=parts[1], src=parts[2], dst=parts[3], sport=int(parts[4]),
                   dport=int(parts[5]))
    return out
