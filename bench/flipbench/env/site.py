"""The document root every web server serves: one small file and the CGI
program, readable by everybody (nginx workers run as nobody)."""

import os
import shutil
import subprocess
import tempfile

from ..base.records import CGI_ARGS, PAGE, Site


def page(size):
    """size bytes of the comparison's page: the same bytes for every server."""
    line = b"<p>flipworks comparison page: the same bytes for every server.</p>\n"
    body = bytearray(b"<html><title>compare</title>\n")
    while len(body) < size:
        body += line
    return bytes(body[:size])


def write(root, name, size):
    path = os.path.join(root, name)
    with open(path, "wb") as f:
        f.write(page(size))
    os.chmod(path, 0o644)
    return path


def make(config, out, files=(), cgi_head=b""):
    """Makes the document root, with files ([(name, bytes)]) beside the
    page; the caller removes it (Site.root) at the end. The answer a CGI
    request must get, cgi_head (the server's header lines) and what the
    program writes, is written to out, when the CGI program is built."""
    root = tempfile.mkdtemp(prefix="compare-site-")
    os.chmod(root, 0o755)
    served = write(root, PAGE.lstrip("/"), config.file_size)
    for name, size in files:
        write(root, name, size)
    response = None
    cgi = os.path.join(config.bin, "benchcgi")
    if os.path.exists(cgi):
        os.mkdir(os.path.join(root, "cgi-bin"), 0o755)
        shutil.copy(cgi, os.path.join(root, "cgi-bin", "benchcgi"))
        os.chmod(os.path.join(root, "cgi-bin", "benchcgi"), 0o755)
        # What the program writes for these arguments is what every
        # answer must carry after the server's header lines.
        written = subprocess.run([cgi], input=CGI_ARGS.encode() + b"\0", stdout=subprocess.PIPE,
                                 check=True, timeout=10).stdout
        response = os.path.join(out, "cgi-response.bin")
        with open(response, "wb") as f:
            f.write(cgi_head + written)
    return Site(root, served, response)
