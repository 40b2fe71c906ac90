#!/usr/bin/env python3
"""TLS echo server on 127.0.0.1 for the transport tests.

Prints "PORT <n>" once it listens. Each connection first gets one line
"ALPN <protocol or ->", then everything it sends comes back.
Usage: tls_echo.py CERT KEY [--alpn P ...]
"""
import argparse
import socket
import ssl
import threading


def serve(conn):
    try:
        proto = conn.selected_alpn_protocol() or "-"
        conn.sendall(("ALPN %s\n" % proto).encode())
        while True:
            data = conn.recv(65536)
            if not data:
                break
            conn.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("cert")
    ap.add_argument("key")
    ap.add_argument("--alpn", action="append")
    args = ap.parse_args()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.alpn:
        ctx.set_alpn_protocols(args.alpn)
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(16)
    print("PORT", ls.getsockname()[1], flush=True)
    while True:
        raw, _ = ls.accept()
        raw.settimeout(20)

        def handshake(raw=raw):
            try:
                conn = ctx.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            serve(conn)

        threading.Thread(target=handshake, daemon=True).start()


if __name__ == "__main__":
    main()
