"""What every end-to-end test of the installed program sets up: a private network
namespace where the test hosts resolve to 127.0.0.1 and a throw-away CA is the only
trusted one, and an Xvfb display."""
import http.server
import os
import socketserver
import ssl
import subprocess
import threading


def _run(*cmd, cwd=None):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=cwd)


def make_ca(workdir, hosts):
    """A throw-away CA (ca.pem) and one server certificate (server.pem, server.key) for every host."""
    _run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Velmora e2e CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         cwd=workdir)
    _run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + hosts[0], cwd=workdir)
    with open(os.path.join(workdir, "server.ext"), "w") as f:
        f.write("subjectAltName=" + ",".join("DNS:" + h for h in hosts) + "\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    _run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=workdir)


def setup_namespace(workdir, hosts):
    """Inside `unshare --mount --net` as root: loopback up, `hosts` on 127.0.0.1, the test CA trusted."""
    _run("ip", "link", "set", "lo", "up")
    # WebKit's resolver refuses to look names up while loopback is the only address;
    # all traffic still stays on 127.0.0.1.
    _run("ip", "addr", "add", "10.203.113.1/32", "dev", "lo")
    hosts_file = os.path.join(workdir, "hosts")
    with open(hosts_file, "w") as f:
        f.write("127.0.0.1 localhost " + " ".join(hosts) + "\n::1 localhost\n")
    _run("mount", "--bind", hosts_file, "/etc/hosts")
    make_ca(workdir, hosts)
    _run("mount", "--bind", os.path.join(workdir, "ca.pem"), "/etc/ssl/certs/ca-certificates.crt")
    # The display's socket in a folder of this namespace's own: a sandboxed web process
    # reaches the display only by that path, and an X server of another run that takes
    # the same number would otherwise replace or remove it under a web process started
    # later.
    os.makedirs("/tmp/.X11-unix", mode=0o1777, exist_ok=True)
    _run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp/.X11-unix")


def serve_https(workdir, handler):
    """Serves `handler` over TLS on 127.0.0.1:443 with the certificate of make_ca, on a daemon thread."""

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    httpd = Server(("127.0.0.1", 443), handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(workdir, "server.pem"), os.path.join(workdir, "server.key"))
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


class Display:
    """An Xvfb server of 1600 x 1000 on a free display number."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(r, 16)
            if not chunk:
                raise RuntimeError("Xvfb did not start")
            number += chunk
        os.close(r)
        self.name = ":" + number.decode().strip()

    def close(self):
        self.proc.terminate()
        self.proc.wait()
