"""A Snell server for tests, on loopback: versions 1 to 3 (ChaCha20-Poly1305
or AES-128-GCM chunk streams keyed through Argon2id), connection reuse of
version 2 and the UDP frames of version 3. It relays each request to the
host it names and counts connections and requests, so a test can see reuse.

Written from the protocol's description, independently of the engine;
Argon2id comes from libsodium through ctypes."""

import ctypes
import ctypes.util
import os
import socket
import struct
import threading

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

_sodium = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
_sodium.sodium_init()
_sodium.crypto_pwhash.argtypes = [ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_char_p, ctypes.c_ulonglong,
                                  ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_size_t, ctypes.c_int]
ARGON2ID13 = 2


def snell_kdf(psk, salt):
    out = ctypes.create_string_buffer(32)
    if _sodium.crypto_pwhash(out, 32, psk, len(psk), salt, 3, 8192, ARGON2ID13) != 0:
        raise RuntimeError("argon2id failed")
    return out.raw


class Sealer:
    """One direction of the chunk stream."""

    def __init__(self, version, psk, salt):
        key = snell_kdf(psk, salt)
        self.aead = ChaCha20Poly1305(key) if version == 1 else AESGCM(key[:16])
        self.nonce = 0

    def _next(self):
        n = self.nonce.to_bytes(12, "little")
        self.nonce += 1
        return n

    def seal(self, data):
        return self.aead.encrypt(self._next(), struct.pack(">H", len(data)), None) + \
            self.aead.encrypt(self._next(), data, None)

    def open(self, data):
        return self.aead.decrypt(self._next(), data, None)


class ChunkReader:
    def __init__(self, sock, version, psk):
        self.sock, self.buf = sock, b""
        self.opener = Sealer(version, psk, self.take(16))

    def take(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def chunk(self):
        """The next chunk's payload; b"" for a zero-length chunk."""
        size = struct.unpack(">H", self.opener.open(self.take(18)))[0]
        return self.opener.open(self.take(size + 16))


class SnellServer:
    """Listens on 127.0.0.1. `connections` counts accepted connections,
    `requests` the request headers served (host, port, command), `errors`
    what it refused. With `reply_error` every request is answered with that
    (code, message); with `tamper` every reply chunk is altered."""

    def __init__(self, psk, version, reply_error=None, tamper=False):
        self.psk, self.version = psk.encode(), version
        self.reply_error, self.tamper = reply_error, tamper
        self.connections, self.requests, self.errors = 0, [], []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._handle, args=(c,), daemon=True).start()

    def _send(self, c, lock, sealer, data):
        sealed = sealer.seal(data)
        if self.tamper and data:
            sealed = sealed[:-1] + bytes([sealed[-1] ^ 1])
        with lock:
            if not sealer.salt_sent:
                sealed, sealer.salt_sent = sealer.salt + sealed, True
            c.sendall(sealed)

    def _handle(self, c):
        c.settimeout(20)
        try:
            reader = ChunkReader(c, self.version, self.psk)
            salt = os.urandom(16)
            sealer = Sealer(self.version, self.psk, salt)
            sealer.salt, sealer.salt_sent = salt, False
            lock = threading.Lock()
            while True:
                if not self._request(c, reader, sealer, lock):
                    return
        except (EOFError, OSError):
            pass
        except (InvalidTag, ValueError) as e:
            self.errors.append(repr(e))
        finally:
            c.close()

    def _request(self, c, reader, sealer, lock):
        """Serves one request; whether the connection may carry another."""
        buf = b""
        while True:
            buf += reader.chunk()
            if len(buf) >= 4 and len(buf) >= 4 + buf[2]:
                head = 3 + buf[2]
                if buf[1] == 6:
                    break
                if len(buf) > head and len(buf) >= head + 1 + buf[head] + 2:
                    break
        if buf[0] != 1:
            raise ValueError("version byte")
        command = buf[1]
        if command == 6:
            self.requests.append(("udp", 0, command))
            self._udp(c, reader, sealer, lock, buf[3 + buf[2]:])
            return False
        head = 3 + buf[2]
        host = buf[head + 1:head + 1 + buf[head]].decode()
        port = struct.unpack(">H", buf[head + 1 + buf[head]:head + 3 + buf[head]])[0]
        rest = buf[head + 3 + buf[head]:]
        self.requests.append((host, port, command))
        if self.reply_error:
            code, message = self.reply_error
            self._send(c, lock, sealer, bytes([2, code, len(message)]) + message.encode())
            return False
        upstream = socket.create_connection((host, port), timeout=20)
        done = threading.Event()
        threading.Thread(target=self._down, args=(c, upstream, sealer, lock, command == 5, done),
                         daemon=True).start()
        if rest:
            upstream.sendall(rest)
        reusable = False
        while True:
            try:
                data = reader.chunk()
            except EOFError:
                break
            if not data:
                # The end of this request's upload on a reusable connection.
                reusable = command == 5
                break
            upstream.sendall(data)
        try:
            upstream.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        done.wait(20)
        return reusable

    def _down(self, c, upstream, sealer, lock, reusable, done):
        try:
            first = True
            while True:
                data = upstream.recv(16000)
                if not data:
                    break
                self._send(c, lock, sealer, (b"\x00" if first else b"") + data)
                first = False
            if first:
                self._send(c, lock, sealer, b"\x00")
            if reusable:
                self._send(c, lock, sealer, b"")
            else:
                c.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        finally:
            upstream.close()
            done.set()

    def _udp(self, c, reader, sealer, lock, rest):
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))

        def back():
            while True:
                try:
                    data, (ip, port) = u.recvfrom(65535)
                except OSError:
                    return
                self._send(c, lock, sealer, b"\x04" + socket.inet_aton(ip) + struct.pack(">H", port) + data)

        threading.Thread(target=back, daemon=True).start()
        try:
            while True:
                frame = rest or reader.chunk()
                rest = b""
                if frame[0] != 1:
                    raise ValueError("udp frame command")
                if frame[1] == 0:
                    size = 4 if frame[2] == 4 else 16
                    host = socket.inet_ntop(socket.AF_INET if size == 4 else socket.AF_INET6, frame[3:3 + size])
                    at = 3 + size
                else:
                    host, at = frame[2:2 + frame[1]].decode(), 2 + frame[1]
                port = struct.unpack(">H", frame[at:at + 2])[0]
                self.requests.append(("udp-frame", port, len(frame) - at - 2))
                u.sendto(frame[at + 2:], (host, port))
        finally:
            u.close()

    def close(self):
        self.sock.close()
