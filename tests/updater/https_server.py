#!/usr/bin/env python3
"""Serves a folder over HTTPS on 127.0.0.1 for the updater tests.

usage: https_server.py ROOT CERT KEY PORT_FILE

GET /name answers with the file ROOT/name; ROOT/name.status, when present, holds the
status code to answer with instead of 200. Every request's path and headers are
appended to ROOT/requests.log. The chosen port is written to PORT_FILE.
"""
import http.server
import os
import ssl
import sys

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


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
