#!/usr/bin/python3
"""A reseller panel for the client's tests, on loopback (or on the address
given, inside a network namespace a test made). Prints its port, then
serves until killed.

It answers, on one port:
- DNS-over-HTTPS in JSON ("/resolve", "/dns-query" or any path set up as a
  resolver): the TXT records set up per name;
- routes set up by the test (status, body, content type, delay), such as
  configuration sources and health paths;
- the panel API in both dialects (v2board, xboard) under any prefix that
  ends before "/passport/", "/guest/", "/user/" or "/client/" (see PanelApi
  below), with the account's subscription (an engine profile) at
  "/client/subscribe";
- the subscription enciphered for the client (the "zph2" envelope with its
  header "X-Subscribe-Encrypted") when the link asks "enc=zph2" and a
  subscription key is set up;
- answers that go wrong on purpose: a route may send a body cut off
  half-way ("cut": the length announced, half of it sent, the connection
  closed) or a large filler body ("filler_bytes", streamed);
- prefixes that answer one client address only (a host that only a proxy
  connecting from that address reaches).

A test sets it up with POST /__control (JSON: "routes" to add, "drop_routes"
to remove, "panel" values, "clear_log", "reset") and reads what it was asked
with GET /__log. Every request is logged with its method, path, query,
headers, body and the client's address."""
import base64
import http.server
import json
import random
import socket
import struct
import socketserver
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
STATE = {
    "routes": {},      # path -> {"status", "body", "json", "content_type", "delay", "headers", "only_from"}
    "txt": {},         # name -> list of record "data" texts (or {"type", "data"} objects)
    "resolvers": {"/resolve": {"delay": 0}, "/dns-query": {"delay": 0}},
    "log": [],
    "panel": None,
    "restricted": {},  # path prefix -> the one client address it answers
}


def panel():
    if STATE["panel"] is None:
        STATE["panel"] = PanelApi()
    return STATE["panel"]


class PanelApi:
    """The panel API: one user, plans, orders; the dialect decides the few
    paths and forms that differ."""

    def __init__(self):
        self.dialect = "v2board"
        self.email = "user@example.com"
        self.password = "secret-pass"
        self.auth_data = "Bearer auth-token-1"
        self.token = "sub-token-1"
        self.delay = 0
        self.html = False
        self.fail_status = None
        self.allow_password_change = True
        self.subscribe_url = None
        self.orders = [{"trade_no": "T1", "status": 0, "total_amount": 1000, "created_at": 1700000000,
                        "plan": {"id": 1, "name": "Basic", "transfer_enable": 100}}]
        self.plans = [{"id": 1, "name": "Basic", "transfer_enable": 100, "month_price": 1000, "content": "c"},
                      {"id": 2, "name": "Pro", "transfer_enable": "300", "year_price": "9900"}]
        self.notices = [{"id": 1, "title": "Hello", "content": "<p>hi</p>", "created_at": 1700000000,
                         "updated_at": 1700000000}]
        self.email_code = "123456"
        self.invite_codes = [{"code": "INV1", "created_at": 1700000000}]
        self.tickets = [{"id": 1, "subject": "Help", "level": 1, "status": 0, "reply_status": 1,
                         "created_at": 1700000000, "message": [{"message": "first", "created_at": 1700000000,
                                                                "is_me": True}]}]
        # Fields of the subscription record that replace the usual ones.
        self.subscribe_changes = {}
        self.comm_config = {"withdraw_methods": ["alipay"], "currency_symbol": "$", "withdraw_close": 0}
        self.withdraw_path = "/user/ticket/withdraw"  # the panel's one withdrawal path
        self.withdrawals = []
        self.transfers = []
        self.cancelled = []
        self.paid = set()
        # The payment methods offered (entries that are no object are skipped by the app).
        self.payment_methods = [{"id": "1", "name": "Alipay", "payment": "alipay", "handling_fee_fixed": 100},
                                "not an object", {"id": 2, "name": "Card", "payment": "stripe",
                                                  "handling_fee_percent": "2.5"}]
        # The checkout's answer when set (the order then stays as it is),
        # else a payment link for an order the panel marks paid.
        self.checkout_answer = None
        # Order statuses the status check answers, by trade number: a number,
        # or "error" for a failing check.
        self.order_status = {}
        self.balance = 0  # cents
        # The subscription the account's link serves: an engine profile.
        self.profile = ("dns:\n  enable: true\n  nameserver: [127.0.0.1]\nmode: rule\n"
                        "proxies:\n  - {name: node-a, type: socks5, server: 127.0.0.1, port: 1}\n"
                        "proxy-groups:\n  - {name: Proxy, type: select, proxies: [node-a]}\n"
                        "rules:\n  - MATCH,DIRECT\n")
        self.subscribe_fetches = 0
        # The key that enciphers the subscription for links with "enc=zph2"
        # (Base64 of 32 bytes; none: always plain), its id and the
        # key-derivation label; `envelope_changes` replaces envelope members.
        self.subscribe_key = None
        self.subscribe_kid = "2026-04"
        self.subscribe_label = "zph2-subscribe-key-2|"
        self.envelope_changes = {}
        self.withdraw_missing_status = 404
        self.expired_at = 1900000000
        # The guest configuration: e-mail codes and invitation codes required.
        self.email_verify = 0
        self.email_whitelist = 0  # or the list of e-mail suffixes registration takes
        self.invite_force = 0

    def setup(self, values):
        for key, value in values.items():
            setattr(self, key, value)

    def answer(self, method, path, query, headers, body):
        """(status, object) for a panel path, or None when it is no panel path."""
        for marker in ("/passport/", "/guest/", "/user/", "/client/"):
            at = path.find(marker)
            if at >= 0:
                path = path[at:]
                break
        else:
            return None
        if self.html:
            return 200, "<html><body>blocked</body></html>"
        if self.fail_status:
            return self.fail_status, {"message": "panel failure"}
        form = self.read_body(headers, body)
        if path == "/guest/comm/config":
            return 200, {"data": {"is_email_verify": self.email_verify, "is_invite_force": self.invite_force,
                                  "email_whitelist_suffix": self.email_whitelist, "logo": None}}
        if path == "/passport/auth/login" and method == "POST":
            if form.get("email") == self.email and form.get("password") == self.password:
                return 200, {"data": {"token": self.token, "is_admin": 0, "auth_data": self.auth_data}}
            return 500, {"message": "邮箱或密码错误"}
        if path == "/passport/comm/sendEmailVerify" and method == "POST":
            return 200, {"data": True}
        if path == "/passport/auth/register" and method == "POST":
            if form.get("email_code", self.email_code) != self.email_code:
                return 500, {"message": "邮箱验证码有误"}
            if self.invite_force and form.get("invite_code") not in [c["code"] for c in self.invite_codes]:
                return 500, {"message": "邀请码有误"}
            self.email, self.password = form.get("email"), form.get("password")
            return 200, {"data": {"token": self.token, "is_admin": 0, "auth_data": self.auth_data}}
        if path == "/passport/auth/forget" and method == "POST":
            if form.get("email") != self.email or form.get("email_code") != self.email_code:
                return 500, {"message": "邮箱验证码有误"}
            self.password = form.get("password")
            return 200, {"data": True}
        if path == "/client/subscribe":
            params = urllib.parse.parse_qs(query)
            if params.get("token", [""])[0] != self.token:
                return 403, {"message": "token is error"}
            self.subscribe_fetches += 1
            if params.get("enc", [""])[0] == "zph2" and self.subscribe_key:
                flag = params.get("flag", [""])[0]
                return 200, ("zph2", self.envelope(self.profile.encode(), self.token, flag))
            return 200, ("yaml", self.profile)
        if path.startswith("/user/"):
            if headers.get("authorization") != self.auth_data:
                return 403, {"message": "未登录或登陆已过期"}
        if path == "/user/info":
            return 200, {"data": {"email": self.email, "balance": self.balance, "uuid": "u-1", "expired_at": None}}
        if path == "/user/getSubscribe":
            url = self.subscribe_url or ("http://127.0.0.1:%d/api/v1/client/subscribe?token=%s" % (PORT, self.token))
            data = {"plan_id": 1, "token": self.token, "expired_at": self.expired_at, "u": 1, "d": 2,
                    "transfer_enable": 107374182400, "email": self.email, "uuid": "u-1",
                    "subscribe_url": url, "plan": {"id": 1, "name": "Basic"}, "reset_day": 3}
            data.update(self.subscribe_changes)
            return 200, {"data": data}
        if path == "/user/plan/fetch":
            return 200, {"data": self.plans}
        if path == "/user/order/fetch":
            return 200, {"data": self.orders}
        if path == "/user/notice/fetch":
            return 200, {"data": self.notices}
        if path == "/user/comm/config":
            return 200, {"data": self.comm_config}
        if path == "/user/order/save" and method == "POST":
            trade = "T%d" % (len(self.orders) + 1)
            self.orders.append({"trade_no": trade, "status": 0, "created_at": 1700000001,
                                "plan": {"id": int(form.get("plan_id", 0))}})
            return 200, {"data": trade}
        if path == "/user/order/detail":
            trade = urllib.parse.parse_qs(query).get("trade_no", [""])[0]
            for order in self.orders:
                if order["trade_no"] == trade:
                    return 200, {"data": order}
            return 200, {"data": None}
        if path == "/user/order/check":
            trade = urllib.parse.parse_qs(query).get("trade_no", [""])[0]
            if self.order_status.get(trade) == "error":
                return 500, {"message": "busy"}
            if trade in self.order_status:
                return 200, {"data": self.order_status[trade]}
            return 200, {"data": "3" if trade in self.paid else 0}
        if path == "/user/order/getPaymentMethod":
            return 200, {"data": self.payment_methods}
        if path == "/user/order/checkout" and method == "POST":
            if self.checkout_answer is not None:
                return 200, self.checkout_answer
            self.paid.add(form.get("trade_no"))
            return 200, {"type": 1, "data": "https://pay.example/" + str(form.get("trade_no"))}
        if path == "/user/order/cancel" and method == "POST":
            self.cancelled.append(form.get("trade_no"))
            return 200, {"data": True}
        if path == "/user/coupon/check" and method == "POST":
            if form.get("code") != "SAVE10":
                return 500, {"message": "优惠券无效"}
            return 200, {"data": {"code": "SAVE10", "type": 2, "value": 10, "limit_plan_ids": [form.get("plan_id")]}}
        if path == "/user/invite/fetch":
            return 200, {"data": {"codes": self.invite_codes, "stat": [3, 1200, 100, 10, 500]}}
        if path == "/user/invite/save":
            self.invite_codes.append({"code": "INV%d" % (len(self.invite_codes) + 1), "created_at": 1700000002})
            return 200, {"data": True}
        if path in ("/user/ticket/withdraw", "/user/invite/withdraw") and method == "POST":
            if path != self.withdraw_path:
                return self.withdraw_missing_status, {"message": "not found"}
            self.withdrawals.append(form)
            return 200, {"data": True}
        if path == "/user/transfer" and method == "POST":
            self.transfers.append(form.get("transfer_amount"))
            return 200, {"data": True}
        if path == "/user/stat/getTrafficLog":
            return 200, {"data": [{"record_at": 1700000000, "u": 10, "d": 20, "server_rate": "1.5"}, 7]}
        if path == "/user/ticket/fetch":
            wanted = urllib.parse.parse_qs(query).get("id")
            if wanted is None:
                return 200, {"data": [dict(t, message=None) for t in self.tickets]}
            for ticket in self.tickets:
                if str(ticket["id"]) == wanted[0]:
                    return 200, {"data": ticket}
            return 200, {"data": None}
        if path == "/user/ticket/save" and method == "POST":
            self.tickets.append({"id": len(self.tickets) + 1, "subject": form.get("subject"),
                                 "level": int(form.get("level", 0)), "status": 0, "reply_status": 0,
                                 "created_at": 1700000003,
                                 "message": [{"message": form.get("message"), "created_at": 1700000003,
                                              "is_me": True}]})
            return 200, {"data": True}
        if path == "/user/ticket/reply" and method == "POST":
            for ticket in self.tickets:
                if str(ticket["id"]) == str(form.get("id")):
                    ticket["message"].append({"message": form.get("message"), "created_at": 1700000004,
                                              "is_me": True})
                    return 200, {"data": True}
            return 500, {"message": "工单不存在"}
        if path == "/user/changePassword" and method == "POST":
            if form.get("old_password") != self.password:
                return 500, {"message": "旧密码有误"}
            self.password = form.get("new_password")
            if not self.allow_password_change:
                # A panel that ends every session on a password change.
                self.auth_data = "Bearer auth-token-%d" % int(time.time() * 1000)
            return 200, {"data": True}
        if path in ("/user/redeemgiftcard", "/user/gift-card/redeem") and method == "POST":
            expected = "/user/redeemgiftcard" if self.dialect == "v2board" else "/user/gift-card/redeem"
            if path != expected:
                return 404, {"message": "not found"}
            return 200, {"data": True}
        return 404, {"message": "not found"}

    def envelope(self, plain, token, flag):
        """The subscription as the "zph2" envelope: AES-256-GCM under a key
        derived by HKDF-SHA-256 from the master key, bound to the token's
        hash and the envelope's members."""
        import hashlib
        import os
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        from cryptography.hazmat.primitives.kdf.hkdf import HKDF

        def b64url(data):
            return base64.urlsafe_b64encode(data).decode().rstrip("=")

        token_hash = hashlib.sha256(token.encode()).hexdigest()
        flag = flag.strip().lower()
        iat = int(time.time())
        exp = iat + 600
        salt, nonce = os.urandom(16), os.urandom(12)
        key = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt,
                   info=(self.subscribe_label + flag + "|" + token_hash).encode()).derive(
                       base64.b64decode(self.subscribe_key))
        aad = "|".join(["2", "AES-256-GCM", self.subscribe_kid, flag, str(iat), str(exp), token_hash]).encode()
        sealed = AESGCM(key).encrypt(nonce, plain, aad)
        envelope = {"v": 2, "alg": "AES-256-GCM", "kdf": "HKDF-SHA256", "kid": self.subscribe_kid, "flag": flag,
                    "iat": iat, "exp": exp, "token_hash": token_hash, "salt": b64url(salt), "nonce": b64url(nonce),
                    "ct": b64url(sealed[:-16]), "tag": b64url(sealed[-16:])}
        envelope.update(self.envelope_changes)
        return envelope

    @staticmethod
    def read_body(headers, body):
        if not body:
            return {}
        if "x-www-form-urlencoded" in headers.get("content-type", ""):
            return dict(urllib.parse.parse_qsl(body.decode()))
        try:
            value = json.loads(body)
            return value if isinstance(value, dict) else {}
        except ValueError:
            return {}


def dns_query(name, qtype):
    """A DNS query message for one name and type, recursion desired."""
    header = struct.pack(">HHHHHH", random.randrange(65536), 0x0100, 1, 0, 0, 0)
    labels = b"".join(bytes([len(part)]) + part.encode() for part in name.rstrip(".").split(".") if part)
    return header + labels + b"\0" + struct.pack(">HH", qtype, 1)


def skip_name(message, at):
    while True:
        length = message[at]
        if length & 0xC0 == 0xC0:
            return at + 2
        if length == 0:
            return at + 1
        at += 1 + length


def txt_answers(message):
    """The TXT records of a DNS answer, each as its strings."""
    count = struct.unpack(">H", message[6:8])[0]
    at = skip_name(message, 12) + 4
    records = []
    for _ in range(count):
        at = skip_name(message, at)
        rtype, _, _, length = struct.unpack(">HHIH", message[at:at + 10])
        at += 10
        data = message[at:at + length]
        at += length
        if rtype != 16:
            continue
        strings, i = [], 0
        while i < len(data):
            strings.append(data[i + 1:i + 1 + data[i]].decode("utf-8", "replace"))
            i += 1 + data[i]
        records.append(strings)
    return records


def doh_txt(port, name):
    """Asks a DNS-over-HTTPS server on loopback speaking cleartext HTTP/2
    (RFC 8484, GET) for the TXT records of a name."""
    import h2.connection
    import h2.events
    query = base64.urlsafe_b64encode(dns_query(name, 16)).rstrip(b"=").decode()
    with socket.create_connection(("127.0.0.1", port), timeout=3) as sock:
        conn = h2.connection.H2Connection()
        conn.initiate_connection()
        conn.send_headers(1, [(":method", "GET"), (":path", "/dns-query?dns=" + query), (":scheme", "http"),
                              (":authority", "127.0.0.1:%d" % port), ("accept", "application/dns-message")],
                          end_stream=True)
        sock.sendall(conn.data_to_send())
        body, status, ended = b"", None, False
        while not ended:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    status = dict(event.headers).get(b":status")
                elif isinstance(event, h2.events.DataReceived):
                    body += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                    ended = True
            sock.sendall(conn.data_to_send())
    if status != b"200":
        raise OSError("DoH status %r" % status)
    return txt_answers(body)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self, method):
        parsed = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        if parsed.path == "/__control":
            self.control(json.loads(body or b"{}"))
            return
        if parsed.path == "/__log":
            with LOCK:
                self.send(200, "application/json", json.dumps(STATE["log"]).encode())
            return
        with LOCK:
            STATE["log"].append({"method": method, "path": parsed.path, "query": parsed.query, "headers": headers,
                                 "body": body.decode("utf-8", "replace"), "at": time.time(),
                                 "client": self.client_address[0]})
            route = STATE["routes"].get(parsed.path)
            resolver = STATE["resolvers"].get(parsed.path)
            restricted = [address for prefix, address in STATE["restricted"].items()
                          if parsed.path.startswith(prefix + "/")]
        if restricted and self.client_address[0] not in restricted:
            # A panel that only a given proxy reaches (it connects from that
            # address): everyone else is refused.
            self.send(403, "application/json", b'{"message":"refused"}')
            return
        if route is not None:
            time.sleep(route.get("delay", 0))
            if route.get("only_from") and self.client_address[0] != route["only_from"]:
                # A host that only a given proxy reaches (it connects from
                # that address): everyone else is refused.
                self.send(403, "text/plain", b"refused")
                return
            if route.get("filler_bytes"):
                self.send_filler(route.get("status", 200), route.get("content_type", "application/json"),
                                 route["filler_bytes"])
                return
            if "json" in route:
                payload = json.dumps(route["json"]).encode()
                ctype = route.get("content_type", "application/json")
            else:
                payload = route.get("body", "").encode()
                ctype = route.get("content_type", "text/plain")
            if route.get("cut"):
                self.send_cut(route.get("status", 200), ctype, payload)
                return
            self.send(route.get("status", 200), ctype, payload, route.get("headers", {}))
            return
        if resolver is not None:
            time.sleep(resolver.get("delay", 0))
            if resolver.get("status", 200) != 200:
                self.send(resolver["status"], "text/plain", b"no")
                return
            self.resolve(urllib.parse.parse_qs(parsed.query), resolver.get("doh_port"))
            return
        with LOCK:
            delay = panel().delay
        if delay:
            time.sleep(delay)  # a slow panel, outside the lock: the control path stays quick
        with LOCK:
            answer = panel().answer(method, parsed.path, parsed.query, headers, body)
        if answer is None:
            self.send(404, "text/plain", b"not found")
            return
        status, value = answer
        if isinstance(value, tuple):
            # The subscription: a profile with the account's usage, plain or
            # as its envelope.
            usage = {"subscription-userinfo": "upload=1; download=2; total=107374182400; expire=1900000000",
                     "content-disposition": 'attachment; filename="Panel"'}
            if value[0] == "zph2":
                usage["X-Subscribe-Encrypted"] = "zph2"
                self.send(status, "application/json", json.dumps(value[1]).encode(), usage)
            else:
                self.send(status, "text/yaml", value[1].encode(), usage)
        elif isinstance(value, str):
            self.send(status, "text/html", value.encode())
        else:
            self.send(status, "application/json", json.dumps(value, ensure_ascii=False).encode())

    def resolve(self, query, doh_port=None):
        """Answers in DNS-over-HTTPS JSON: from the TXT records set up, or,
        for a resolver bridged to a real DNS-over-HTTPS server, from that
        server's answer."""
        name = (query.get("name") or [""])[0]
        if doh_port:
            try:
                answers = doh_txt(doh_port, name)
            except (OSError, ValueError, IndexError, struct.error):
                self.send(502, "text/plain", b"upstream failed")
                return
            records = [" ".join(json.dumps(part) for part in strings) for strings in answers] if answers else None
        else:
            with LOCK:
                records = STATE["txt"].get(name)
        if records is None:
            self.send(200, "application/dns-json", json.dumps({"Status": 3}).encode())
            return
        answer = []
        for record in records:
            if isinstance(record, dict):
                answer.append(dict({"name": name, "TTL": 60}, **record))
            else:
                answer.append({"name": name, "type": 16, "TTL": 60, "data": record})
        self.send(200, "application/dns-json", json.dumps({"Status": 0, "Answer": answer}).encode())

    def control(self, command):
        with LOCK:
            if command.get("reset"):
                STATE["routes"].clear()
                STATE["txt"].clear()
                STATE["resolvers"] = {"/resolve": {"delay": 0}, "/dns-query": {"delay": 0}}
                STATE["log"].clear()
                STATE["panel"] = None
                STATE["restricted"].clear()
            STATE["routes"].update(command.get("routes", {}))
            for path in command.get("drop_routes", []):
                STATE["routes"].pop(path, None)
            STATE["txt"].update(command.get("txt", {}))
            STATE["resolvers"].update(command.get("resolvers", {}))
            STATE["restricted"].update(command.get("restricted", {}))
            if command.get("clear_log"):
                STATE["log"].clear()
            if "panel" in command:
                panel().setup(command["panel"])
        self.send(200, "application/json", b"{}")

    def send(self, status, ctype, payload, headers=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(payload)

    def send_cut(self, status, ctype, payload):
        """Announces the whole body, sends its first half and hangs up."""
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload[:len(payload) // 2])
        self.wfile.flush()
        self.close_connection = True
        self.connection.shutdown(socket.SHUT_RDWR)

    def send_filler(self, status, ctype, size):
        """A body of `size` bytes, the start of a JSON text, streamed."""
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        chunk = b" " * 65536
        sent = 0
        try:
            self.wfile.write(b'{"data":"')
            sent = 9
            while sent < size:
                part = chunk[:min(len(chunk), size - sent)]
                self.wfile.write(part)
                sent += len(part)
        except OSError:
            pass  # the client stopped reading, as it should
        self.close_connection = True

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    # Arguments: the port (0: any free one) and the address to bind, 127.0.0.1
    # unless a test runs the panel inside a network namespace of its own.
    server = Server((sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0),
                    Handler)
    PORT = server.server_address[1]
    print(PORT, flush=True)
    server.serve_forever()
