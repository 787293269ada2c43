#!/usr/bin/env python3
"""Runs bench/app's benchmarks: the installed program and the floor program, both
loading the planner page from a local HTTPS service in a private network namespace.
First start-up and memory, then the page's own view of cache throughput.

usage: run_bench.py BUILD_DIR [startup|throughput]
                    (a Release build with the test service origin, installed to
                     BUILD_DIR/e2e-prefix; needs root; both parts when none is named)

The programs run one right after the other, round by round; each part prints the
median of the per-round ratios with the lowest and highest round.
"""
import http.server
import json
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
PARTS = ("startup", "throughput")


class Turns:
    """Lets the application's and the floor's throughput pages take their steps in
    turn: step s goes to the application first when s is even, to the floor first when
    it is odd, and no page starts a step before both have finished the one before."""

    def __init__(self):
        self.cond = threading.Condition()
        self.finished = {"app": -1, "floor": -1}

    def wait(self, who, step):
        first = "app" if step % 2 == 0 else "floor"
        other = "floor" if who == "app" else "app"
        with self.cond:
            self.cond.wait_for(lambda: self.finished[other] >= (step - 1 if who == first else step), timeout=300)

    def finish(self, who, step):
        with self.cond:
            self.finished[who] = step
            self.cond.notify_all()


def throughput_line(report):
    """The report FIFO's line for one message of a throughput page."""
    who = report["who"]
    if "error" in report:
        return "%s error %s\n" % (who, " ".join(str(report["error"]).split()))
    if report.get("done"):
        return "%s done\n" % who
    times = ",".join("%.4f" % t for t in report["times"])
    if "note" in report:
        return "%s note %s %s\n" % (who, report["note"], times)
    return "%s step %d %s %s\n" % (who, report["step"], report["name"], times)


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def ui_pid(program):
    """The running application's process (the UI process), by its program file."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath("/proc/%s/exe" % entry) == program:
                    return int(entry)
            except OSError:
                pass
    return None


def serve(workdir, fifo, part, program):
    turns = Turns()
    peak = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def throughput(self, path):
            report = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
            if path == "/peak":
                # The UI process's peak from here on, against what is resident now.
                pid = ui_pid(program)
                if pid and report["phase"] == "before":
                    with open("/proc/%d/clear_refs" % pid, "w") as f:
                        f.write("5")
                    peak["before"] = status_kib(pid, "VmRSS")
                elif pid and "before" in peak:
                    grown = status_kib(pid, "VmHWM") - peak.pop("before")
                    with open(fifo, "w") as f:
                        f.write("%s peak %s %d %d\n" % (report["who"], report["name"], grown, report["carried"]))
            elif path == "/turn":
                turns.wait(report["who"], report["step"])
            else:
                with open(fifo, "w") as f:
                    f.write(throughput_line(report))
                if "step" in report:
                    turns.finish(report["who"], report["step"])
            body = b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if self.path.split("?")[0] == "/desktop":
                page = "throughput.html" if part[0] == "throughput" else "page.html"
                with open(os.path.join(HERE, page), "rb") as f:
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
            if self.path in ("/turn", "/result", "/peak"):
                return self.throughput(self.path)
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
    if stage in PARTS:
        parts, stage = stage, "outer"
    else:
        parts = os.environ.get("VELMORA_BENCH_PARTS", ",".join(PARTS))
    if stage == "outer":
        # Without a build type nothing is optimised, and the ratios say nothing.
        if build_type(build) != "Release":
            print("run_bench.py: %s is not a Release build (CMAKE_BUILD_TYPE=%r); configure it with "
                  "-DCMAKE_BUILD_TYPE=Release" % (build, build_type(build)), file=sys.stderr)
            return 2
        if os.geteuid() != 0:
            print("SKIPPED: the application benchmark needs root for a private network namespace")
            return 0
        return subprocess.call(["unshare", "--mount", "--net", "--", sys.executable, __file__, build, "ns"],
                               env=dict(os.environ, VELMORA_BENCH_PARTS=parts))
    if stage == "ns":
        workdir = tempfile.mkdtemp(prefix="velmora-bench-")
        os.chmod(workdir, 0o755)
        e2e.setup_namespace(workdir)
        return subprocess.call([os.path.join(ROOT, "scripts", "with-keyring"), sys.executable, __file__, build,
                                "run", workdir])
    workdir = sys.argv[3]
    fifo = os.path.join(workdir, "report.fifo")
    os.mkfifo(fifo)
    part = [None]
    app = os.path.join(build, "e2e-prefix", "bin", "velmora")
    serve(workdir, fifo, part, os.path.realpath(app))
    display = e2e.Display()
    bench = os.path.join(build, "bench", "app")
    floor = os.path.join(bench, "velmora_bench_floor_webview")
    status = 0
    try:
        env = e2e.app_env(display)
        if "startup" in parts.split(","):
            part[0] = "startup"
            status |= subprocess.call([os.path.join(bench, "velmora_bench_app"), app, floor, URL, fifo], env=env)
        if "throughput" in parts.split(","):
            part[0] = "throughput"
            status |= subprocess.call([os.path.join(bench, "velmora_bench_app_throughput"), app, floor,
                                       os.path.join(bench, "floor-extension"), URL, fifo], env=env)
        return status
    finally:
        display.close()


if __name__ == "__main__":
    sys.exit(main())
