#!/usr/bin/env python3
"""Runs bench/app's benchmark: the installed program and the floor program, both
loading the planner page from a local HTTPS service in a private network namespace.

usage: run_bench.py BUILD_DIR   (a Release build with the test service origin,
                                 installed to BUILD_DIR/e2e-prefix; needs root)

The two programs run one right after the other, round by round; the benchmark prints
the median of the per-round ratios with the lowest and highest round.
"""
import http.server
import os
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e  # noqa: E402  (namespace, CA and display helpers)

URL = "https://%s/desktop" % e2e.SERVICE_HOST


def serve(workdir, fifo):
    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path.split("?")[0] == "/desktop":
                with open(os.path.join(HERE, "page.html"), "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
            else:
                body = b""
                self.send_response(204 if self.path.startswith("/downloads/") else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.send_response(204)
            self.end_headers()
            if not body.startswith(b"ok"):
                print("bench page:", body.decode(errors="replace"), file=sys.stderr, flush=True)
            with open(fifo, "w") as f:
                f.write("answered\n")

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    httpd = Server(("127.0.0.1", 443), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.key"))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return ""


def main():
    build = os.path.abspath(sys.argv[1])
    stage = sys.argv[2] if len(sys.argv) > 2 else "outer"
    if stage == "outer":
        # Without a build type nothing is optimised, and the ratios say nothing.
        if build_type(build) != "Release":
            print("run_bench.py: %s is not a Release build (CMAKE_BUILD_TYPE=%r); configure it with "
                  "-DCMAKE_BUILD_TYPE=Release" % (build, build_type(build)), file=sys.stderr)
            return 2
        if os.geteuid() != 0:
            print("SKIPPED: the application benchmark needs root for a private network namespace")
            return 0
        return subprocess.call(["unshare", "--mount", "--net", "--", sys.executable, __file__, build, "ns"])
    if stage == "ns":
        workdir = tempfile.mkdtemp(prefix="velmora-bench-")
        os.chmod(workdir, 0o755)
        e2e.setup_namespace(workdir)
        return subprocess.call([os.path.join(ROOT, "scripts", "with-keyring"), sys.executable, __file__, build,
                                "run", workdir])
    workdir = sys.argv[3]
    fifo = os.path.join(workdir, "report.fifo")
    os.mkfifo(fifo)
    serve(workdir, fifo)
    display = e2e.Display()
    try:
        env = e2e.app_env(display)
        return subprocess.call([os.path.join(build, "bench", "app", "velmora_bench_app"),
                                os.path.join(build, "e2e-prefix", "bin", "velmora"),
                                os.path.join(build, "bench", "app", "velmora_bench_floor_webview"), URL, fifo], env=env)
    finally:
        display.close()


if __name__ == "__main__":
    sys.exit(main())
