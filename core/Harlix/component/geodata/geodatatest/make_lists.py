#!/usr/bin/python3
"""Writes the GeoSite and GeoIP list files of the geodata tests into the
folder given as the only argument, encoding the protobuf wire form by hand
(field 1 "entry" of the list; an entry's country_code, then its records), so
that the files do not come from the code under test."""
import ipaddress
import os
import sys


def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def text(num, s):
    return field(num, 2, s.encode() if isinstance(s, str) else s)


PLAIN, REGEX, ROOT_DOMAIN, FULL = 0, 1, 2, 3


def domain(kind, value, attrs=()):
    body = (field(1, 0, kind) if kind else b"") + text(2, value)
    for key, val in attrs:
        attr = text(1, key) + (field(2, 0, int(val)) if isinstance(val, bool) else field(3, 0, val))
        body += field(3, 2, attr)
    return body


def geosite(code, domains):
    return (text(1, code) if code else b"") + b"".join(field(2, 2, d) for d in domains)


def cidr(net, prefix=None):
    n = ipaddress.ip_network(net, strict=False)
    addr = ipaddress.ip_address(net.split("/")[0])
    return text(1, addr.packed) + field(2, 0, n.prefixlen if prefix is None else prefix)


def geoip(code, cidrs, reverse=False):
    return text(1, code) + b"".join(field(2, 2, c) for c in cidrs) + (field(3, 0, 1) if reverse else b"")


def lst(entries):
    return b"".join(field(1, 2, e) for e in entries)


SITES = [
    geosite("google", [domain(ROOT_DOMAIN, "google.com")]),
    geosite("CN", [
        domain(ROOT_DOMAIN, "example.cn", [("ads", True)]),
        domain(FULL, "full.cn"),
        domain(PLAIN, "cnkw"),
        domain(REGEX, r"^re[0-9]+\.cn$"),
    ]),
    geosite("category-ads", [
        domain(ROOT_DOMAIN, "ads.example", [("ADS", True)]),
        domain(ROOT_DOMAIN, "track.example", [("tracker", 1)]),
        domain(FULL, "plain.example"),
    ]),
    geosite("cn", [domain(FULL, "second.cn")]),  # a later entry with the same code
]

IPS = [
    geoip("private", [cidr("10.0.0.0/8")]),
    geoip("CN", [cidr("1.2.3.4/8"), cidr("2001:db8::/32")]),
    geoip("us", [cidr("8.8.8.0/24")], reverse=True),
    geoip("bad", [text(1, b"\x01\x02\x03\x04\x05") + field(2, 0, 8)]),
    geoip("cn", [cidr("9.9.9.9/32")]),
]


def main():
    out = sys.argv[1]
    files = {
        "GeoSite.dat": lst(SITES),
        "GeoIP.dat": lst(IPS),
        # The first entry carries no code: the scanner cannot walk the file.
        "nocode-site.dat": lst([geosite("", [domain(FULL, "nothing.example")])] + SITES),
        "empty.dat": b"",
        "nocn-site.dat": lst([SITES[0]]),
        "nocn-ip.dat": lst([IPS[0]]),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()
