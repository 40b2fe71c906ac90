#!/usr/bin/env python3
"""Records the first TLS record a browser sends to a loopback port.

Usage: record_hello.py OUT_FILE -- BROWSER ARGS...  (the text {url} in the
arguments becomes https://hello.test:<port>/). Runs inside a fresh network
namespace (unshare -rn) so the browser can reach nothing but loopback."""
import socket
import subprocess
import sys


def main():
    out = sys.argv[1]
    browser = sys.argv[sys.argv.index("--") + 1:]
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(60)
    port = srv.getsockname()[1]
    url = f"https://hello.test:{port}/"
    proc = subprocess.Popen([a.replace("{url}", url) for a in browser],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn, _ = srv.accept()
        conn.settimeout(20)
        data = b""
        while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        record = data[:5 + int.from_bytes(data[3:5], "big")]
        with open(out, "wb") as f:
            f.write(record)
        print(f"recorded {len(record)} bytes")
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
