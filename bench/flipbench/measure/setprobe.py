"""The per-visit probe of a row that serves a file set from the page cache:
the set is made wholly resident before each visit (read once where pages
are missing), and a visit during which any of it left the cache, so that
the server may have read it from the disk, is flagged. Beside it, what the
set's disk read meanwhile (the whole device's reads, other programs'
included)."""

from ..env import disk, fileset


def paths_file(plan):
    """The --paths argument of a plan's load, or None."""
    args = list(plan.extra)
    for shape in plan.at.values():
        args += list(shape.extra)
    return args[args.index("--paths") + 1] if "--paths" in args[:-1] else None


def hooks(config, host, plan):
    listed = paths_file(plan)
    d = fileset.set_dir(listed) if listed else None
    fs = fileset.decl_of(d) if d else None
    device = disk.device_of(d) if d else None

    def before():
        if fs is None:
            return None
        share = fileset.resident(fs, d)
        if share is not None and share < 1.0:
            fileset.warm(fs, d)
            share = fileset.resident(fs, d)
        return share, disk.counters(device)

    def after(mark, row):
        if mark is None:
            return {}
        share_before, counted = mark
        share_after = fileset.resident(fs, d)
        read = disk.delta(counted, disk.counters(device))
        out = {"set_resident": share_after, "device_read_kib": read[1] / 1024 if read else None}
        if share_before is None or share_after is None:
            return out
        if min(share_before, share_after) < 1.0:
            out["probe_flag"] = "disk"
            out["probe_flag_why"] = "%.1f %% of the file set was cached before the visit, %.1f %% after it" % (
                100 * share_before, 100 * share_after)
        return out

    return before, after
