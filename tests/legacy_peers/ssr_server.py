"""A ShadowsocksR server for tests, on loopback: the obfuscation plug-ins
(plain, http_simple, http_post, random_head, tls1.2_ticket_auth), the stream
ciphers none, rc4-md5, aes-*-cfb, aes-*-ctr and chacha20-ietf, and the
protocol plug-ins origin, auth_sha1_v4, auth_aes128_md5/sha1 and
auth_chain_a/b. It relays each stream to the address the client names and
records what it checked, so a test can see that the client's tags were
right.

Written from the protocol's description, independently of the engine."""

import base64
import hashlib
import hmac
import os
import socket
import struct
import threading
import time
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

MASK64 = (1 << 64) - 1


def evp_bytes_to_key(password, size):
    out, prev = b"", b""
    while len(out) < size:
        prev = hashlib.md5(prev + password).digest()
        out += prev
    return out[:size]


class RC4:
    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0

    def update(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for n, b in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[n] = b ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)


class Identity:
    def update(self, data):
        return data


# name: (key size, iv size)
STREAM_CIPHERS = {
    "none": (16, 0), "rc4-md5": (16, 16),
    "aes-128-cfb": (16, 16), "aes-192-cfb": (24, 16), "aes-256-cfb": (32, 16),
    "aes-128-ctr": (16, 16), "aes-192-ctr": (24, 16), "aes-256-ctr": (32, 16),
    "chacha20-ietf": (32, 12),
}


def stream(name, key, iv, encrypt):
    if name == "none":
        return Identity()
    if name == "rc4-md5":
        return RC4(hashlib.md5(key + iv).digest())
    if name.endswith("-cfb"):
        c = Cipher(algorithms.AES(key), modes.CFB(iv))
    elif name.endswith("-ctr"):
        c = Cipher(algorithms.AES(key), modes.CTR(iv))
    else:
        c = Cipher(algorithms.ChaCha20(key, b"\0\0\0\0" + iv), None)
    return c.encryptor() if encrypt else c.decryptor()


class XorShift128Plus:
    def __init__(self):
        self.s0 = self.s1 = 0

    def next(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x ^= (x << 23) & MASK64
        x ^= y ^ (x >> 17) ^ (y >> 26)
        self.s1 = x
        return (x + y) & MASK64

    def init_from_bin(self, b):
        b = (bytes(b) + bytes(16))[:16]
        self.s0, self.s1 = struct.unpack("<QQ", b)

    def init_from_bin_and_length(self, b, n):
        b = (bytes(b) + bytes(16))[:16]
        self.init_from_bin(struct.pack("<H", n) + b[2:])
        for _ in range(4):
            self.next()


def pad_block(r, big_endian):
    if r > 127:
        return b"\xff" + struct.pack(">H" if big_endian else "<H", r + 3) + os.urandom(r)
    return bytes([r + 1]) + os.urandom(r)


def payload_start(frame, big_endian):
    if frame[4] == 0xFF:
        return 4 + struct.unpack(">H" if big_endian else "<H", frame[5:7])[0]
    return 4 + frame[4]


class ProtocolError(Exception):
    pass


# -- protocols (server side) ----------------------------------------------------------
class Origin:
    def __init__(self, server, key, iv):
        pass

    def decode(self, buf):
        return bytes(buf), b""

    def encode(self, data):
        return data


class AuthSha1V4:
    def __init__(self, server, key, iv):
        self.key, self.iv, self.server, self.first = key, iv, server, True

    def decode(self, buf):
        out = b""
        while len(buf) > 4:
            if self.first:
                total = struct.unpack(">H", buf[:2])[0]
                if len(buf) < total:
                    break
                crc = zlib.crc32(buf[:2] + b"auth_sha1_v4" + self.key) & 0xFFFFFFFF
                if struct.unpack("<I", buf[2:6])[0] != crc:
                    raise ProtocolError("first packet crc")
                mac = hmac.new(self.iv + self.key, buf[:total - 10], hashlib.sha1).digest()[:10]
                if mac != buf[total - 10:total]:
                    raise ProtocolError("first packet hmac")
                pad = buf[6]
                start = 6 + (struct.unpack(">H", buf[7:9])[0] if pad == 0xFF else pad)
                self.server.note("auth_sha1_v4 first packet")
                out += buf[start + 12:total - 10]
                buf = buf[total:]
                self.first = False
                continue
            if struct.unpack("<H", buf[2:4])[0] != zlib.crc32(buf[:2]) & 0xFFFF:
                raise ProtocolError("frame crc")
            total = struct.unpack(">H", buf[:2])[0]
            if len(buf) < total:
                break
            if struct.unpack("<I", buf[total - 4:total])[0] != zlib.adler32(buf[:total - 4]):
                raise ProtocolError("frame adler32")
            out += buf[payload_start(buf, True):total - 4]
            buf = buf[total:]
        return out, buf

    def encode(self, data):
        out = b""
        while data:
            chunk, data = data[:8000], data[8000:]
            r = os.urandom(1)[0] % 64
            total = len(chunk) + r + 9
            head = struct.pack(">H", total)
            frame = head + struct.pack("<H", zlib.crc32(head) & 0xFFFF) + pad_block(r, True) + chunk
            out += frame + struct.pack("<I", zlib.adler32(frame))
        return out


class AuthAes128:
    def __init__(self, server, key, iv, digest, salt):
        self.key, self.iv, self.server, self.digest, self.salt = key, iv, server, digest, salt
        self.user_key = server.user_key(lambda k: getattr(hashlib, digest)(k).digest())
        self.first, self.recv_id, self.pack_id = True, 1, 1

    def h(self, k, m):
        return hmac.new(k, m, self.digest).digest()

    def decode(self, buf):
        out = b""
        while len(buf) > 4:
            if self.first:
                if len(buf) < 31:
                    break
                mac_key = self.iv + self.key
                if self.h(mac_key, buf[:1])[:6] != buf[1:7]:
                    raise ProtocolError("first packet head tag")
                if self.h(mac_key, buf[7:27])[:4] != buf[27:31]:
                    raise ProtocolError("first packet id tag")
                aes_key = evp_bytes_to_key(base64.b64encode(self.user_key) + self.salt.encode(), 16)
                dec = Cipher(algorithms.AES(aes_key), modes.CBC(bytes(16))).decryptor()
                block = dec.update(buf[11:27]) + dec.finalize()
                total, r = struct.unpack("<HH", block[12:16])
                if len(buf) < total:
                    break
                if self.h(self.user_key, buf[:total - 4])[:4] != buf[total - 4:total]:
                    raise ProtocolError("first packet tag")
                self.server.note(self.salt + " first packet")
                out += buf[31 + r:total - 4]
                buf = buf[total:]
                self.first = False
                continue
            k = self.user_key + struct.pack("<I", self.recv_id)
            if self.h(k, buf[:2])[:2] != buf[2:4]:
                raise ProtocolError("frame length tag")
            total = struct.unpack("<H", buf[:2])[0]
            if len(buf) < total:
                break
            if self.h(k, buf[:total - 4])[:4] != buf[total - 4:total]:
                raise ProtocolError("frame tag")
            out += buf[payload_start(buf, False):total - 4]
            buf = buf[total:]
            self.recv_id += 1
        return out, buf

    def encode(self, data):
        out = b""
        while data:
            chunk, data = data[:8000], data[8000:]
            # Both padding forms, within the 8191-byte frame limit.
            r = os.urandom(1)[0] % 180
            k = self.user_key + struct.pack("<I", self.pack_id)
            self.pack_id += 1
            head = struct.pack("<H", len(chunk) + r + (9 if r < 128 else 11))
            frame = head + self.h(k, head)[:2] + pad_block(r, False) + chunk
            out += frame + self.h(k, frame)[:4]
        return out


class AuthChain:
    def __init__(self, server, key, iv, kind):
        self.key, self.iv, self.server, self.kind = key, iv, server, kind
        self.salt = "auth_chain_" + kind
        self.user_key = server.user_key(None)
        self.first, self.recv_id, self.pack_id, self.sent_first = True, 1, 1, False
        self.random_client, self.random_server = XorShift128Plus(), XorShift128Plus()
        self.overhead = 0
        if kind == "b":
            g = XorShift128Plus()
            g.init_from_bin(key)
            self.sizes1 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(4 + g.next() % 8))
            self.sizes2 = sorted(g.next() % 2340 % 2040 % 1440 for _ in range(8 + g.next() % 16))

    def rand_len(self, size, tag, g):
        if self.kind == "a":
            if size > 1440:
                return 0
            g.init_from_bin_and_length(tag, size)
        else:
            if size >= 1440:
                return 0
            g.init_from_bin_and_length(tag, size)
            for sizes in (self.sizes1, self.sizes2):
                p = next((i for i, v in enumerate(sizes) if v >= size + self.overhead), len(sizes))
                f = p + g.next() % len(sizes)
                if f < len(sizes):
                    return sizes[f] - size - self.overhead
            if f < p + len(self.sizes2) - 1:
                return 0
        for limit, mod in ((1300, 31), (900, 127), (400, 521)):
            if size > limit:
                return g.next() % mod
        return g.next() % 1021

    @staticmethod
    def start_pos(r, g):
        return 0 if r <= 0 else g.next() % 8589934609 % r

    def decode(self, buf):
        out = b""
        if self.first:
            if len(buf) < 36:
                return out, buf
            c = buf[:4]
            self.last_client = hmac.new(self.iv + self.key, c, "md5").digest()
            if self.last_client[:8] != buf[4:12]:
                raise ProtocolError("first packet tag")
            uid = struct.unpack("<I", buf[12:16])[0] ^ struct.unpack("<I", self.last_client[8:12])[0]
            self.server.note("%s uid %d" % (self.salt, uid))
            self.last_server = hmac.new(self.user_key, buf[12:32], "md5").digest()
            if self.last_server[:4] != buf[32:36]:
                raise ProtocolError("first packet user tag")
            aes_key = evp_bytes_to_key(base64.b64encode(self.user_key) + self.salt.encode(), 16)
            dec = Cipher(algorithms.AES(aes_key), modes.CBC(bytes(16))).decryptor()
            block = dec.update(buf[16:32]) + dec.finalize()
            self.overhead = struct.unpack("<H", block[12:14])[0]
            rc4_key = evp_bytes_to_key(base64.b64encode(self.user_key) + base64.b64encode(self.last_client), 16)
            self.decrypter, self.encrypter = RC4(rc4_key), RC4(rc4_key)
            buf = buf[36:]
            self.first = False
        while len(buf) > 4:
            d = struct.unpack("<H", buf[:2])[0] ^ struct.unpack("<H", self.last_client[14:16])[0]
            r = self.rand_len(d, self.last_client, self.random_client)
            if len(buf) < d + r + 4:
                break
            k = self.user_key + struct.pack("<I", self.recv_id)
            tag = hmac.new(k, buf[:d + r + 2], "md5").digest()
            if tag[:2] != buf[d + r + 2:d + r + 4]:
                raise ProtocolError("frame tag")
            start = 2 + (self.start_pos(r, self.random_client) if d > 0 and r > 0 else 0)
            out += self.decrypter.update(buf[start:start + d])
            self.last_client = tag
            self.recv_id += 1
            buf = buf[d + r + 4:]
        return out, buf

    def encode(self, data):
        if not self.sent_first:
            # The first frame starts with two bytes the client drops.
            data = b"\0\0" + data
            self.sent_first = True
        out = b""
        while data:
            chunk, data = data[:2000], data[2000:]
            enc = self.encrypter.update(chunk)
            frame = struct.pack("<H", len(chunk) ^ struct.unpack("<H", self.last_server[14:16])[0])
            r = self.rand_len(len(chunk), self.last_server, self.random_server)
            if r:
                p = self.start_pos(r, self.random_server)
                frame += os.urandom(p) + enc + os.urandom(r - p)
            else:
                frame += enc
            k = self.user_key + struct.pack("<I", self.pack_id)
            self.pack_id += 1
            self.last_server = hmac.new(k, frame, "md5").digest()
            out += frame + self.last_server[:2]
        return out


# -- datagrams (server side): (decode client datagram, encode reply) --------------------
def udp_codec(server):
    name, key = server.protocol, server.key
    if name.startswith("auth_aes128"):
        digest = name.split("_")[-1]
        user_key = server.user_key(lambda k: getattr(hashlib, digest)(k).digest())

        def decode(p):
            if hmac.new(user_key, p[:-4], digest).digest()[:4] != p[-4:]:
                raise ProtocolError("datagram tag")
            server.note("datagram uid %d" % struct.unpack("<I", p[-8:-4])[0])
            return p[:-8]

        def encode(data):
            return data + hmac.new(key, data, digest).digest()[:4]
        return decode, encode
    if name.startswith("auth_chain"):
        user_key = server.user_key(None)

        def pad_len(tag):
            g = XorShift128Plus()
            g.init_from_bin(tag)
            return g.next() % 127

        def rc4(tag):
            return RC4(evp_bytes_to_key(base64.b64encode(user_key) + base64.b64encode(tag), 16))

        def decode(p):
            if hmac.new(user_key, p[:-1], "md5").digest()[0] != p[-1]:
                raise ProtocolError("datagram tag")
            tag = hmac.new(key, p[-8:-5], "md5").digest()
            uid = struct.unpack("<I", p[-5:-1])[0] ^ struct.unpack("<I", tag[:4])[0]
            server.note("datagram uid %d" % uid)
            return rc4(tag).update(p[:len(p) - 8 - pad_len(tag)])

        def encode(data):
            tail = os.urandom(7)
            tag = hmac.new(key, tail, "md5").digest()
            out = rc4(tag).update(data) + os.urandom(pad_len(tag)) + tail
            return out + hmac.new(user_key, out, "md5").digest()[:1]
        return decode, encode
    return (lambda p: p), (lambda d: d)


PROTOCOLS = {
    "origin": Origin,
    "auth_sha1_v4": AuthSha1V4,
    "auth_aes128_md5": lambda s, k, iv: AuthAes128(s, k, iv, "md5", "auth_aes128_md5"),
    "auth_aes128_sha1": lambda s, k, iv: AuthAes128(s, k, iv, "sha1", "auth_aes128_sha1"),
    "auth_chain_a": lambda s, k, iv: AuthChain(s, k, iv, "a"),
    "auth_chain_b": lambda s, k, iv: AuthChain(s, k, iv, "b"),
}


# -- obfuscation (server side) -------------------------------------------------------
class Reader:
    def __init__(self, sock):
        self.sock, self.buf = sock, b""

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buf += data

    def take(self, n):
        while len(self.buf) < n:
            self.more()
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def some(self):
        if not self.buf:
            self.more()
        out, self.buf = self.buf, b""
        return out


def url_decode_path(path):
    out = bytearray()
    i = 0
    while i < len(path):
        if path[i:i + 1] == b"%":
            out.append(int(path[i + 1:i + 3], 16))
            i += 3
        else:
            out += path[i:i + 1]
            i += 1
    return bytes(out)


class PlainObfs:
    def __init__(self, server, sock, reader):
        self.reader = reader

    def handshake(self):
        return b""

    def read(self):
        return self.reader.some()

    def wrap(self, data):
        return data


class HttpObfs(PlainObfs):
    def __init__(self, server, sock, reader):
        super().__init__(server, sock, reader)
        self.server, self.sock = server, sock

    def handshake(self):
        while b"\r\n\r\n" not in self.reader.buf:
            self.reader.more()
        head, self.reader.buf = self.reader.buf.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        method, path, _ = lines[0].split(b" ")
        self.server.note("http request " + lines[0].decode()[:5])
        self.server.heads.append(head.decode(errors="replace"))
        self.sock.sendall(b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/html\r\n"
                          b"Server: nginx\r\n\r\n")
        return url_decode_path(path[1:])


class RandomHeadObfs(PlainObfs):
    def __init__(self, server, sock, reader):
        super().__init__(server, sock, reader)
        self.server, self.sock = server, sock

    def handshake(self):
        first = self.reader.some()
        if struct.unpack("<I", first[-4:])[0] != (~zlib.crc32(first[:-4])) & 0xFFFFFFFF:
            raise ProtocolError("random head crc")
        self.server.note("random head")
        self.sock.sendall(os.urandom(32))
        return b""


class TlsTicketObfs(PlainObfs):
    def __init__(self, server, sock, reader):
        super().__init__(server, sock, reader)
        self.server, self.sock, self.key = server, sock, server.key

    def tag(self, data):
        return hmac.new(self.key + self.client_id, data, hashlib.sha1).digest()[:10]

    def handshake(self):
        head = self.reader.take(5)
        if head[0] != 0x16:
            raise ProtocolError("not a handshake record")
        hello = self.reader.take(struct.unpack(">H", head[3:5])[0])
        random = hello[6:38]
        self.client_id = hello[39:71]
        if self.tag(random[:22]) != random[22:]:
            raise ProtocolError("client random tag")
        ext = hello[4 + 2 + 32 + 1 + 32 + 30 + 2 + 2:]
        i = 0
        while i + 4 <= len(ext):
            kind, n = struct.unpack(">HH", ext[i:i + 4])
            if kind == 0:
                self.server.sni.append(ext[i + 9:i + 4 + n].decode())
            i += 4 + n
        self.server.note("tls hello")
        server_random = struct.pack(">I", int(time.time())) + os.urandom(18)
        server_random += self.tag(server_random)
        body = b"\x03\x03" + server_random + b"\x20" + self.client_id + b"\xcc\xa8\x00" + b"\x00\x09\xff\x01\x00\x01\x00\x00\x17\x00\x00"
        flight = b"\x16\x03\x03" + struct.pack(">H", len(body) + 4) + b"\x02\x00" + struct.pack(">H", len(body)) + body
        flight += b"\x14\x03\x03\x00\x01\x01\x16\x03\x03\x00\x20" + os.urandom(22)
        flight += self.tag(flight)
        self.sock.sendall(flight)
        # The client's change cipher spec and finished records.
        ccs = self.reader.take(6)
        finished = self.reader.take(37)
        if ccs != b"\x14\x03\x03\x00\x01\x01" or finished[:5] != b"\x16\x03\x03\x00\x20":
            raise ProtocolError("finishing flight")
        if self.tag(ccs + finished[:27]) != finished[27:]:
            raise ProtocolError("finishing tag")
        self.server.note("tls finished")
        return b""

    def read(self):
        head = self.reader.take(5)
        if head[:3] != b"\x17\x03\x03":
            raise ProtocolError("record type")
        return self.reader.take(struct.unpack(">H", head[3:5])[0])

    def wrap(self, data):
        out = b""
        while data:
            chunk, data = data[:4096], data[4096:]
            out += b"\x17\x03\x03" + struct.pack(">H", len(chunk)) + chunk
        return out


OBFS = {"plain": PlainObfs, "http_simple": HttpObfs, "http_post": HttpObfs, "random_head": RandomHeadObfs,
        "tls1.2_ticket_auth": TlsTicketObfs, "tls1.2_ticket_fastauth": TlsTicketObfs}


def parse_socks_addr(b):
    """(host, port, length) of the SOCKS5 address at the start of b, or None."""
    if not b:
        return None
    t = b[0] & 7
    if t == 1 and len(b) >= 7:
        return socket.inet_ntoa(b[1:5]), struct.unpack(">H", b[5:7])[0], 7
    if t == 4 and len(b) >= 19:
        return socket.inet_ntop(socket.AF_INET6, b[1:17]), struct.unpack(">H", b[17:19])[0], 19
    if t == 3 and len(b) >= 2 and len(b) >= 4 + b[1]:
        return b[2:2 + b[1]].decode(), struct.unpack(">H", b[2 + b[1]:4 + b[1]])[0], 4 + b[1]
    return None


class SsrServer:
    """Listens on 127.0.0.1; `notes` collects what each connection checked,
    `errors` what it refused, `sni` the server names of TLS hellos and
    `heads` the HTTP request heads."""

    def __init__(self, password, cipher, obfs, protocol, protocol_param="", tamper=False):
        self.password, self.cipher, self.obfs, self.protocol = password.encode(), cipher, obfs, protocol
        self.protocol_param = protocol_param
        self.key = evp_bytes_to_key(self.password, STREAM_CIPHERS[cipher][0])
        self.iv_size = STREAM_CIPHERS[cipher][1]
        self.tamper = tamper
        # Names the server resolves itself (loopback only).
        self.names = {"web.loopback.test": "127.0.0.1"}
        self.notes, self.errors, self.sni, self.heads = [], [], [], []
        # One port number for TCP and UDP: another program may hold the UDP
        # side of a number the system gave for TCP, so draw again then.
        for _ in range(50):
            self.sock = socket.socket()
            self.sock.bind(("127.0.0.1", 0))
            self.port = self.sock.getsockname()[1]
            self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                self.udp.bind(("127.0.0.1", self.port))
                break
            except OSError:
                self.udp.close()
                self.sock.close()
        else:
            raise OSError("no port free for both TCP and UDP")
        self.sock.listen(16)
        threading.Thread(target=self._serve, daemon=True).start()
        threading.Thread(target=self._serve_udp, daemon=True).start()

    def note(self, what):
        self.notes.append(what)

    def user_key(self, digest):
        if ":" in self.protocol_param:
            key = self.protocol_param.split(":")[1].encode()
            return digest(key) if digest else key
        return self.key

    def _serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._handle, args=(c,), daemon=True).start()

    def _handle(self, c):
        c.settimeout(20)
        upstream = None
        try:
            reader = Reader(c)
            obfs = OBFS[self.obfs](self, c, reader)
            raw = obfs.handshake()
            while len(raw) < self.iv_size:
                raw += obfs.read()
            iv, raw = raw[:self.iv_size], raw[self.iv_size:]
            decrypt = stream(self.cipher, self.key, iv, False)
            proto = PROTOCOLS[self.protocol](self, self.key, iv)
            plain, pending = proto.decode(decrypt.update(raw))
            addr = parse_socks_addr(plain)
            while addr is None:
                more, pending = proto.decode(pending + decrypt.update(obfs.read()))
                plain += more
                addr = parse_socks_addr(plain)
            host, port, n = addr
            self.note("connect %s:%d" % (host, port))
            upstream = socket.create_connection((self.names.get(host, host), port), timeout=20)
            if plain[n:]:
                upstream.sendall(plain[n:])
            threading.Thread(target=self._down, args=(c, upstream, obfs, proto), daemon=True).start()
            while True:
                try:
                    data = obfs.read()
                except EOFError:
                    break
                more, pending = proto.decode(pending + decrypt.update(data))
                if more:
                    upstream.sendall(more)
            upstream.shutdown(socket.SHUT_WR)
        except (ProtocolError, ValueError) as e:
            self.errors.append(str(e))
            c.close()
        except (OSError, EOFError):
            c.close()

    def _down(self, c, upstream, obfs, proto):
        iv = os.urandom(self.iv_size)
        encrypt = stream(self.cipher, self.key, iv, True)
        first = True
        try:
            while True:
                data = upstream.recv(16384)
                if not data:
                    break
                framed = encrypt.update(proto.encode(data))
                if self.tamper:
                    framed = framed[:-1] + bytes([framed[-1] ^ 1])
                if first:
                    framed, first = iv + framed, False
                c.sendall(obfs.wrap(framed))
        except OSError:
            pass
        finally:
            upstream.close()
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            c.close()

    def _serve_udp(self):
        decode, encode = udp_codec(self)
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        out.bind(("127.0.0.1", 0))
        out.settimeout(5)
        while True:
            try:
                pkt, client = self.udp.recvfrom(65535)
            except OSError:
                return
            try:
                iv, body = pkt[:self.iv_size], pkt[self.iv_size:]
                plain = decode(stream(self.cipher, self.key, iv, False).update(body))
                host, port, n = parse_socks_addr(plain)
                self.note("datagram to %s:%d" % (host, port))
                out.sendto(plain[n:], (host, port))
                answer, (ip, aport) = out.recvfrom(65535)
                reply = b"\x01" + socket.inet_aton(ip) + struct.pack(">H", aport) + answer
                iv = os.urandom(self.iv_size)
                self.udp.sendto(iv + stream(self.cipher, self.key, iv, True).update(encode(reply)), client)
            except (ProtocolError, ValueError, TypeError, OSError) as e:
                self.errors.append("udp: %r" % e)

    def close(self):
        self.sock.close()
        self.udp.close()
