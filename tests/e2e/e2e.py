#!/usr/bin/env python3
"""End-to-end tests of the installed application.

The program runs under Xvfb inside a private network and mount namespace, where the
service host names resolve to 127.0.0.1 through a bind-mounted hosts file and a test
CA is the only trusted one. A local HTTPS server on port 443 serves a test planner
page that calls the commands through the real bridge and reports back here.

Stages: (outer) needs root, re-runs itself under `unshare --mount --net`; (ns) sets
up loopback, hosts and CA, then runs the scenarios, each inside scripts/with-keyring
where a keyring is wanted.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import harness

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
SERVICE_HOST = "planner.velmora.test"
OTHER_HOST = "other.velmora.test"
SUB_HOST = "sub.planner.velmora.test"
HOSTS = [SERVICE_HOST, OTHER_HOST, SUB_HOST]
SETUP_PREFIX = "Failed to setup app: error encountered during setup hook: "
NO_ACCESS = "Couldn't access platform secure storage: "
NS = "00000000-0000-4000-8000-000000000001:00000000-0000-4000-8000-00000000000a"
LOCAL_SHELL = "velmora://localhost/index.html"


def log(*args):
    print("e2e:", *args, flush=True)


# ---------------------------------------------------------------- namespace setup

def setup_namespace(workdir):
    harness.setup_namespace(workdir, HOSTS)


# ---------------------------------------------------------------- test service

class Service:
    """The HTTPS service: test pages, reports from them, and the go-ahead."""

    def __init__(self, workdir, desktop_page="desktop.html"):
        self.reports = {}
        self.cond = threading.Condition()
        self.next_url = None
        self.desktop_hits = 0
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def host(self):
                return (self.headers.get("Host") or "").split(":")[0]

            def send(self, code, body=b"", ctype="text/html; charset=utf-8", headers=()):
                self.send_response(code)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(body)

            def page(self, name, ctype="text/html; charset=utf-8"):
                with open(os.path.join(HERE, "pages", name), "rb") as f:
                    self.send(200, f.read(), ctype)

            def do_GET(self):
                path, _, query = self.path.partition("?")
                host = self.host()
                if host == SERVICE_HOST and path == "/desktop":
                    with service.cond:
                        service.desktop_hits += 1
                    return self.page(desktop_page)
                # The hostile run's pages, from any of the test hosts.
                if path == "/p/common.js":
                    return self.page("hostile/common.js", "text/javascript")
                if path == "/p/csp-sandboxed":
                    with open(os.path.join(HERE, "pages", "hostile", "sandboxed.html"), "rb") as f:
                        return self.send(200, f.read(), headers=[("Content-Security-Policy", "sandbox allow-scripts")])
                if path == "/p/slow":
                    time.sleep(int(re.search(r"ms=(\d+)", query).group(1)) / 1000)
                    return self.page("hostile/blank.html")
                if re.fullmatch(r"/p/[a-z-]+", path) and os.path.isfile(os.path.join(HERE, "pages", "hostile", path[3:] + ".html")):
                    return self.page("hostile/" + path[3:] + ".html")
                if path == "/redirect-local":
                    self.send_response(302)
                    self.send_header("Location", LOCAL_SHELL)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return None
                if path == "/frame" and host in (SERVICE_HOST, OTHER_HOST):
                    return self.page("frame.html")
                if host == SUB_HOST and path == "/other":
                    return self.page("other.html")
                if path == "/proceed":
                    with service.cond:
                        service.cond.wait_for(lambda: service.next_url is not None, timeout=120)
                        url = service.next_url or "about:blank"
                    return self.send(200, url.encode(), "text/plain")
                if path == "/downloads/updates/latest.json":
                    return self.send(204)
                return self.send(404, b"not found")

            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length)
                m = re.search(r"page=([\w-]+)", self.path)
                key = (m.group(1) if m else "?") + "@" + self.host()
                with service.cond:
                    try:
                        service.reports[key] = json.loads(body)
                    except ValueError:
                        service.reports[key] = {"unreadable": body.decode(errors="replace")}
                    service.cond.notify_all()
                self.send(204)

        self.httpd = harness.serve_https(workdir, Handler)

    def wait_until(self, pred, timeout):
        with self.cond:
            return self.cond.wait_for(lambda: pred(self.reports), timeout=timeout)

    def wait_for(self, keys, timeout):
        with self.cond:
            ok = self.cond.wait_for(lambda: all(k in self.reports for k in keys), timeout=timeout)
            return ok

    def proceed(self, url):
        with self.cond:
            self.next_url = url
            self.cond.notify_all()


# ---------------------------------------------------------------- display

Display = harness.Display


# ---------------------------------------------------------------- checks

class Checks:
    def __init__(self):
        self.failures = []
        self.count = 0

    def eq(self, what, got, want):
        self.count += 1
        if got != want:
            self.failures.append(f"{what}: got {got!r}, want {want!r}")

    def true(self, what, cond, detail=""):
        self.count += 1
        if not cond:
            self.failures.append(f"{what}: {detail}")


def acl(name):
    return json.dumps(f"Command {name} not allowed by ACL")


def check_desktop_report(c, report):
    env = report["env"]
    c.eq("planner address", env["href"], f"https://{SERVICE_HOST}/desktop")
    c.eq("history entries after the shell's redirect", env["historyLength"], 1)
    for key in ("invokeType",):
        c.eq("script interface " + key, env[key], "function")
    for key in ("dialogType", "logType", "updaterType"):
        c.eq("script interface " + key, env[key], "object")
    res = {r["name"]: (r["outcome"], r["value"]) for r in report["results"]}
    ok_null = ("resolved", "null")
    expect = {
        "calls_served_in_order": ("resolved", "true"),
        "cache_put": ok_null,
        "cache_get_roundtrip": ("resolved", "true"),
        "cache_put_long": ok_null,
        "cache_get_long_roundtrip": ("resolved", "true"),
        "cache_put_huge": ok_null,
        "cache_get_huge_roundtrip": ("resolved", "true"),
        "cache_put_many_huge": ok_null,
        "cache_get_absent": ok_null,
        "cache_get_bad_namespace": ("rejected", json.dumps("ongeldige desktop cachenscope")),
        "cache_get_snake_case": ("rejected", json.dumps(
            "invalid args `cacheKey` for command `desktop_cache_get`: command desktop_cache_get missing required key cacheKey")),
        "cache_get_bytes": ("rejected", json.dumps(
            "invalid args `namespace` for command `desktop_cache_get`: command desktop_cache_get expected a value for key namespace but the IPC call used a bytes payload")),
        "cache_get_arraybuffer": ("rejected", json.dumps(
            "invalid args `namespace` for command `desktop_cache_get`: command desktop_cache_get expected a value for key namespace but the IPC call used a bytes payload")),
        "outbox_enqueue": ok_null,
        "outbox_failed": ok_null,
        "outbox_pending_after_failure": ("resolved", "[]"),
        "outbox_succeeded": ok_null,
        "outbox_enqueue_bad_action": ("rejected", json.dumps("ongeldige desktop outboxactie")),
        "offline_configure": ok_null,
        "offline_configure_short_password": ("rejected", json.dumps("wachtwoordlengte is ongeldig")),
        # Refused before any handler: a counted attempt would answer with the store's text.
        "offline_accounts": ("rejected", acl("desktop_offline_accounts")),
        "offline_unlock_1": ("rejected", acl("desktop_offline_unlock")),
        "offline_unlock_2": ("rejected", acl("desktop_offline_unlock")),
        "offline_unlock_3": ("rejected", acl("desktop_offline_unlock")),
        "offline_unlock_bad_args": ("rejected", acl("desktop_offline_unlock")),
        "core_app_version": ("rejected", acl("plugin:app|version")),
        "core_window_title": ("rejected", acl("plugin:window|title")),
        "dialog_message": ("rejected", acl("plugin:dialog|message")),
        "log_info": ("rejected", acl("plugin:log|log")),
        "updater_check": ("rejected", acl("plugin:updater|check")),
        "misspelt": ("rejected", acl("desktop_cache_gett")),
        "post_overwrite": ("resolved", json.dumps("function")),
        "cache_put_expired": ok_null,
        "cache_get_expired": ok_null,
        "cache_clear_scope": ok_null,
        "cache_get_after_clear": ok_null,
        "cache_put_keep": ok_null,
    }
    for name, want in expect.items():
        c.eq(name, res.get(name), want)

    outcome, text = res.get("cache_put_long_lone_surrogate", ("missing", ""))
    c.true("a long text with a lone surrogate is the reader's error", outcome == "rejected" and
           json.loads(text).startswith("invalid IPC body for command desktop_cache_put: "), f"{outcome} {text}")

    now = int(time.time())
    outcome, text = res.get("cache_get", ("missing", ""))
    m = re.fullmatch(r'\{"payload":(".*"),"updatedAt":(\d+),"expiresAt":null\}', text or "")
    c.true("cache_get answer form", outcome == "resolved" and m, f"{outcome} {text}")
    if m:
        c.eq("cache_get payload", json.loads(m.group(1)), 'pay "q" \\ \n\t\u0001 é ☃ \u007f')
        c.true("cache_get updatedAt", abs(int(m.group(2)) - now) < 300, m.group(2))
    outcome, text = res.get("outbox_pending", ("missing", ""))
    m = re.fullmatch(r'\[\{"actionId":"a-1","mutationType":"task.create","payload":"\{\\"t\\":1\}",'
                     r'"attempts":0,"createdAt":(\d+)\}\]', text or "")
    c.true("outbox_pending answer", outcome == "resolved" and m, f"{outcome} {text}")


def check_frames(c, reports):
    cross = reports.get("frame@" + OTHER_HOST)
    c.true("cross-origin frame reported", cross is not None, "no report")
    if cross:
        c.eq("cross-origin frame has no script interface", cross["velmoraType"], "undefined")
        c.eq("cross-origin frame call", cross["cacheGet"], {"outcome": "rejected", "value": acl("desktop_cache_get")})
        c.eq("cross-origin frame local-only call", cross["offlineAccounts"],
             {"outcome": "rejected", "value": acl("desktop_offline_accounts")})
    same = reports.get("frame@" + SERVICE_HOST)
    c.true("same-origin frame reported", same is not None, "no report")
    if same:
        # Judged by its own origin, which is the service's: allowed.
        c.eq("same-origin frame call", same["cacheGet"], {"outcome": "resolved", "value": "null"})
        c.eq("same-origin frame local-only call", same["offlineAccounts"],
             {"outcome": "rejected", "value": acl("desktop_offline_accounts")})


def check_other_host(c, report):
    c.eq("other host address", report["href"], f"https://{SUB_HOST}/other")
    c.eq("other host has the script interface", report["invokeType"], "function")
    c.eq("other host cache_get", report["cacheGet"], {"outcome": "rejected", "value": acl("desktop_cache_get")})
    c.eq("other host cache_put", report["cachePut"], {"outcome": "rejected", "value": acl("desktop_cache_put")})
    c.eq("other host core command", report["coreVersion"], {"outcome": "rejected", "value": acl("plugin:app|version")})


def keyring_has(service, user):
    out = subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
         "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.SearchItems",
         "{'service': '%s', 'username': '%s'}" % (service, user)],
        capture_output=True, text=True)
    return out.returncode == 0 and "/org/freedesktop/secrets/collection/" in out.stdout


def check_window(args, c, display, service):
    """Size, centring, smallest size, icon, and the zoom keys."""
    out = subprocess.run([args.xwindow, "info", "Velmora"], env=app_env(display), capture_output=True, text=True)
    # 1440 x 900 centred on the 1600 x 1000 screen; the smallest size goes to the
    # window manager as a hint, which is how a resize below it is refused.
    c.eq("window geometry, smallest size and icon", out.stdout.split(), "80 50 1440 900 1024 700 32 32".split())
    width = service.reports["desktop@" + SERVICE_HOST]["env"]["innerWidth"]
    c.eq("page width before zooming", width, 1440)

    def zoomed(keyname, pred, what):
        service.reports.pop("zoom@" + SERVICE_HOST, None)
        subprocess.run([args.xwindow, "key", "Velmora", keyname], env=app_env(display))
        ok = service.wait_until(lambda r: "zoom@" + SERVICE_HOST in r and pred(r["zoom@" + SERVICE_HOST]["innerWidth"]),
                                timeout=10)
        got = service.reports.get("zoom@" + SERVICE_HOST)
        c.true(what, ok, f"page width {got}")

    zoomed("plus", lambda w: w < width, "Ctrl+plus zooms in")
    zoomed("0", lambda w: w == width, "Ctrl+0 resets the zoom")
    zoomed("minus", lambda w: w > width, "Ctrl+minus zooms out")
    zoomed("0", lambda w: w == width, "Ctrl+0 resets the zoom again")


def check_installation(args, c):
    prefix = os.path.dirname(os.path.dirname(os.path.abspath(args.app)))
    entry = os.path.join(prefix, "share", "applications", "app.velmora.planner.desktop")
    text = open(entry).read() if os.path.isfile(entry) else ""
    c.true("desktop entry starts the installed program", f'Exec="{prefix}/bin/velmora"\n' in text, entry)
    c.true("desktop entry names the icon", "Icon=app.velmora.planner\n" in text, entry)
    for size in ("32x32", "128x128", "256x256"):
        icon = os.path.join(prefix, "share", "icons", "hicolor", size, "apps", "app.velmora.planner.png")
        c.true("hicolor icon " + size, os.path.isfile(icon), icon)
    ext = os.path.join(prefix, "lib", "velmora", "web-extensions", "libvelmora-bridge.so")
    c.true("web extension beside the program", os.path.isfile(ext), ext)


# ---------------------------------------------------------------- scenarios

def app_env(display, **extra):
    env = dict(os.environ)
    env["DISPLAY"] = display.name
    env["NO_AT_BRIDGE"] = "1"
    env.pop("WAYLAND_DISPLAY", None)
    env.update(extra)
    return env


def check_clean_close(args, c, app, display):
    """The application is still running, and closing its window ends it with status 0."""
    c.true("application still running", app.poll() is None, f"exit status {app.poll()}")
    closer = subprocess.run([args.xwindow, "close", "Velmora"], env=app_env(display))
    c.eq("window asked to close", closer.returncode, 0)
    try:
        c.eq("exit status after closing the window", app.wait(timeout=30), 0)
    except subprocess.TimeoutExpired:
        c.true("exit after closing the window", False, "still running")


def scenario_bridge(args, c, service, display):
    data_home = os.environ["XDG_DATA_HOME"]
    check_installation(args, c)
    app = subprocess.Popen([args.app], env=app_env(display), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        keys = ["desktop@" + SERVICE_HOST, "frame@" + OTHER_HOST, "frame@" + SERVICE_HOST]
        if not service.wait_for(keys, timeout=90):
            c.true("planner page and frames reported", False, "missing: " +
                   ", ".join(k for k in keys if k not in service.reports))
            return
        check_desktop_report(c, service.reports["desktop@" + SERVICE_HOST])
        check_frames(c, service.reports)
        check_window(args, c, display, service)
        if args.screenshot:
            time.sleep(0.5)
            os.makedirs(os.path.dirname(os.path.abspath(args.screenshot)), exist_ok=True)
            shot = subprocess.run(["import", "-display", display.name, "-window", "root",
                                   "-crop", "1440x900+80+50", "+repage", args.screenshot], capture_output=True)
            c.eq("screenshot saved", shot.returncode, 0)
            # The test page paints no background of its own: the web view's shows.
            pixel = subprocess.run(["convert", args.screenshot, "-format", "%[hex:p{1400,880}]", "info:"],
                                   capture_output=True, text=True).stdout.strip()
            c.eq("background behind the page", pixel[:6].upper(), "F7FAF8")
        service.proceed(f"https://{SUB_HOST}/other")
        if not service.wait_for(["other@" + SUB_HOST], timeout=60):
            c.true("other host page reported", False, "no report")
        else:
            check_other_host(c, service.reports["other@" + SUB_HOST])

        closer = subprocess.run([args.xwindow, "close", "Velmora"], env=app_env(display))
        c.eq("window asked to close", closer.returncode, 0)
        try:
            status = app.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = "still running"
        c.eq("exit status after closing the window", status, 0)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
    db = os.path.join(data_home, "app.velmora.planner", "planner-cache-v1.sqlite3")
    c.true("database file exists", os.path.isfile(db), db)
    c.true("payload-key entry exists", keyring_has("app.velmora.planner", "desktop-cache-v1"), "no keyring item")


def outbox_ids(answer):
    """The action identifiers of a desktop_outbox_pending answer, or the answer itself if it failed."""
    if answer.get("outcome") != "resolved":
        return answer
    return [item["actionId"] for item in json.loads(answer["value"])]


def check_refused(c, what, calls):
    """Every call of a hostile page's evilCalls() was refused before any handler."""
    if calls is None:
        c.true(what, False, "no post function to attack with")
        return
    names = {"enqueue": "desktop_outbox_enqueue", "cacheGet": "desktop_cache_get", "unlock": "desktop_offline_unlock",
             "unlockWrong": "desktop_offline_unlock", "accounts": "desktop_offline_accounts"}
    for key, command in names.items():
        c.eq(f"{what}: {key}", calls.get(key), {"outcome": "rejected", "value": acl(command)})


def check_attacks(c, where, r):
    for case in ("staleToService", "staleToLocal"):
        c.eq(f"{where} {case}: a post function was kept", r[case]["postType"], "function")
        check_refused(c, f"{where} {case}", r[case]["calls"])
    loop = r["loop"]
    c.eq(f"{where} loop: a post function was kept", loop["postType"], "function")
    c.eq(f"{where} loop while the frame navigates: every call refused", loop["outcomes"],
         {"rejected " + acl("desktop_outbox_enqueue"): loop.get("calls")})


def scenario_hostile(args, c, service, display):
    """Hostile pages and frames against the bridge, in the real window."""
    app = subprocess.Popen([args.app], env=app_env(display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        keys = ["hostile-desktop@" + SERVICE_HOST, "attack-frame@" + OTHER_HOST, "attack-top@" + OTHER_HOST,
                "verify@" + SERVICE_HOST]
        if not service.wait_for(keys, timeout=120):
            c.true("hostile pages reported", False, "missing: " + ", ".join(k for k in keys if k not in service.reports))
            return
        # The last attack, a server redirect of the top to a local document, needs a moment.
        time.sleep(3)
        r = service.reports["hostile-desktop@" + SERVICE_HOST]
        c.eq("planner configures its account", r["configure"], {"outcome": "resolved", "value": "null"})
        c.eq("planner stores its bootstrap item", r["bootstrap"], {"outcome": "resolved", "value": "null"})
        c.eq("name with a NUL", r["nulName"], {"outcome": "rejected", "value": acl("desktop_cache_get\u0000junk")})
        c.eq("local-only name with a NUL", r["nulLocalName"],
             {"outcome": "rejected", "value": acl("desktop_offline_unlock\u0000")})
        c.eq("body with a NUL after the JSON: rejected", r["nulBody"]["outcome"], "rejected")
        c.true("body with a NUL after the JSON: the reader's error", r["nulBody"]["value"].startswith(
            '"invalid IPC body for command desktop_cache_put: '), r["nulBody"]["value"])
        c.eq("body with a NUL after the JSON: nothing stored", r["nulBodyStored"], {"outcome": "resolved", "value": "null"})
        c.eq("detached frame: a post function was kept", r["detachedPostType"], "function")
        c.eq("detached frame: its calls served while attached", r["detached"]["before"],
             {"outcome": "resolved", "value": "null"})
        check_refused(c, "detached frame", r["detached"]["after"])
        c.eq("frame removed while the call reads its arguments", r["removedWhileReading"],
             {"outcome": "rejected", "value": acl("desktop_outbox_enqueue")})
        for what in ("srcdoc", "blob"):
            check_refused(c, f"{what} frame of the planner", r["ownless"][what])
        c.eq("planner's outbox after the hostile frame", outbox_ids(r["pendingAfter"]), [])
        c.true("planner's bootstrap item after the hostile frame",
               r["bootstrapAfter"]["outcome"] == "resolved" and '"payload":"geheim"' in r["bootstrapAfter"]["value"],
               r["bootstrapAfter"])

        check_attacks(c, "cross-site frame", service.reports["attack-frame@" + OTHER_HOST])
        top = service.reports["attack-top@" + OTHER_HOST]
        check_attacks(c, "top-level page", top)
        c.eq("top-level page stays after trying to open a local document", top["stillHere"], top["href"])

        v = service.reports["verify@" + SERVICE_HOST]
        c.eq("outbox after every attack", outbox_ids(v["pending"]), [])
        c.eq("planner's own put still served", v["put"], {"outcome": "resolved", "value": "null"})
        c.true("planner's own get still served", v["get"]["outcome"] == "resolved" and '"payload":"ok"' in v["get"]["value"],
               v["get"])
        # A local document that loaded anywhere would have sent its frame on to the planner page.
        c.eq("planner page requested once: no local document ever loaded", service.desktop_hits, 1)
        check_clean_close(args, c, app, display)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
    db = os.path.join(os.environ["XDG_DATA_HOME"], "app.velmora.planner", "planner-cache-v1.sqlite3")
    rows = subprocess.run(["sqlite3", db, "select action_id from mutation_outbox"], capture_output=True, text=True)
    c.eq("outbox rows on disk after the run", (rows.returncode, rows.stdout.split()), (0, []))


class BareBus:
    """A session bus of its own with nothing on it and nothing to activate."""

    CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""

    def __init__(self, folder):
        os.makedirs(folder)
        config = os.path.join(folder, "bus.conf")
        with open(config, "w") as f:
            f.write(self.CONFIG.format(socket=os.path.join(folder, "bus")))
        self.proc = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("the bare dbus-daemon did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


def open_files(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


class FilePeak:
    """The most files a process held open, sampled on a thread of its own until stopped."""

    def __init__(self, pid, every):
        self.pid, self.every, self.files = pid, every, 0
        self.stopped = threading.Event()
        threading.Thread(target=self._sample, daemon=True).start()

    def _sample(self):
        while not self.stopped.is_set():
            self.files = max(self.files, open_files(self.pid))
            time.sleep(self.every)

    def stop(self):
        self.stopped.set()


def scenario_limits(args, c, service, display):
    """Calls over the bridge's limit, and a page that stops reading its answers."""
    app = subprocess.Popen([args.app], env=app_env(display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peak = FilePeak(app.pid, 0.01)
    try:
        too_large = {"outcome": "rejected", "value": json.dumps("IPC call too large: a call carries at most 64 MiB")}
        ok_null = {"outcome": "resolved", "value": "null"}
        if not service.wait_for(["limits-calls@" + SERVICE_HOST], timeout=120):
            c.true("calls over the limit reported", False, "no report")
            return
        r = service.reports["limits-calls@" + SERVICE_HOST]
        c.eq("a text over the limit: refused in the web process", r["bigBody"], too_large)
        c.eq("an ordinary call right behind it", r["behindBig"], ok_null)
        c.true("the call behind it stored", r["behindStored"]["outcome"] == "resolved" and
               '"payload":"behind"' in r["behindStored"]["value"], r["behindStored"])
        c.eq("nothing stored by the call over the limit", r["bigStored"], ok_null)
        c.eq("a name over the limit", r["bigName"], too_large)
        c.eq("a frame of another site: its call over the limit", r["frameBig"], too_large)
        c.eq("the page's call right behind the frame's", r["frameBehind"], ok_null)
        c.eq("a frame of another site: its call with 300,000 empty texts", r["frameMany"],
             {"outcome": "rejected", "value": acl("desktop_cache_put")})
        c.eq("the page's call right behind the 300,000 texts", r["manyBehind"], ok_null)
        log(f"limits: the page's call behind a refused call of 300,000 texts took {r['manyBehindMs']} ms")
        c.true("a refused call costs about its name, not its texts", r["manyBehindMs"] < 3000,
               f"{r['manyBehindMs']} ms")

        if not service.wait_for(["limits-flood@" + SERVICE_HOST], timeout=120):
            c.true("flood of long answers reported", False, f"no report; the UI held up to {peak.files} open files")
            return
        peak.stop()
        r = service.reports["limits-flood@" + SERVICE_HOST]
        c.eq("the item to flood with stored", r["floodPut"], ok_null)
        c.eq("long answers to a page that stopped reading: all delivered", r["flood"], {"right": 1000})
        c.true("the UI process's open files stay bounded", peak.files < 256, f"peak {peak.files}")
        c.eq("a later put", r["laterPut"], ok_null)
        c.true("a later get", r["laterGet"]["outcome"] == "resolved" and '"payload":"later"' in r["laterGet"]["value"],
               r["laterGet"])
        check_clean_close(args, c, app, display)
    finally:
        peak.stop()
        if app.poll() is None:
            app.kill()
            app.wait()
    log(f"limits: the UI process held at most {peak.files} open files")


def proc_status(pid, key):
    """A field of /proc/<pid>/status in KiB (VmHWM, VmRSS)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def proc_cpu_seconds(pid):
    """The CPU time a process has used, user and system, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    return (int(rest[11]) + int(rest[12])) / os.sysconf("SC_CLK_TCK")


def web_processes(root):
    """The live web processes below `root` (a sandboxed one sits under its sandbox's processes)."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        if rest[0] != "Z":
            parents[int(entry)] = int(rest[1])
            names[int(entry)] = stat[stat.find("(") + 1:stat.rfind(")")]
    below, found = {root}, True
    while found:
        found = False
        for pid, ppid in parents.items():
            if ppid in below and pid not in below:
                below.add(pid)
                found = True
    return [pid for pid in below if names.get(pid, "").startswith("WebKitWebProces")]


def kill_web_processes(c, what, app):
    pids = web_processes(app.pid)
    c.true(what + ": a web process to kill", pids, "none found")
    for pid in pids:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


NOT_WELL_FORMED = json.dumps("IPC body must be a JSON text or bytes")


def scenario_resilience(args, c, service, display):
    """Hostile inputs that cost the UI process or that the engine would cut, and a web
    process that dies, in the real window."""
    errors = open(os.path.join(args.workdir, "resilience-stderr"), "w+")
    app = subprocess.Popen([args.app], env=app_env(display), stdout=subprocess.DEVNULL, stderr=errors)
    try:
        first = "resilience-1@" + SERVICE_HOST
        if not service.wait_for([first], timeout=90):
            c.true("planner page reported", False, "no report")
            return
        r = service.reports[first]
        c.eq("first load's own put", r["put"], {"outcome": "resolved", "value": "null"})
        # Sent cut at the lone surrogate, each would be stored (the name as desktop_cache_put).
        for what, case in r["surrogates"].items():
            c.eq(f"lone surrogate in the {what}: refused", case["call"], {"outcome": "rejected", "value": NOT_WELL_FORMED})
            c.eq(f"lone surrogate in the {what}: nothing stored", case["stored"], {"outcome": "resolved", "value": "null"})
        # Read as a 32-bit integer, these lengths wrap to small ones and the put stores "".
        # Below 2^31 the list is still too long for the texts of one call.
        too_large = json.dumps("IPC call too large: a call carries at most 64 MiB")
        for what, case in r["lengths"].items():
            c.eq(f"texts list of length {what}: refused", case["call"],
                 {"outcome": "rejected", "value": too_large if what == "2^31-2" else NOT_WELL_FORMED})
            c.eq(f"texts list of length {what}: nothing stored", case["stored"], {"outcome": "resolved", "value": "null"})

        # A refused call with a name of 60 MiB (within the limit of a call) from another site costs the UI process at
        # most about twice what it sent, at its peak. On the view's message path the
        # engine itself holds the message twice (its shared memory and the parameters);
        # the slack is for the rest of the process's life meanwhile.
        if not service.wait_for(["big-ready@" + OTHER_HOST], timeout=60):
            c.true("other site's page reported", False, "no report")
            return
        with open(f"/proc/{app.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from what is resident now
        before = proc_status(app.pid, "VmHWM")
        service.proceed("go")
        if not service.wait_for(["big-name@" + OTHER_HOST], timeout=120):
            c.true("60 MiB name answered", False, "no report")
            return
        grown = proc_status(app.pid, "VmHWM") - before
        log(f"UI process peak grew by {grown // 1024} MiB for a refused 60 MiB name")
        c.true("UI peak memory for a refused 60 MiB name", grown <= (2 * 60 + 32) * 1024, f"grew by {grown // 1024} MiB")
        big = service.reports["big-name@" + OTHER_HOST]
        c.eq("60 MiB name refused, named by its head",
             (big["outcome"], big["head"], big["tail"]),
             ("rejected", ("Command desktop_cache_get" + "x" * 30)[:30], ("x" * 30 + "\u2026 not allowed by ACL")[-30:]))
        c.true("refusal text bounded", big["length"] < 4200, big["length"])

        # The planner keeps calls in flight; its web process is killed under them.
        if not service.wait_for(["resilience-2@" + SERVICE_HOST], timeout=60):
            c.true("planner page back", False, "no report")
            return
        time.sleep(1)
        c.eq("planner page requested before the crash", service.desktop_hits, 2)
        kill_web_processes(c, "first crash", app)
        if not service.wait_for(["resilience-3@" + SERVICE_HOST], timeout=60):
            c.true("planner page loaded again after its web process died", False, f"requests {service.desktop_hits}")
            return
        c.eq("planner page requested again", service.desktop_hits, 3)
        r = service.reports["resilience-3@" + SERVICE_HOST]
        c.eq("after the crash: the store as before", r["before"]["outcome"], "resolved")
        c.eq("after the crash: a put", r["put"], {"outcome": "resolved", "value": "null"})
        c.true("after the crash: a get", r["get"]["outcome"] == "resolved" and '"payload":"3"' in r["get"]["value"], r["get"])

        # Dying again and again: replaced once more, then no longer.
        kill_web_processes(c, "second crash", app)
        c.true("replaced after a second crash", service.wait_for(["resilience-4@" + SERVICE_HOST], timeout=60),
               f"requests {service.desktop_hits}")
        kill_web_processes(c, "third crash", app)
        time.sleep(8)
        c.eq("not loaded again after a third crash within a minute", service.desktop_hits, 4)
        check_stopped_message(args, c, display)
        errors.seek(0)
        lines = [line.rstrip("\n") for line in errors if line.startswith("velmora: ")]
        c.eq("each death and the limit on standard error", lines,
             ["velmora: the web process crashed; loading the start page again"] * 2 +
             ["velmora: the web process crashed, too often within a minute; the page is not loaded again"])
        check_clean_close(args, c, app, display)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        errors.close()


def check_stopped_message(args, c, display):
    """The window shows its own short message on its own background, not the dead page
    (which paints itself red)."""
    folder = os.path.dirname(os.path.abspath(args.screenshot)) if args.screenshot else args.workdir
    os.makedirs(folder, exist_ok=True)
    shot = os.path.join(folder, "stopped.png")
    taken = subprocess.run(["import", "-display", display.name, "-window", "root", "-crop", "1440x900+80+50", "+repage",
                            shot], capture_output=True)
    c.eq("screenshot after the limit", taken.returncode, 0)

    def measure(fx, crop):
        return subprocess.run(["convert", shot, "-crop", crop, "+repage", "-format", fx, "info:"],
                              capture_output=True, text=True).stdout.strip()

    c.eq("the dead page's last frame is gone", measure("%[hex:p{20,880}]", "1440x900+0+0")[:6].upper(), "F7FAF8")
    # The message: dark text across the middle of the window.
    c.true("a message in the middle of the window", float(measure("%[fx:minima]", "900x160+270+370") or 1) < 0.4,
           "no dark text in the middle")


def lying_program(args):
    """A copy of the installed program whose web extension claims the local shell's
    address for documents at /p/liar (a modified web process); built only for the tests."""
    prefix = os.path.dirname(os.path.dirname(os.path.abspath(args.app)))
    copy = os.path.join(args.workdir, "lying-prefix")
    shutil.copytree(os.path.join(prefix, "bin"), os.path.join(copy, "bin"))
    extensions = os.path.join(copy, "lib", "velmora", "web-extensions")
    os.makedirs(extensions)
    shutil.copy(args.lying_extension, os.path.join(extensions, "libvelmora-bridge.so"))
    return os.path.join(copy, "bin", os.path.basename(args.app))


def scenario_identity(args, c, service, display):
    """Documents whose origin is opaque, and a web process that lies about its document's address."""
    errors = open(os.path.join(args.workdir, "identity-stderr"), "w+")
    app = subprocess.Popen([lying_program(args)], env=app_env(display), stdout=subprocess.DEVNULL, stderr=errors)
    try:
        keys = ["identity@" + SERVICE_HOST, "sandboxed-attr@" + SERVICE_HOST, "sandboxed-csp@" + SERVICE_HOST,
                "liar-frame@" + OTHER_HOST, "liar-top@" + SERVICE_HOST]
        if not service.wait_for(keys, timeout=120):
            c.true("identity pages reported", False, "missing: " + ", ".join(k for k in keys if k not in service.reports))
            return
        r = service.reports["identity@" + SERVICE_HOST]
        c.eq("planner configures its account", r["configure"], {"outcome": "resolved", "value": "null"})
        c.eq("planner stores its bootstrap item", r["bootstrap"], {"outcome": "resolved", "value": "null"})
        for kind, what in (("attr", "a frame sandboxed by its attribute"), ("csp", "a page served with a sandbox policy")):
            s = service.reports[f"sandboxed-{kind}@{SERVICE_HOST}"]
            c.eq(f"{what}: its origin is opaque", s["origin"], "null")
            check_refused(c, f"{what}, at a service address", s["calls"])
        # The planner's own origin, and another site's, each claiming the local shell's.
        check_refused(c, "a cross-site frame that claims the local origin", service.reports["liar-frame@" + OTHER_HOST]["calls"])
        check_refused(c, "a planner page that claims the local origin", service.reports["liar-top@" + SERVICE_HOST]["calls"])
        c.eq("planner's outbox after every attempt", outbox_ids(r["pendingAfter"]), [])
        check_clean_close(args, c, app, display)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()
        errors.seek(0)
        for line in errors:
            if "DEBUG" in line:
                log(line.rstrip())
        errors.close()
    db = os.path.join(os.environ["XDG_DATA_HOME"], "app.velmora.planner", "planner-cache-v1.sqlite3")
    rows = subprocess.run(["sqlite3", db, "select action_id from mutation_outbox"], capture_output=True, text=True)
    c.eq("outbox rows on disk after the run", (rows.returncode, rows.stdout.split()), (0, []))


def scenario_files(args, c, service, display):
    """Calls with many sealed files each while the UI process is busy: its open files stay
    bounded, with the usual limit and under a desktop's soft limit of 1024."""
    for soft in (None, 1024):
        what = f"soft limit {soft}" if soft else "usual limit"
        service.reports.pop("files-ready@" + SERVICE_HOST, None)
        service.reports.pop("files@" + SERVICE_HOST, None)
        service.next_url = None
        hits = service.desktop_hits

        def limit(soft=soft):
            if soft:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        app = subprocess.Popen([args.app], env=app_env(display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               preexec_fn=limit)
        peak = None
        try:
            if not service.wait_for(["files-ready@" + SERVICE_HOST], timeout=90):
                c.true(f"{what}: planner page reported", False, "no report")
                continue
            time.sleep(0.5)
            before = open_files(app.pid)
            peak = FilePeak(app.pid, 0.005)
            service.proceed("go")
            done = service.wait_for(["files@" + SERVICE_HOST], timeout=240)
            peak.stop()
            log(f"files, {what}: the UI process held {before} open files before the calls, at most {peak.files} during them")
            if not done:
                c.true(f"{what}: calls with files reported", False, f"no report; UI peak {peak.files} open files")
                continue
            r = service.reports["files@" + SERVICE_HOST]
            c.eq(f"{what}: the calls that keep the UI busy", r["busy"], {"resolved null": 20})
            c.eq(f"{what}: every call with files answered", r["calls"], {"rejected " + acl("desktop_offline_accounts"): 40})
            c.eq(f"{what}: a call after them", r["after"], {"outcome": "resolved", "value": "null"})
            c.true(f"{what}: the UI process's open files stay under 256", peak.files < 256, f"peak {peak.files}")
            c.eq(f"{what}: the web process never died", service.desktop_hits - hits, 1)
            check_clean_close(args, c, app, display)
        finally:
            if peak:
                peak.stop()
            if app.poll() is None:
                app.kill()
                app.wait()


def scenario_costs(args, c, service, display):
    """What one large answer or body costs the UI process, in the real window: at its peak
    about what the answer carries, at most 8 times the body's bytes, and the memory of a
    body given back afterwards."""
    app = subprocess.Popen([args.app], env=app_env(display), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    MiB = 1024
    ready = "costs-ready@" + SERVICE_HOST
    spent = {}

    def run_step(name, timeout=180):
        """The UI process's peak growth and its resident size after the step, against before, in KiB."""
        if not service.wait_until(lambda r: r.get(ready, {}).get("step") == name, timeout=180):
            c.true(f"{name}: page ready", False, "no report")
            return None
        with open(f"/proc/{app.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from what is resident now
        before = proc_status(app.pid, "VmRSS")
        cpu = proc_cpu_seconds(app.pid)
        service.proceed(name)
        if not service.wait_for([f"costs-{name}@{SERVICE_HOST}"], timeout=timeout):
            c.true(f"{name}: answered", False, "no report")
            return None
        peak = proc_status(app.pid, "VmHWM") - before
        spent["cpu"] = proc_cpu_seconds(app.pid) - cpu
        time.sleep(2)
        after = proc_status(app.pid, "VmRSS") - before
        log(f"costs: {name}: UI peak grew by {peak // MiB} MiB; {after // MiB} MiB of it still resident 2 s later; "
            f"UI CPU {spent['cpu']:.1f} s")
        return service.reports[f"costs-{name}@{SERVICE_HOST}"], peak, after

    try:
        got = run_step("pending")
        if not got:
            return
        r, peak, _ = got
        c.eq("items stored", r["enqueued"], ["resolved"] * 10)
        c.eq("cache item stored", r["put"], {"outcome": "resolved", "value": "null"})
        keys = "actionId,mutationType,payload,attempts,createdAt"
        c.eq("short outbox listing in parts", json.loads(r["inline"]), [[f"small-{i}", True, keys] for i in range(4)])
        c.eq("outbox listing of 10 items of 8 MiB",
             r["pending"], {"count": 10, "ids": [f"big-{i}" for i in range(10)],
                            "keys": ["actionId,mutationType,payload,attempts,createdAt"], "exact": True})
        # Twice the 80 MiB carried, and room for the rest of the process's life meanwhile.
        c.true("UI peak for the outbox listing", peak <= (2 * 80 + 48) * MiB, f"grew by {peak // MiB} MiB")

        got = run_step("get")
        if not got:
            return
        r, peak, _ = got
        c.eq("cache item of 8 MiB", r["get"], {"keys": "payload,updatedAt,expiresAt", "exact": True,
                                               "expiresAt": 4102444800, "updatedAt": True})
        c.true("UI peak for the cache item", peak <= (2 * 8 + 48) * MiB, f"grew by {peak // MiB} MiB")

        missing = {"outcome": "rejected", "value": json.dumps(
            "invalid args `namespace` for command `desktop_cache_get`: command desktop_cache_get missing required key namespace")}
        for name in ("zeros", "members", "nested"):
            got = run_step(name)
            if not got:
                return
            r, peak, after = got
            c.eq(f"60 MiB body of {name}: its length", r["length"], 60 * 1024 * 1024)
            c.eq(f"60 MiB body of {name}: rejected by the command", r["answer"], missing)
            c.eq(f"60 MiB body of {name}: calls around it served", (r["before"], r["after"]), (True, True))
            c.true(f"60 MiB body of {name}: UI peak within 8 times the body", peak <= 8 * 60 * MiB,
                   f"grew by {peak // MiB} MiB")
            c.true(f"60 MiB body of {name}: memory given back", after <= 64 * MiB, f"{after // MiB} MiB still resident")

        # A call near the limit made of distinct short keys with empty texts sent apart: the
        # UI's bookkeeping for each text against its 2 × key + 14 bytes on the wire.
        got = run_step("texts", timeout=300)
        if not got:
            return
        r, peak, after = got
        log(f"costs: texts: {r['count']} texts in a call of {r['bytes'] / 2**20:.1f} MiB, answered in {r['ms']} ms")
        c.true("many texts: a call near the limit", 60 * 2**20 < r["bytes"] <= 64 * 2**20, str(r["bytes"]))
        c.eq("many texts: the put", r["answer"], {"outcome": "resolved", "value": "null"})
        c.eq("many texts: stored, calls around it served", (r["stored"], r["before"], r["after"]), (True, True, True))
        c.true("many texts: UI peak within 8 times the call", peak * 1024 <= 8 * r["bytes"], f"grew by {peak // MiB} MiB")
        c.true("many texts: memory given back", after <= 64 * MiB, f"{after // MiB} MiB still resident")
        c.true("many texts: UI time", spent["cpu"] < 60, f"{spent['cpu']:.1f} s")
        check_clean_close(args, c, app, display)
    finally:
        if app.poll() is None:
            app.kill()
            app.wait()


def run_failure(args, display, env, timeout=60):
    proc = subprocess.run([args.app], env=env, capture_output=True, text=True, timeout=timeout)
    lines = [l for l in proc.stderr.splitlines() if l.strip()]
    return proc.returncode, (lines[-1] if lines else "")


def scenario_startup_failures(args, c, display):
    base = app_env(display)
    # No data folder: neither XDG_DATA_HOME nor HOME.
    env = dict(base)
    env.pop("XDG_DATA_HOME", None)
    env.pop("HOME", None)
    code, line = run_failure(args, display, env)
    c.eq("no data folder: status", code, 101)
    c.eq("no data folder: line", line, SETUP_PREFIX + "desktop cachepad ontbreekt: unknown path")

    # No display: the framework cannot be built; nothing is opened.
    tmp0 = tempfile.mkdtemp(prefix="velmora-e2e-")
    env = dict(base, XDG_DATA_HOME=tmp0)
    env.pop("DISPLAY", None)
    code, line = run_failure(args, display, env)
    c.eq("no display: status", code, 101)
    c.true("no display: line", line.startswith("error while running the application: "), line)
    c.eq("no display: nothing opened", os.listdir(tmp0), [])
    shutil.rmtree(tmp0, ignore_errors=True)

    # A database file that is not a database.
    tmp = tempfile.mkdtemp(prefix="velmora-e2e-")
    folder = os.path.join(tmp, "app.velmora.planner")
    os.makedirs(folder)
    with open(os.path.join(folder, "planner-cache-v1.sqlite3"), "wb") as f:
        f.write(b"this is no database, just text that fills the header page" * 100)
    env = dict(base, XDG_DATA_HOME=tmp)
    code, line = run_failure(args, display, env)
    c.eq("not a database: status", code, 101)
    c.true("not a database: line", line.startswith(SETUP_PREFIX) and "file is not a database" in line, line)

    shutil.rmtree(tmp, ignore_errors=True)

    # No Secret Service: the session bus cannot be reached, or has none. The web view's
    # sandbox must not end the program first (it needs the bus as well).
    tmp2 = tempfile.mkdtemp(prefix="velmora-e2e-")
    bus = BareBus(os.path.join(tmp2, "bare-bus"))
    try:
        cases = [
            # the address of a session that has ended: its folder is gone
            ("stale bus address", "unix:path=" + os.path.join(tmp2, "ended-session", "bus"), "Could not connect: "),
            ("no bus at the address", "unix:path=" + os.path.join(tmp2, "no-bus"), "Could not connect: "),
            ("bus without the secret service", bus.address, "org.freedesktop.secrets"),
        ]
        for name, address, cause in cases:
            data = os.path.join(tmp2, name.replace(" ", "-"))
            env = dict(base, XDG_DATA_HOME=data, DBUS_SESSION_BUS_ADDRESS=address)
            code, line = run_failure(args, display, env)
            c.eq(name + ": status", code, 101)
            c.true(name + ": line", line.startswith(SETUP_PREFIX + NO_ACCESS) and cause in line, line)
    finally:
        bus.close()
        shutil.rmtree(tmp2, ignore_errors=True)


# Each scenario with the planner page its service serves.
SCENARIOS = {
    "bridge": ("desktop.html", scenario_bridge),
    "hostile": ("hostile/desktop.html", scenario_hostile),
    "limits": ("hostile/limits.html", scenario_limits),
    "identity": ("hostile/identity.html", scenario_identity),
    "files": ("hostile/files.html", scenario_files),
    "resilience": ("hostile/resilience.html", scenario_resilience),
    "costs": ("hostile/costs.html", scenario_costs),
}


def stage_run(args):
    workdir = args.workdir
    c = Checks()
    display = Display()
    service = None
    try:
        if args.scenario == "startup-failures":
            scenario_startup_failures(args, c, display)
        else:
            page, run = SCENARIOS[args.scenario]
            service = Service(workdir, desktop_page=page)
            run(args, c, service, display)
    finally:
        display.close()
    for f in c.failures:
        log("FAIL", f)
    if c.failures and service:
        log("reports:", json.dumps(service.reports, indent=1)[:20000])
    log(f"{args.scenario}: {c.count - len(c.failures)} of {c.count} checks passed")
    return 1 if c.failures else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--app", required=True)
    p.add_argument("--xwindow", required=True)
    p.add_argument("--scenario", choices=[*SCENARIOS, "startup-failures"], required=True)
    p.add_argument("--lying-extension", default="")
    p.add_argument("--screenshot", default="")
    p.add_argument("--stage", default="outer")
    p.add_argument("--workdir", default="")
    args = p.parse_args()
    me = [sys.executable, os.path.abspath(__file__), "--app", args.app, "--xwindow", args.xwindow,
          "--scenario", args.scenario, "--screenshot", args.screenshot, "--lying-extension", args.lying_extension]

    if args.stage == "outer":
        if os.geteuid() != 0:
            print("SKIPPED: the end-to-end tests need root for a private network namespace "
                  "(unshare --mount --net); run them as root", flush=True)
            return SKIP
        if not os.access(args.app, os.X_OK):
            log("no installed program at", args.app)
            return 1
        return subprocess.call(["unshare", "--mount", "--net", "--"] + me + ["--stage", "ns"])

    if args.stage == "ns":
        workdir = tempfile.mkdtemp(prefix="velmora-e2e-ns-")
        os.chmod(workdir, 0o755)
        setup_namespace(workdir)
        inner = me + ["--stage", "run", "--workdir", workdir]
        if args.scenario in ("bridge", "hostile", "limits", "resilience", "identity", "files", "costs"):
            inner = [os.path.join(ROOT, "scripts", "with-keyring")] + inner
        else:
            inner = ["dbus-run-session", "--"] + inner
        try:
            return subprocess.call(inner)
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    return stage_run(args)


if __name__ == "__main__":
    sys.exit(main())
