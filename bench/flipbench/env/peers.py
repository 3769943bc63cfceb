"""The peers: the reference servers this machine has (nginx, lighttpd,
busybox httpd) and their configurations, written next to the results once
a row's port is known."""

import os
import shutil
import subprocess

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

LIGHTTPD_CONF = """# Written by the comparison: loopback only, keep-alive off, access log on.
# One process on its event loop (lighttpd's own model), sendfile for the
# file, as many connections as the highest level needs. Its stat cache keeps
# a descriptor open for every file it has served, and past max-fds it
# answers 403: the descriptors cover the largest file set (14,400 files).
server.document-root = "{site}"
server.bind = "127.0.0.1"
server.port = {port}
server.errorlog = "{d}/error.log"
server.modules = ("mod_accesslog")
accesslog.filename = "{d}/access.log"
server.max-keep-alive-requests = 0
server.max-connections = 4096
server.max-fds = 16384
server.tag = "lighttpd"
mimetype.assign = (".html" => "text/html")
"""


def system_program(name):
    return shutil.which(name) or (os.path.exists("/usr/sbin/" + name) and "/usr/sbin/" + name) or None


def find():
    """The reference servers this machine has: {"nginx", "lighttpd",
    "busybox"} -> path, or None."""
    peers = {"nginx": system_program("nginx"), "lighttpd": system_program("lighttpd"),
             "busybox": shutil.which("busybox")}
    if peers["busybox"]:
        probe = subprocess.run([peers["busybox"], "httpd", "--help"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        if b"applet not found" in probe.stderr:
            peers["busybox"] = None
    return peers


def nginx_server(path, out, site, workers, record):
    """nginx with a configuration of our own: loopback, the given number
    of workers, keep-alive off, the same document root. Returns its
    command line and the hook that writes the configuration once the
    port is known; record(path) is told of the file."""
    d = os.path.join(out, "nginx-%dw" % workers)
    os.makedirs(os.path.join(d, "tmp"), exist_ok=True)
    conf = os.path.join(d, "nginx.conf")

    def prepare(port):
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(workers=workers, d=d, site=site, port=port))
        record(conf)
    return [path, "-p", d, "-e", os.path.join(d, "error.log"), "-c", conf], prepare


def lighttpd_server(path, out, site, record):
    """lighttpd with a configuration of our own (LIGHTTPD_CONF)."""
    d = os.path.join(out, "lighttpd")
    os.makedirs(d, exist_ok=True)
    conf = os.path.join(d, "lighttpd.conf")

    def prepare(port):
        with open(conf, "w") as f:
            f.write(LIGHTTPD_CONF.format(d=d, site=site, port=port))
        record(conf)
    return [path, "-D", "-f", conf], prepare


def busybox_server(path, out, site, record):
    """busybox httpd in the foreground on the document root; its whole
    configuration is its command line, written next to the results."""
    d = os.path.join(out, "busybox")
    os.makedirs(d, exist_ok=True)
    argv = [path, "httpd", "-f", "-p", "127.0.0.1:{port}", "-h", site]

    def prepare(port):
        with open(os.path.join(d, "command"), "w") as f:
            f.write(" ".join(a.replace("{port}", str(port)) for a in argv) + "\n")
        record(os.path.join(d, "command"))
    return argv, prepare


def server(peer, peers, out, site, record):
    """The command line and the prepare hook of a peer row: peer is the
    peer's name and its settings, such as ("nginx", "4") for four workers."""
    name = peer[0]
    if name == "nginx":
        return nginx_server(peers["nginx"], out, site, int(peer[1]), record)
    if name == "lighttpd":
        return lighttpd_server(peers["lighttpd"], out, site, record)
    if name == "busybox":
        return busybox_server(peers["busybox"], out, site, record)
    raise ValueError("no such peer: %r" % (peer,))
