"""A test-only gost-plugin server: a WebSocket server on loopback that hands
what the client sends to a Shadowsocks server, either as the WebSocket's
byte stream itself or, with mux, as the streams of an smux session (version
1: frames of version, command, length (2 bytes, little-endian) and stream id
(4 bytes, little-endian); commands 0 open, 1 finish, 2 data, 3 no-op) carried
in the WebSocket. No Debian package has a gost-plugin server.

It answers only the upgrade of its own path; anything else gets 404."""

import base64
import hashlib
import socket
import struct
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


class WebSocket:
    """The server's end of one WebSocket: binary messages as a byte stream."""

    def __init__(self, sock):
        self.sock = sock
        self.lock = threading.Lock()

    def read(self):
        """The next data frame's payload; b"" once the client closed."""
        while True:
            b0, b1 = recv_exact(self.sock, 2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack(">H", recv_exact(self.sock, 2))[0]
            elif n == 127:
                n = struct.unpack(">Q", recv_exact(self.sock, 8))[0]
            mask = recv_exact(self.sock, 4) if b1 & 0x80 else b"\0\0\0\0"
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(self.sock, n)))
            opcode = b0 & 0x0F
            if opcode == 8:
                return b""
            if opcode == 9:
                self.write(payload, opcode=10)
                continue
            if opcode in (0, 1, 2):
                return payload

    def write(self, data, opcode=2):
        n = len(data)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 127, n)
        with self.lock:
            self.sock.sendall(head + data)


class GostServer:
    def __init__(self, ss_port, path, mux):
        self.ss_port, self.path, self.mux = ss_port, path, mux
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.upgrades = 0
        self.streams_opened = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = c.recv(4096)
                if not chunk:
                    return
                head += chunk
            lines = head.split(b"\r\n")
            path = lines[0].split(b" ")[1].decode()
            headers = {}
            for line in lines[1:]:
                if b":" in line:
                    k, v = line.split(b":", 1)
                    headers[k.strip().lower()] = v.strip()
            if path != self.path or b"sec-websocket-key" not in headers:
                c.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                return
            accept = base64.b64encode(hashlib.sha1(headers[b"sec-websocket-key"] + GUID).digest())
            c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
            self.upgrades += 1
            ws = WebSocket(c)
            if self.mux:
                self._smux(ws)
            else:
                self._plain(ws)
        except (OSError, ConnectionError, ValueError, IndexError):
            pass
        finally:
            c.close()

    def _plain(self, ws):
        up = socket.create_connection(("127.0.0.1", self.ss_port))

        def down():
            try:
                while True:
                    data = up.recv(65536)
                    if not data:
                        break
                    ws.write(data)
            except OSError:
                pass

        t = threading.Thread(target=down, daemon=True)
        t.start()
        try:
            while True:
                data = ws.read()
                if not data:
                    break
                up.sendall(data)
        finally:
            up.shutdown(socket.SHUT_WR)
            t.join(30)
            up.close()

    def _smux(self, ws):
        buf = b""
        streams = {}

        def send(cmd, sid, data=b""):
            ws.write(struct.pack("<BBHI", 1, cmd, len(data), sid) + data)

        def down(sid, up):
            try:
                while True:
                    data = up.recv(32768)
                    if not data:
                        break
                    send(2, sid, data)
                send(1, sid)
            except OSError:
                pass

        try:
            while True:
                while len(buf) < 8:
                    data = ws.read()
                    if not data:
                        return
                    buf += data
                ver, cmd, n, sid = struct.unpack("<BBHI", buf[:8])
                if ver != 1:
                    return
                while len(buf) < 8 + n:
                    data = ws.read()
                    if not data:
                        return
                    buf += data
                payload, buf = buf[8:8 + n], buf[8 + n:]
                if cmd == 0:
                    up = socket.create_connection(("127.0.0.1", self.ss_port))
                    streams[sid] = up
                    self.streams_opened += 1
                    threading.Thread(target=down, args=(sid, up), daemon=True).start()
                elif cmd == 2 and sid in streams:
                    streams[sid].sendall(payload)
                elif cmd == 1 and sid in streams:
                    streams[sid].shutdown(socket.SHUT_WR)
        finally:
            for up in streams.values():
                up.close()
