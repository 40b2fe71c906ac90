#!/usr/bin/python3
"""A loopback peer for the controller's tests, printing its port first.

As an origin it answers GET /generate_204 with 204 and GET /stats with the
counts below as JSON. As an HTTP proxy it takes CONNECT (then one request
inside the tunnel) and absolute-URI requests; each proxied request is held
HOLD seconds while the number of requests held at once is tracked.
"""
import json
import socket
import sys
import threading
import time

HOLD = float(sys.argv[1]) if len(sys.argv) > 1 else 0.2
lock = threading.Lock()
state = {"current": 0, "max": 0, "total": 0}


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def held_reply(conn):
    with lock:
        state["current"] += 1
        state["total"] += 1
        state["max"] = max(state["max"], state["current"])
    time.sleep(HOLD)
    with lock:
        state["current"] -= 1
    conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")


def handle(conn):
    try:
        head = read_head(conn)
        if head is None:
            return
        method, target = head.split(" ")[:2]
        if method == "CONNECT":
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if read_head(conn) is not None:
                held_reply(conn)
        elif target.startswith("http://"):
            held_reply(conn)
        elif target == "/stats":
            with lock:
                body = json.dumps(state).encode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n" % len(body) + body)
        else:
            conn.sendall(b"HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(256)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
