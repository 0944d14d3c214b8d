#!/usr/bin/env python3
"""Opens a page in headless chromium and checks its two VU-meter images.

    python3 vuBrowser.py PAGE WIDTH HEIGHT WORKDIR [--chromium PATH] [--limit S]

Drives chromium through its DevTools port with a small WebSocket client of
its own (standard library only): loads PAGE, waits until the images "left"
and "right" show a picture of WIDTH x HEIGHT, then takes screenshots of the
left image 0.6 s apart until two differ. Prints one line per finding; exits 0
when both images loaded and the left one moved, 1 otherwise. Chromium runs in
its own process group with a fresh profile in WORKDIR and is ended (by that
group) on the way out; the whole run is bounded by --limit seconds.
"""
import argparse
import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.request


def time_left(deadline):
    """Seconds until deadline (a time.monotonic() value); fails once it has passed."""
    left = deadline - time.monotonic()
    if left <= 0:
        raise RuntimeError("time limit reached")
    return left


class DevTools:
    """A minimal WebSocket (RFC 6455) client for one DevTools target."""

    def __init__(self, url, deadline):
        assert url.startswith("ws://")
        hostport, path = url[5:].split("/", 1)
        host, port = hostport.split(":")
        self.deadline = deadline
        # Every read waits at most until the run's deadline: a loaded machine
        # can keep chromium from answering for many seconds.
        self.sock = socket.create_connection((host, int(port)), timeout=time_left(self.deadline))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, hostport, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.sock.recv(1)
            if not data:
                raise RuntimeError("DevTools closed during the handshake")
            head += data
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("DevTools refused the WebSocket: %r" % head[:80])
        self.next_id = 0

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            self.sock.settimeout(time_left(self.deadline))
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("DevTools connection closed")
            data += chunk
        return data

    def _send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _receive(self):
        message = b""
        while True:
            b0, b1 = self._exactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._exactly(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._exactly(8))[0]
            payload = self._exactly(n)
            opcode = b0 & 0x0F
            if opcode == 0x8:
                raise RuntimeError("DevTools closed the WebSocket")
            if opcode in (0x9, 0xA):  # ping, pong: not sent by DevTools here
                continue
            message += payload
            if b0 & 0x80:
                return json.loads(message.decode())

    def call(self, method, **params):
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            if time.monotonic() > self.deadline:
                raise RuntimeError("time limit reached waiting for " + method)
            reply = self._receive()
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page")
    parser.add_argument("width", type=int)
    parser.add_argument("height", type=int)
    parser.add_argument("workdir")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--limit", type=float, default=120)
    args = parser.parse_args()
    deadline = time.monotonic() + args.limit
    profile = os.path.join(args.workdir, "chromium-profile")
    os.makedirs(profile, exist_ok=True)
    browser = subprocess.Popen(
        [args.chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage", "--mute-audio", "--user-data-dir=" + profile, "--remote-debugging-port=0",
         "--window-size=400,300", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=open(os.path.join(args.workdir, "chromium.log"), "wb"),
        # Its temporary files go to WORKDIR too, which the test removes.
        env=dict(os.environ, TMPDIR=args.workdir), start_new_session=True)
    ok = False
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        while not os.path.exists(port_file) or not open(port_file).read().strip():
            if time.monotonic() > deadline or browser.poll() is not None:
                raise RuntimeError("chromium did not open its DevTools port")
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        targets = json.load(urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port,
                                                   timeout=time_left(deadline)))
        page = next(t for t in targets if t.get("type") == "page")
        tools = DevTools(page["webSocketDebuggerUrl"], deadline)
        tools.call("Page.enable")
        tools.call("Page.navigate", url="file://" + os.path.abspath(args.page))
        sizes = None
        want = [args.width, args.height] * 2
        while time.monotonic() < deadline:
            result = tools.call("Runtime.evaluate", returnByValue=True, expression=(
                "(() => { const l = document.getElementById('left'), r = document.getElementById('right');"
                " return l && r ? [l.naturalWidth, l.naturalHeight, r.naturalWidth, r.naturalHeight] : null; })()"))
            sizes = result.get("result", {}).get("value")
            if sizes == want:
                break
            time.sleep(0.2)
        print("image sizes (left w h, right w h):", sizes)
        if sizes != want:
            return 1
        clip = {"x": 0, "y": 0, "width": args.width, "height": args.height, "scale": 1}
        shots = []
        while time.monotonic() < deadline and len(shots) < 20:
            shots.append(tools.call("Page.captureScreenshot", format="png", clip=clip)["data"])
            if len(shots) >= 2 and shots[-1] != shots[-2]:
                ok = True
                break
            time.sleep(0.6)
        print("left image moved:", ok, "after", len(shots), "screenshots")
        return 0 if ok else 1
    except Exception as e:  # any failure is the test's failure, told in one line
        print("error:", e)
        return 1
    finally:
        try:
            os.killpg(browser.pid, signal.SIGTERM)
            browser.wait(timeout=20)
        except Exception:
            try:
                os.killpg(browser.pid, signal.SIGKILL)
                browser.wait(timeout=20)
            except Exception:
                pass


if __name__ == "__main__":
    sys.exit(main())
