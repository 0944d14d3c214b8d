#!/usr/bin/env python3
"""Many clients of the admin HTTP server at once, for the load test and the
benchmark. Every socket goes to 127.0.0.1 only (from several loopback
addresses); every wait is bounded.

  adminClients.py load PORT AUTH     open 600 connections, count the 503
                                     refusals, then time an authorized /api
                                     request while 500 are held; prints JSON
  adminClients.py slow PORT          send half a request line and print the
                                     first line of what comes back
  adminClients.py hold PORT N SECS   hold N idle connections; prints "held N"
                                     and keeps them SECS seconds
"""
import json
import select
import socket
import sys
import time

HOST = "127.0.0.1"


# The admin server serves at most 64 connections of one address: the clients
# come from 127.0.0.2, 127.0.0.3, ..., PER_ADDRESS from each.
PER_ADDRESS = 50


def source_address(n):
    return "127.0.%d.%d" % (n // PER_ADDRESS // 250, n // PER_ADDRESS % 250 + 2)


def open_many(port, count, batch=10):
    """Connects count sockets, batch at a time (the listen backlog is 10)."""
    done = []
    while len(done) < count:
        pending = []
        for _ in range(min(batch, count - len(done))):
            s = socket.socket()
            s.bind((source_address(len(done) + len(pending)), 0))
            s.setblocking(False)
            s.connect_ex((HOST, port))
            pending.append(s)
        deadline = time.monotonic() + 30
        while pending and time.monotonic() < deadline:
            _, writable, _ = select.select([], pending, [], 1)
            for s in writable:
                pending.remove(s)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                    raise SystemExit("connect failed")
                done.append(s)
        if pending:
            raise SystemExit("connect timed out")
    return done


def reply_of(s, limit=30):
    """What the server sends on s until it closes it (or limit seconds)."""
    s.setblocking(True)
    s.settimeout(limit)
    data = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, ConnectionResetError):
        pass
    return data


def api_request(port, auth):
    body = b"op=nothing&seq=1"
    s = socket.create_connection((HOST, port), timeout=30)
    s.sendall(b"POST /api HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Basic " + auth.encode() +
              b"\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              str(len(body)).encode() + b"\r\n\r\n" + body)
    reply = reply_of(s)
    s.close()
    return reply


def load(port, auth):
    started = time.monotonic()
    clients = open_many(port, 600)
    opened = time.monotonic() - started
    refused, served = [], []
    deadline = time.monotonic() + 10
    # The refused ones hear "503" at once; the served ones hear nothing.
    waiting = list(clients)
    while waiting and time.monotonic() < deadline:
        readable, _, _ = select.select(waiting, [], [], 1)
        if not readable:
            break
        for s in readable:
            waiting.remove(s)
            data = s.recv(4096)
            (refused if data.startswith(b"HTTP/1.1 503") else served).append(s)
    served += waiting
    result = {"opened_seconds": round(opened, 2), "refused": len(refused), "served": len(served)}
    for s in refused:
        s.close()
    for s in served[500:]:
        s.close()
    held = served[:500]
    # Until the server has seen the closes, a new client may still be refused.
    api_started = time.monotonic()
    reply = b""
    while time.monotonic() - api_started < 20:
        reply = api_request(port, auth)
        if not reply.startswith(b"HTTP/1.1 503"):
            break
    result["api_seconds"] = round(time.monotonic() - api_started, 3)
    result["api_status"] = reply.split(b"\r\n", 1)[0].decode(errors="replace")
    result["api_body"] = reply.split(b"\r\n\r\n", 1)[-1].decode(errors="replace")
    for s in held:
        s.close()
    print(json.dumps(result))


def slow(port):
    s = socket.create_connection((HOST, port), timeout=30)
    s.sendall(b"GET /api HT")
    print(reply_of(s, 60).split(b"\r\n", 1)[0].decode(errors="replace"))


def hold(port, count, seconds):
    clients = open_many(port, count)
    print("held", len(clients), flush=True)
    time.sleep(seconds)
    for s in clients:
        s.close()


if __name__ == "__main__":
    if sys.argv[1] == "load":
        load(int(sys.argv[2]), sys.argv[3])
    elif sys.argv[1] == "slow":
        slow(int(sys.argv[2]))
    elif sys.argv[1] == "hold":
        hold(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
