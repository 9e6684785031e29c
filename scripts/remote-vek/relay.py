#!/usr/bin/env python3
"""Vek Remote relay: a small token-protected web page through which a phone
follows and drives a running vek REPL.

Install: copy this file to ~/.vek/skills/remote-vek/relay.py; `vek remote
start` or `/remote-vek [name]` in the REPL starts it (python3 with
python3-yaml). It listens on 127.0.0.1 (set VEK_REMOTE_LAN=1 to listen on
the local network as well; VEK_REMOTE_PORT picks the port) and reports its
address to vek as JSON lines on standard output. Started for one REPL
session (VEK_REMOTE_PARENT names that vek process), it ends when that
process has gone, however it ended.

The conversation is shared with the REPL through
~/.cache/remote-vek/conversation[_<name>].yaml: phone prompts are appended
as role "user", source "phone", status "pending" with the next id. Every
change takes the lock file beside it and replaces the file atomically
(0600); a file that does not parse is never overwritten.
"""
import fcntl
import hmac
import json
import os
import re
import secrets
import signal
import socket
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import yaml

MAX_BODY = 64 * 1024
TOKEN = secrets.token_urlsafe(24)


def session_file():
    name = os.environ.get("VEK_REMOTE_SESSION", "")
    # The name must not lead out of the folder.
    name = re.sub(r"[/\\\x00-\x1f\x7f]|\.\.", "_", name)
    folder = os.path.join(os.path.expanduser("~"), ".cache", "remote-vek")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    return os.path.join(folder, f"conversation_{name}.yaml" if name else "conversation.yaml")


def load(path):
    """The entries; None when the file exists but does not parse."""
    try:
        with open(path, encoding="utf-8") as f:
            doc = yaml.safe_load(f)
    except FileNotFoundError:
        return []
    except (OSError, UnicodeDecodeError, yaml.YAMLError):
        return None
    if doc is None:
        return []
    if not isinstance(doc, dict) or not isinstance(doc.get("entries", []), list):
        return None
    return doc.get("entries", [])


def append_phone_prompt(path, text):
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        entries = load(path)
        if entries is None:
            return False
        last = entries[-1].get("id", 0) if entries and isinstance(entries[-1], dict) else 0
        entries.append({"id": int(last) + 1, "role": "user", "content": text, "source": "phone",
                        "status": "pending", "timestamp": int(time.time() * 1000)})
        fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".conversation-")
        try:
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                yaml.safe_dump({"entries": entries}, f, sort_keys=False, allow_unicode=True)
            os.replace(tmp, path)
        except BaseException:
            os.unlink(tmp)
            raise
    return True


PAGE = """<!doctype html><meta name=viewport content="width=device-width">
<title>Vek Remote</title><ul id=log></ul>
<form id=f><input id=t autofocus style="width:80%"><button>Send</button></form>
<script>
const q = location.search;
async function poll() {
  const r = await fetch('/entries' + q); const es = await r.json();
  const log = document.getElementById('log'); log.innerHTML = '';
  for (const e of es) { const li = document.createElement('li');
    li.textContent = e.role + ' [' + e.status + ']: ' + e.content; log.appendChild(li); }
}
document.getElementById('f').onsubmit = async (ev) => { ev.preventDefault();
  const t = document.getElementById('t'); await fetch('/send' + q, {method: 'POST', body: t.value});
  t.value = ''; poll(); };
setInterval(poll, 1000); poll();
</script>"""


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def authorised(self):
        host = (self.headers.get("Host") or "").rsplit(":", 1)[0]
        if host not in self.server.hosts:
            return False
        token = parse_qs(urlparse(self.path).query).get("token", [""])[0]
        return hmac.compare_digest(token.encode(), TOKEN.encode())

    def reply(self, code, body, kind="text/plain; charset=utf-8"):
        data = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if not self.authorised():
            return self.reply(403, "forbidden\n")
        route = urlparse(self.path).path
        if route == "/":
            return self.reply(200, PAGE, "text/html; charset=utf-8")
        if route == "/entries":
            entries = load(self.server.conversation) or []
            shown = [{k: str(e.get(k, "")) for k in ("role", "status", "content")}
                     for e in entries if isinstance(e, dict)]
            return self.reply(200, json.dumps(shown), "application/json")
        self.reply(404, "not found\n")

    def do_POST(self):
        if not self.authorised():
            return self.reply(403, "forbidden\n")
        if urlparse(self.path).path != "/send":
            return self.reply(404, "not found\n")
        length = int(self.headers.get("Content-Length") or 0)
        if length <= 0 or length > MAX_BODY:
            return self.reply(413, "message empty or too long\n")
        text = self.rfile.read(length).decode("utf-8", "replace").strip()
        if not text:
            return self.reply(400, "empty message\n")
        if not append_phone_prompt(self.server.conversation, text):
            return self.reply(409, "the conversation file does not parse; not changed\n")
        self.reply(200, "queued\n")


def lan_address():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent; picks the outgoing interface
            return s.getsockname()[0]
        except OSError:
            return None


def report(kind, data):
    print(json.dumps({"type": kind, "data": data}), flush=True)


def end_with_parent(server):
    """Stops serving once the vek process that started us has gone (we are
    then handed to another parent)."""
    parent = os.environ.get("VEK_REMOTE_PARENT", "")
    if not parent.isdigit():
        return

    def watch():
        while os.getppid() == int(parent):
            time.sleep(1.0)
        server.shutdown()
    threading.Thread(target=watch, daemon=True).start()


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    lan = os.environ.get("VEK_REMOTE_LAN") == "1"
    port = int(os.environ.get("VEK_REMOTE_PORT", "0"))
    server = ThreadingHTTPServer(("0.0.0.0" if lan else "127.0.0.1", port), Handler)
    server.conversation = session_file()
    server.hosts = {"127.0.0.1", "localhost"}
    port = server.server_address[1]
    report("url", f"http://127.0.0.1:{port}/?token={TOKEN}")
    address = lan_address() if lan else None
    if address:
        server.hosts.add(address)
        report("lan_url", f"http://{address}:{port}/?token={TOKEN}")
    report("status", "ready")
    end_with_parent(server)
    server.serve_forever()


if __name__ == "__main__":
    main()
