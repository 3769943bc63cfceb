"""Servers and peer configurations: starting one server on a port with its
log in a file, stopping it with Ctrl+C as a terminal sends it and checking
how it ended; the configurations of the reference servers (nginx, busybox
httpd) and the document root every web server serves."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from .procs import (LIVE_GROUPS, LIVE_LOCK, group_alive, group_members, kill_group, listening, release_cpu_group,
                    spawn)

CTRL_C_TEXT = "您按下了Ctrl+C终止了Web服务器"

CGI_ARGS = "bench=1&n=42"

NGINX_CONF = """# Written by the comparison: loopback only, keep-alive off.
worker_processes {workers};
daemon off;
master_process on;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
# accept_mutex off (nginx's default, written out): with four workers every
# worker takes new connections at once, the best of the variants tried.
events {{ worker_connections 4096; accept_mutex off; }}
http {{
    access_log {d}/access.log;
    client_body_temp_path {d}/tmp/body;
    proxy_temp_path {d}/tmp/proxy;
    fastcgi_temp_path {d}/tmp/fastcgi;
    uwsgi_temp_path {d}/tmp/uwsgi;
    scgi_temp_path {d}/tmp/scgi;
    types {{ text/html html; }}
    default_type text/html;
    keepalive_timeout 0;
    sendfile on;
    server_tokens off;
    server {{
        listen 127.0.0.1:{port};
        root {site};
    }}
}}
"""


class Server:
    """One running server (or reference server) with its log file."""

    def __init__(self, name, argv, stop_as, cwd, log_dir, cpus, prepare=None, env=None):
        self.name = name
        self.env = env
        self.prepare = prepare
        self.argv = argv
        self.stop_as = stop_as
        self.cwd = cwd
        self.cpus = cpus
        self.log_path = os.path.join(log_dir, name + ".log")
        self.proc = None
        self.port = None

    def start(self, port):
        self.port = port
        if self.prepare:
            self.prepare(port)
        argv = [a.replace("{port}", str(port)) for a in self.argv]
        self.log = open(self.log_path, "wb")
        self.proc = spawn(argv, self.cpus, cwd=self.cwd, stdout=self.log, stderr=subprocess.STDOUT, account=True,
                          env=dict(os.environ, **self.env) if self.env else None)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return "ended at start with status %s: %s" % (self.proc.returncode, self.last_log_line())
            if listening(port):
                return None
            time.sleep(0.01)
        return "did not listen on port %d within 10 s" % port

    def last_log_line(self):
        try:
            with open(self.log_path, "rb") as f:
                text = f.read()[-400:].decode("utf-8", "replace").strip().splitlines()
            return text[-1] if text else "(no output)"
        except OSError:
            return "(no log)"

    def log_text(self, tail=65536):
        try:
            with open(self.log_path, "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - tail))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop(self):
        """Ctrl+C as the terminal sends it, to the whole process group;
        returns a note when the server did not end as it should."""
        notes = []
        sid = self.proc.pid
        kill_group(sid, signal.SIGINT)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            notes.append("did not end within 5 s of Ctrl+C (killed)")
            kill_group(sid, signal.SIGKILL)
            self.proc.wait()
        rc = self.proc.returncode
        # Children may take a moment to follow the leader.
        deadline = time.monotonic() + 2
        while group_alive(sid) and time.monotonic() < deadline:
            time.sleep(0.02)
        left = [pid for pid, f in group_members(sid) if f[0] != "Z"]
        if left:
            notes.append("left %d process%s running after Ctrl+C (killed)" % (len(left), "es" if len(left) > 1 else ""))
            kill_group(sid, signal.SIGKILL)
        with LIVE_LOCK:
            LIVE_GROUPS.discard(sid)
        release_cpu_group(sid)
        self.log.close()
        if not notes:
            if self.stop_as == "signal" and rc != -signal.SIGINT:
                notes.append("ended with %s, expected the end by SIGINT" % describe_status(rc))
            elif self.stop_as == "message":
                if rc != 0:
                    notes.append("ended with %s, expected exit status 0" % describe_status(rc))
                elif CTRL_C_TEXT not in self.log_text():
                    notes.append("exit status 0 but no Ctrl+C message in its log")
        return notes


def describe_status(rc):
    if rc is None:
        return "no status"
    if rc < 0:
        try:
            return "signal %s" % signal.Signals(-rc).name
        except ValueError:
            return "signal %d" % -rc
    return "exit status %d" % rc


LIGHTTPD_CONF = """# Written by the comparison: loopback only, keep-alive off, access log on.
# One process on its event loop (lighttpd's own model), sendfile for the
# file, as many connections as the highest level needs.
server.document-root = "{site}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{d}/error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "{d}/access.log"
server.max-keep-alive-requests = 0
server.max-connections = 4096
server.max-fds = 8192
server.tag = "lighttpd"
mimetype.assign = (".html" => "text/html")
"""


def system_program(name):
    path = shutil.which(name) or (os.path.exists("/usr/sbin/" + name) and "/usr/sbin/" + name) or None
    return path


def record(run, path):
    """Notes a peer's configuration file, so the end of the run names it."""
    if path not in run.configs:
        run.configs.append(path)


def find_peers(run):
    """The reference servers this machine has: run.nginx, run.lighttpd and
    run.busybox are their paths, or None."""
    run.nginx = system_program("nginx")
    run.lighttpd = system_program("lighttpd")
    run.busybox = shutil.which("busybox")
    if run.busybox:
        probe = subprocess.run([run.busybox, "httpd", "--help"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        if b"applet not found" in probe.stderr:
            run.busybox = None


def make_site(run):
    """The document root every web server serves: one small file and the
    CGI program, readable by everybody (nginx workers run as nobody)."""
    a = run.args
    run.site = tempfile.mkdtemp(prefix="compare-site-")
    os.chmod(run.site, 0o755)
    line = b"<p>flipworks comparison page: the same bytes for every server.</p>\n"
    body = b"<html><title>compare</title>\n"
    while len(body) < a.file_size:
        body += line
    body = body[:a.file_size]
    run.page_path = os.path.join(run.site, "bench.html")
    with open(run.page_path, "wb") as f:
        f.write(body)
    os.chmod(run.page_path, 0o644)
    run.cgi_response = None
    cgi = os.path.join(a.bin, "benchcgi")
    if os.path.exists(cgi):
        os.mkdir(os.path.join(run.site, "cgi-bin"), 0o755)
        shutil.copy(cgi, os.path.join(run.site, "cgi-bin", "benchcgi"))
        os.chmod(os.path.join(run.site, "cgi-bin", "benchcgi"), 0o755)
        # What the program writes for these arguments is what every
        # answer must carry after the server's two header lines.
        out = subprocess.run([cgi], input=CGI_ARGS.encode() + b"\0", stdout=subprocess.PIPE,
                             check=True, timeout=10).stdout
        run.cgi_response = os.path.join(run.out, "cgi-response.bin")
        with open(run.cgi_response, "wb") as f:
            f.write(b"HTTP/1.0 200 OK\r\nServer: brisko Web Server\r\n" + out)


def nginx_server(run, workers):
    """nginx with a configuration of our own: loopback, the given number
    of workers, keep-alive off, the same document root. Returns its
    command line and the hook that writes the configuration once the
    port is known."""
    d = os.path.join(run.out, "nginx-%dw" % workers)
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")

    def prepare(port):
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, d=d, site=run.site, port=port))
        record(run, conf)
    return [run.nginx, "-p", d, "-e", os.path.join(d, "error.log"), "-c", conf], prepare


def lighttpd_server(run):
    """lighttpd with a configuration of our own (LIGHTTPD_CONF), written
    next to the results once the port is known."""
    d = os.path.join(run.out, "lighttpd")
    os.makedirs(d, exist_ok=True)
    conf = os.path.join(d, "lighttpd.conf")

    def prepare(port):
        with open(conf, "w") as f:
            f.write(LIGHTTPD_CONF.format(d=d, site=run.site, port=port))
        record(run, conf)
    return [run.lighttpd, "-D", "-f", conf], prepare


def busybox_server(run):
    """busybox httpd in the foreground on the document root; its whole
    configuration is its command line, written next to the results."""
    d = os.path.join(run.out, "busybox")
    os.makedirs(d, exist_ok=True)
    argv = [run.busybox, "httpd", "-f", "-p", "127.0.0.1:{port}", "-h", run.site]

    def prepare(port):
        with open(os.path.join(d, "command"), "w") as f:
            f.write(" ".join(a.replace("{port}", str(port)) for a in argv) + "\n")
        record(run, os.path.join(d, "command"))
    return argv, prepare
