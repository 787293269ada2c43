#!/usr/bin/env python3
"""End-to-end test of the update flow through the real window.

The installed program runs under Xvfb in a private network and mount namespace where
the service host resolves to 127.0.0.1 and a throw-away CA is the only trusted one.
The local service publishes version 0.1.11 whose download is the update probe (a
small program that reports that it ran, with its arguments), signed by the real
minisign tool. The program must be built with the test key:
-DVELMORA_UPDATE_PUBKEY=$(base64 -w0 tests/fixtures/update-key/test.pub).

Scenarios: accept (Enter on the question: the program file is replaced and the
restart runs it with the same arguments; the manifest writes the download's address
with backslashes and a space, and it is requested percent-encoded), later (Escape: nothing is downloaded),
other-key (a download signed with another key: the failure notice, the program
unchanged), huge-length (the manifest's answer announces 512 GiB and brings a few
bytes: no dialog, the program runs on), restart-fails (a signed download that
replaces the program but cannot be started: the failure notice, the program runs on),
other-scheme (the entry for this platform names an ftp address and another platform's
an app-store address: the question is asked, and the download fails with the failure
notice without any request).
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402  (shared namespace and display setup)
HOST = "planner.velmora.test"
KEYS = os.path.join(ROOT, "tests", "fixtures", "update-key")
QUESTION = "Velmora-update beschikbaar"
FAILURE = "Velmora-update mislukt"
ARGS = ["--first", "two words"]


def log(*args):
    print("e2e-update:", *args, flush=True)


def run(*cmd, cwd=None):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)


def setup_namespace(workdir):
    harness.setup_namespace(workdir, [HOST])


class Service:
    """Serves the planner page, the manifest and the download; records each GET."""

    def __init__(self, workdir):
        self.files = {}
        self.raw = {}  # path -> the whole answer, headers included; the connection closes after it
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                path = self.path.split("?")[0]
                service.requests.append(path)
                if path in service.raw:
                    self.close_connection = True
                    self.wfile.write(service.raw[path])
                    return
                if path == "/desktop":
                    body, ctype = b"<!doctype html><title>planner</title><p>planner", "text/html"
                elif path in service.files:
                    body, ctype = service.files[path]
                else:
                    body, ctype = b"not found", "text/plain"
                    self.send_response(404)
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = harness.serve_https(workdir, Handler)


Display = harness.Display


def sign(path, secret_key, workdir):
    sig = os.path.join(workdir, "download.minisig")
    if os.path.exists(sig):
        os.remove(sig)
    run("minisign", "-S", "-s", secret_key, "-t", "velmora e2e", "-x", sig, "-m", path)
    with open(sig, "rb") as f:
        return base64.b64encode(f.read()).decode()


def run_scenario(args, scenario, workdir, display):
    failures = []

    def check(what, ok, detail=""):
        if not ok:
            failures.append(f"{scenario}: {what} {detail}")

    # A private copy of the installed tree: the update replaces its program file.
    prefix = os.path.join(workdir, scenario)
    shutil.copytree(args.prefix, prefix, symlinks=True)
    program = os.path.join(prefix, "bin", "velmora")
    with open(program, "rb") as f:
        original = f.read()
    with open(args.probe, "rb") as f:
        probe = f.read()

    service = Service(workdir)
    download = os.path.join(workdir, "velmora-0.1.11")
    if scenario == "restart-fails":
        # An ELF header and nothing a system can run.
        probe = b"\x7fELF" + b"\0" * 60
        with open(download, "wb") as f:
            f.write(probe)
    else:
        shutil.copyfile(args.probe, download)
    key = os.path.join(KEYS, "test.key")
    if scenario == "other-key":
        run("minisign", "-G", "-W", "-p", os.path.join(workdir, "o.pub"), "-s", os.path.join(workdir, "o.key"))
        key = os.path.join(workdir, "o.key")
    url, served = "https://%s/downloads/velmora-0.1.11" % HOST, "/downloads/velmora-0.1.11"
    if scenario == "accept":
        url, served = "https:\\\\%s\\downloads\\velmora 0.1.11" % HOST, "/downloads/velmora%200.1.11"
    manifest = ('{"version":"v0.1.11","pub_date":"2026-12-01T10:00:00Z","url":%s,'
                '"signature":"%s"}' % (json.dumps(url), sign(download, key, workdir)))
    if scenario == "other-scheme":
        manifest = ('{"version":"0.1.11","platforms":{'
                    '"linux-x86_64":{"url":"ftp://%s/downloads/velmora-0.1.11","signature":"%s"},'
                    '"darwin-aarch64":{"url":"itms-apps://apps.example/app/id1","signature":"c2ln"}}}'
                    % (HOST, sign(download, key, workdir)))
    service.files["/downloads/updates/latest.json"] = (manifest.encode(), "application/json")
    if scenario == "huge-length":
        service.raw["/downloads/updates/latest.json"] = (b"HTTP/1.1 200 OK\r\nContent-Length: 549755813888\r\n\r\n" +
                                                         manifest.encode())
    service.files[served] = (probe, "application/octet-stream")

    report = os.path.join(workdir, scenario + "-report.txt")
    env = dict(os.environ, DISPLAY=display.name, NO_AT_BRIDGE="1", VELMORA_PROBE_REPORT=report)
    env.pop("WAYLAND_DISPLAY", None)
    app = subprocess.Popen([program] + ARGS, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def window(title, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if subprocess.call([args.press_key, title, "-"], env=env) == 0:
                return True
            time.sleep(0.25)
        return False

    def shot(name):
        if args.screenshots:
            os.makedirs(args.screenshots, exist_ok=True)
            time.sleep(0.5)
            subprocess.call(["import", "-display", display.name, "-window", "root",
                             os.path.join(args.screenshots, name)])

    try:
        if scenario == "huge-length":
            end = time.time() + 60
            while "/downloads/updates/latest.json" not in service.requests and time.time() < end:
                time.sleep(0.25)
            check("manifest requested", "/downloads/updates/latest.json" in service.requests, str(service.requests))
            check("no question dialog", not window(QUESTION, timeout=5))
            check("application still running", app.poll() is None,
                  app.stderr.read1().decode(errors="replace") if app.poll() is not None else "")
            return failures
        if not window(QUESTION):
            check("question dialog shown", False, app.stderr.read1().decode(errors="replace") if app.poll() else "")
            return failures
        shot(f"update-question-{scenario}.png")
        check("pressing a key", subprocess.call([args.press_key, QUESTION,
                                                 "Escape" if scenario == "later" else "Return"], env=env) == 0)
        if scenario == "accept":
            try:
                status = app.wait(timeout=60)
            except subprocess.TimeoutExpired:
                status = "still running"
            check("the restarted program ends", status == 0, repr(status))
            check("download requested at its encoded path", served in service.requests, str(service.requests))
            with open(program, "rb") as f:
                check("program file replaced by the download", f.read() == probe)
            check("program file mode", oct(os.stat(program).st_mode & 0o777) == "0o755", oct(os.stat(program).st_mode))
            got = open(report).read() if os.path.exists(report) else "(no report)"
            check("restart ran the new program with the same arguments",
                  got == "velmora update probe ran\n" + "".join(a + "\n" for a in ARGS), repr(got))
        elif scenario == "restart-fails":
            check("failure notice shown", window(FAILURE, timeout=60))
            subprocess.call([args.press_key, FAILURE, "Return"], env=env)
            time.sleep(1)
            check("application still running", app.poll() is None)
            with open(program, "rb") as f:
                check("program file replaced by the download", f.read() == probe)
        elif scenario == "later":
            time.sleep(3)
            check("application still running", app.poll() is None)
            check("nothing downloaded", "/downloads/velmora-0.1.11" not in service.requests, str(service.requests))
            with open(program, "rb") as f:
                check("program unchanged", f.read() == original)
        else:
            check("failure notice shown", window(FAILURE, timeout=60))
            shot("update-failure.png")
            subprocess.call([args.press_key, FAILURE, "Return"], env=env)
            time.sleep(1)
            check("application still running", app.poll() is None)
            fetched = "/downloads/velmora-0.1.11" in service.requests
            check("download fetched" if scenario != "other-scheme" else "nothing fetched",
                  fetched == (scenario != "other-scheme"), str(service.requests))
            with open(program, "rb") as f:
                check("program unchanged", f.read() == original)
            check("nothing started", not os.path.exists(report))
            leftovers = [n for n in os.listdir(os.path.dirname(program)) if n != "velmora"]
            check("no temporary file beside the program", not leftovers, str(leftovers))
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        service.httpd.shutdown()
        service.httpd.server_close()
    return failures


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--prefix", required=True, help="the installed tree (bin/velmora, lib/velmora)")
    p.add_argument("--probe", required=True)
    p.add_argument("--press-key", required=True)
    p.add_argument("--screenshots", default="")
    p.add_argument("--scenario", required=True,
                   choices=["accept", "later", "other-key", "huge-length", "restart-fails", "other-scheme"])
    p.add_argument("--stage", default="outer")
    p.add_argument("--workdir", default="")
    args = p.parse_args()
    me = [sys.executable, os.path.abspath(__file__), "--prefix", args.prefix, "--probe", args.probe,
          "--press-key", args.press_key, "--screenshots", args.screenshots, "--scenario", args.scenario]
    if args.stage == "outer":
        if os.geteuid() != 0:
            print("SKIPPED: needs root for a private network namespace", flush=True)
            return SKIP
        return subprocess.call(["unshare", "--mount", "--net", "--"] + me + ["--stage", "ns"])
    if args.stage == "ns":
        workdir = tempfile.mkdtemp(prefix="velmora-e2e-update-")
        os.chmod(workdir, 0o755)
        try:
            setup_namespace(workdir)
            return subprocess.call([os.path.join(ROOT, "scripts", "with-keyring")] + me +
                                   ["--stage", "run", "--workdir", workdir])
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
    display = Display()
    try:
        failures = run_scenario(args, args.scenario, args.workdir, display)
    finally:
        display.close()
    for f in failures:
        log("FAIL", f)
    log(args.scenario + (": passed" if not failures else ": failed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
