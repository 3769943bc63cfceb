"""File sets: many files of a web workload made from a seed, in directories
of 36 files of four size classes (102, 1,024, 10,240 and 102,400 bytes
times k = 1..9), the classes asked for 35, 50, 14 and 1 % of the time and
the directories by a Zipf popularity (alpha = 1) whose ranks the seed
shuffles. The same seed and number of directories give the same files, the
same bytes and the same weights.

A set is made once and kept beside the run's results; a later run reuses it
when its manifest says the same and every file has its size. Every body is
the file's own path and a newline, repeated to its size (what the load
generator's --paths checks), and every name ends in .html and holds no
"..", so every web model and peer serves it (filehaven serves only named
extensions). Only the set's own files are ever read, written or evicted
here."""

import ctypes
import ctypes.util
import json
import mmap
import os
import random
import shutil
import time

from ..base.records import FileSetDecl

# Bytes of the smallest file of each class; a class's files are 1 to 9
# times that.
CLASS_BASES = (102, 1024, 10240, 102400)
# The share of requests each class gets, in per cent.
CLASS_SHARES = (35, 50, 14, 1)
FILES_PER_CLASS = 9
# Bumped whenever what a set holds changes, so that an old set is made anew.
FORMAT = 1
MANIFEST = "manifest.json"
PATHS = "paths.txt"


# A set as a family asks for it: its directories and seed.
FileSet = FileSetDecl


def file_rel(d, c, k):
    """The name of file k of class c in directory d, relative to the set."""
    return "d%04d/c%d_%d.html" % (d, c, k)


def entries(fs):
    """[(name relative to the set, size, weight)] of every file, weights
    summing to 1: the directory's Zipf share times the class's share over
    its nine files."""
    ranks = list(range(1, fs.dirs + 1))
    random.Random(fs.seed).shuffle(ranks)
    harmonic = sum(1.0 / r for r in range(1, fs.dirs + 1))
    out = []
    for d in range(fs.dirs):
        dir_share = 1.0 / ranks[d] / harmonic
        for c, (base, share) in enumerate(zip(CLASS_BASES, CLASS_SHARES)):
            for k in range(1, FILES_PER_CLASS + 1):
                out.append((file_rel(d, c, k), base * k, dir_share * share / 100.0 / FILES_PER_CLASS))
    return out


def total_bytes(fs):
    return sum(size for _, size, _ in entries(fs))


def body(path, size):
    """A file's body: its request path and a newline, repeated to size."""
    line = (path + "\n").encode()
    return (line * (size // len(line) + 1))[:size]


def manifest(fs):
    return {"format": FORMAT, "dirs": fs.dirs, "seed": fs.seed, "files": fs.dirs * 4 * FILES_PER_CLASS,
            "bytes": total_bytes(fs), "prefix": prefix(fs)}


def cache_share(fs, cache_bytes):
    """The share of requests that the most requested bytes of the set
    serve when cache_bytes of it are cached: the files taken by requests
    per byte, most first, as long as they fit."""
    used = share = 0.0
    for _, size, weight in sorted(entries(fs), key=lambda e: e[2] / e[1], reverse=True):
        if used + size > cache_bytes:
            break
        used += size
        share += weight
    return share


def where(fs, base):
    return os.path.join(base, fs.name)


def prefix(fs):
    """Where the set lies in the document root, as a request names it."""
    return "/" + fs.name


def matches(fs, d):
    """Whether directory d holds set fs whole: the same manifest, its list
    and every file of its size."""
    try:
        with open(os.path.join(d, MANIFEST)) as f:
            if json.load(f) != manifest(fs):
                return False
        if not os.path.isfile(os.path.join(d, PATHS)):
            return False
        for rel, size, _ in entries(fs):
            if os.stat(os.path.join(d, rel)).st_size != size:
                return False
    except (OSError, ValueError):
        return False
    return True


def ensure(fs, base):
    """The directory of set fs under base, made unless a matching one is
    there, with the load generator's list (paths.txt), which names each
    file by its path under prefix(fs). Returns (directory, seconds spent
    making it: 0 when it was reused)."""
    d = where(fs, base)
    if matches(fs, d):
        return d, 0.0
    t0 = time.monotonic()
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d, mode=0o755)
    os.chmod(d, 0o755)
    lines = ["# %s: path, size, weight" % fs.name]
    for rel, size, weight in entries(fs):
        path = os.path.join(d, rel)
        parent = os.path.dirname(path)
        if not os.path.isdir(parent):
            os.mkdir(parent, 0o755)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            os.write(fd, body(prefix(fs) + "/" + rel, size))
            # Written through, so that eviction can drop its pages.
            os.fdatasync(fd)
        finally:
            os.close(fd)
        lines.append("%s/%s %d %.12g" % (prefix(fs), rel, size, weight))
    with open(os.path.join(d, PATHS), "w") as f:
        f.write("\n".join(lines) + "\n")
    # The manifest last: a set cut short by an interrupt never matches.
    with open(os.path.join(d, MANIFEST), "w") as f:
        json.dump(manifest(fs), f)
    return d, time.monotonic() - t0


def files_of(fs, d):
    return [os.path.join(d, rel) for rel, _, _ in entries(fs)]


def evict(fs, d):
    """Drops the set's pages from the page cache: posix_fadvise(DONTNEED)
    on each of its own files, nothing else. Pages a running process maps
    stay; the callers evict between servers."""
    for path in files_of(fs, d):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def warm(fs, d):
    """Reads the whole set once, so that its pages are cached."""
    for path in files_of(fs, d):
        with open(path, "rb") as f:
            while f.read(1 << 20):
                pass


_libc = None


def _mincore():
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
        _libc.mmap.restype = ctypes.c_void_p
        _libc.mmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                               ctypes.c_long)
        _libc.munmap.argtypes = (ctypes.c_void_p, ctypes.c_size_t)
        _libc.mincore.argtypes = (ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p)
    return _libc


PAGE = mmap.PAGESIZE


def resident(fs, d):
    """The share of the set's pages in the page cache (mincore on a
    mapping of each file, which reads nothing), or None where it cannot
    be told."""
    libc = _mincore()
    have = total = 0
    for path in files_of(fs, d):
        size = os.stat(path).st_size
        pages = (size + PAGE - 1) // PAGE
        if pages == 0:
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            addr = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
            if addr in (None, ctypes.c_void_p(-1).value):
                return None
            try:
                vec = ctypes.create_string_buffer(pages)
                if libc.mincore(addr, size, vec) != 0:
                    return None
                have += sum(b & 1 for b in vec.raw)
            finally:
                libc.munmap(addr, size)
        finally:
            os.close(fd)
        total += pages
    return have / total if total else 1.0


def link(decls, base, root, say=print):
    """Makes (or reuses) each set of decls under base and links it into the
    document root as root/NAME; says what it makes, which takes a while
    the first time."""
    for fs in decls:
        d = where(fs, base)
        if not matches(fs, d):
            say("making the file set %s: %d files, %.0f MB, once (kept in %s)"
                % (fs.name, fs.dirs * 4 * FILES_PER_CLASS, total_bytes(fs) / 1e6, base))
        d, _ = ensure(fs, base)
        os.symlink(d, os.path.join(root, fs.name))


def set_dir(paths_file):
    """The directory of the set whose list paths_file is."""
    return os.path.dirname(os.path.realpath(paths_file))


def decl_of(d):
    """The set a directory holds, from its manifest; None when it holds none."""
    try:
        with open(os.path.join(d, MANIFEST)) as f:
            m = json.load(f)
        return FileSet(m["dirs"], m["seed"])
    except (OSError, ValueError, KeyError):
        return None
