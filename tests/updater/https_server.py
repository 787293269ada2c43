#!/usr/bin/env python3
"""Serves a folder over HTTPS on 127.0.0.1 for the updater tests.

usage: https_server.py ROOT CERT KEY PORT_FILE

GET /name answers with the file ROOT/name; ROOT/name.status, when present, holds the
status code to answer with instead of 200. Every request's path and headers are
appended to ROOT/requests.log. The chosen port is written to PORT_FILE.

ROOT/name.raw, when present, scripts a misbehaving server instead: a JSON list of
steps run in order on the bare connection, which is closed after the last one.
  ["send", TEXT]          TEXT as Latin-1; "{port}" becomes the service's port and
                          "{size:FILE}" the size of ROOT/FILE
  ["file", FILE, N]       the first N bytes of ROOT/FILE (all when N < 0)
  ["repeat", TEXT, N]     TEXT N times (endlessly when N < 0, until the client leaves)
  ["trickle", TEXT, SECONDS] TEXT one byte at a time, SECONDS apart
  ["sleep", SECONDS]
  ["hang"]                keep the connection open, silent, for a minute
"""
import http.server
import json
import os
import re
import ssl
import sys
import time

root, cert, key, port_file = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write("GET " + self.path + "\n")
            for k, v in self.headers.items():
                log.write(k.lower() + ": " + v + "\n")
            log.write("\n")
        path = os.path.join(root, name)
        if os.path.exists(path + ".raw"):
            self.close_connection = True
            with open(path + ".raw") as f:
                steps = json.load(f)
            try:
                self.run_steps(steps)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            return
        status = 200
        if os.path.exists(path + ".status"):
            with open(path + ".status") as f:
                status = int(f.read().strip())
        body = b""
        if os.path.isfile(path):
            with open(path, "rb") as f:
                body = f.read()
        elif status == 200:
            status = 404
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def run_steps(self, steps):
        def text(t):
            t = t.replace("{port}", str(self.server.server_address[1]))
            t = re.sub(r"\{size:([^}]*)\}", lambda m: str(os.path.getsize(os.path.join(root, m.group(1)))), t)
            return t.encode("latin-1")

        for step in steps:
            if step[0] == "send":
                self.wfile.write(text(step[1]))
            elif step[0] == "file":
                with open(os.path.join(root, step[1]), "rb") as f:
                    data = f.read()
                self.wfile.write(data if step[2] < 0 else data[:step[2]])
            elif step[0] == "repeat":
                data, n = text(step[1]), step[2]
                while n != 0:
                    self.wfile.write(data)
                    n -= 1
            elif step[0] == "trickle":
                for byte in text(step[1]):
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(step[2])
            elif step[0] == "sleep":
                self.wfile.flush()
                time.sleep(step[1])
            elif step[0] == "hang":
                self.wfile.flush()
                time.sleep(60)
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 64  # tests send their requests at once


server = Server(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
