#!/usr/bin/env python3
"""HTTP/2 echo server on 127.0.0.1 for the h2 and gRPC transport tests.

Prints "PORT <n>" once it listens. Every request is answered with status 200
at once (content-type application/grpc for gRPC requests) and its body is
sent back as it arrives; the end of the request body ends the response
(with grpc-status 0 trailers for gRPC). With --log FILE each request adds a
line "<method> <path> <authority> <content-type> <user-agent>". With --tls
CERT KEY it serves TLS with ALPN h2 (or the --alpn protocols given).
"""
import argparse
import socket
import ssl
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions

log_lock = threading.Lock()


def serve(sock, log_path):
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    pending = {}  # stream id -> bytes waiting for window
    ended = set()  # streams whose request body ended
    grpc = set()

    def flush(sid):
        data = pending.get(sid, b"")
        while data:
            window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if window <= 0:
                break
            chunk, data = data[:window], data[window:]
            conn.send_data(sid, chunk)
        pending[sid] = data
        if not data and sid in ended:
            if sid in grpc:
                conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)
            else:
                conn.end_stream(sid)
            ended.discard(sid)
            pending.pop(sid, None)

    try:
        while True:
            raw = sock.recv(65536)
            if not raw:
                break
            for ev in conn.receive_data(raw):
                if isinstance(ev, h2.events.RequestReceived):
                    h = {k.decode() if isinstance(k, bytes) else k: v.decode() if isinstance(v, bytes) else v
                         for k, v in ev.headers}
                    ctype = h.get("content-type", "-")
                    if log_path:
                        with log_lock, open(log_path, "a") as f:
                            f.write("%s %s %s %s %s\n" % (h.get(":method"), h.get(":path"), h.get(":authority"),
                                                         ctype, h.get("user-agent", "-")))
                    headers = [(":status", "200")]
                    if ctype.startswith("application/grpc"):
                        grpc.add(ev.stream_id)
                        headers.append(("content-type", "application/grpc"))
                    conn.send_headers(ev.stream_id, headers)
                    pending[ev.stream_id] = b""
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    if ev.stream_id in pending:
                        pending[ev.stream_id] += ev.data
                        flush(ev.stream_id)
                elif isinstance(ev, h2.events.StreamEnded):
                    if ev.stream_id in pending:
                        ended.add(ev.stream_id)
                        flush(ev.stream_id)
                elif isinstance(ev, h2.events.StreamReset):
                    pending.pop(ev.stream_id, None)
                    ended.discard(ev.stream_id)
                elif isinstance(ev, h2.events.WindowUpdated):
                    for sid in list(pending):
                        flush(sid)
                elif isinstance(ev, h2.events.ConnectionTerminated):
                    sock.sendall(conn.data_to_send())
                    return
            out = conn.data_to_send()
            if out:
                sock.sendall(out)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass
    finally:
        sock.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tls", nargs=2)
    ap.add_argument("--alpn", action="append")
    ap.add_argument("--log")
    args = ap.parse_args()
    ctx = None
    if args.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        ctx.set_alpn_protocols(args.alpn or ["h2"])
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    print("PORT", ls.getsockname()[1], flush=True)
    while True:
        raw, _ = ls.accept()
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def run(raw=raw):
            sock = raw
            if ctx is not None:
                try:
                    sock = ctx.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError):
                    raw.close()
                    return
            serve(sock, args.log)

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
