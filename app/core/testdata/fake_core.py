#!/usr/bin/python3
"""A small stand-in for the core: connects to the app's socket given as the
only argument and answers the command channel's line-JSON.

FAKE_CORE_MODE: "normal" answers, "silent" answers nothing, "noconnect" never
connects, "twice" connects a second time after the first connection.
FAKE_CORE_RECORD: a file that receives every request line.
deleteFile answers its argument after a random pause, so answers of
overlapping requests come out of order.
"""
import json
import os
import random
import socket
import sys
import threading
import time

MODE = os.environ.get("FAKE_CORE_MODE", "normal")
RECORD = os.environ.get("FAKE_CORE_RECORD")
lock = threading.Lock()


def send(conn, obj):
    data = (json.dumps(obj) + "\n").encode()
    with lock:
        conn.sendall(data)


def event(conn, kind, data):
    send(conn, {"id": "", "method": "message", "data": {"type": kind, "data": data}, "code": 0})


def answer(conn, req):
    method, data, rid = req["method"], req.get("data"), req["id"]

    def reply(value, code=0):
        send(conn, {"id": rid, "method": method, "data": value, "code": code})

    if method in ("initTravine", "getIsInit", "stopListener"):
        reply(True)
    elif method == "startListener":
        reply(True)
        event(conn, "log", {"LogLevel": "info", "Payload": "listener started"})
        event(conn, "request", {
            "id": "c1", "upload": 1, "download": 2, "start": "2024-01-02T03:04:05.123456789+08:00",
            "metadata": {"network": "tcp", "host": "example.com", "destinationPort": "443"},
            "chains": ["DIRECT"], "rule": "Match", "rulePayload": ""})
        event(conn, "delay", {"name": "node", "url": "http://t", "value": 42})
        event(conn, "loaded", "provider-a")
    elif method in ("setupConfig", "updateConfig", "changeProxy", "updateGeoData"):
        reply("")
    elif method == "validateConfig":
        with open(data, "rb") as f:
            body = f.read()
        reply("yaml: line 1: bad" if b"invalid" in body else "")
    elif method == "getConfig":
        if os.path.exists(data):
            reply({"mixed-port": 7890, "proxies": [{"name": "a"}]})
        else:
            reply("open " + data + ": no such file or directory", -1)
    elif method == "getProxies":
        reply({
            "GLOBAL": {"name": "GLOBAL", "type": "Selector", "all": ["Proxy", "node", "ghost"], "now": "Proxy"},
            "Proxy": {"name": "Proxy", "type": "Selector", "all": ["node", "ghost"], "now": "node"},
            "node": {"name": "node", "type": "Shadowsocks"}})
    elif method in ("getTraffic", "getTotalTraffic"):
        reply(json.dumps({"up": 10 if data else 11, "down": 20}))
    elif method == "getMemory":
        reply("1234")
    elif method == "getConnections":
        reply(json.dumps({"connections": None}))
    elif method == "getExternalProvider":
        reply("" if data == "missing" else json.dumps({
            "name": data, "type": "Proxy", "count": 2, "vehicle-type": "HTTP",
            "update-at": "2024-05-06T07:08:09Z"}))
    elif method == "asyncTestDelay":
        if json.loads(data)["proxy-name"] == "slow":
            return
        req_data = json.loads(data)
        reply(json.dumps({"name": req_data["proxy-name"], "url": req_data["test-url"], "value": 77}))
    elif method == "deleteFile":
        time.sleep(random.uniform(0, 0.2))
        reply(data)
    # Unknown or unanswered methods get no reply, as the real core does.


def serve(conn):
    buf = b""
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            return
        buf += chunk
        while b"\n" in buf:
            line, buf = buf.split(b"\n", 1)
            if RECORD:
                with open(RECORD, "ab") as f:
                    f.write(line + b"\n")
            req = json.loads(line)
            if MODE != "silent":
                threading.Thread(target=answer, args=(conn, req), daemon=True).start()


def main():
    if len(sys.argv) != 2:
        print("Arguments error")
        sys.exit(1)
    sys.stderr.write("fake core starting\n")
    sys.stderr.flush()
    if MODE == "noconnect":
        time.sleep(60)
        return
    conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    conn.connect(sys.argv[1])
    if MODE == "twice":
        second = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        second.connect(sys.argv[1])
        # The app refuses the second connection: it sees the end at once.
        second.settimeout(5)
        try:
            gone = second.recv(1) == b""
        except OSError:
            gone = True
        sys.stderr.write("second connection closed: %s\n" % gone)
        sys.stderr.flush()
    serve(conn)


if __name__ == "__main__":
    main()
