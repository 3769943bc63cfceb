"""The per-visit probe of a row that serves a file set from the page cache:
the set is made wholly resident before each visit (read once where pages
are missing), and a visit during which some of it left the cache while the
set's disk read anything, so that the server may have read from it, is
flagged. Both are needed: pages of a cached set can leave the cache on a
machine with memory to spare (this one's host reclaims idle pages), and
the disk's counters are the whole device's, other programs' reads
included. Beside the flag, what the device read meanwhile."""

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
        if min(share_before, share_after) < 1.0 and (read is None or read[0] > 0):
            out["probe_flag"] = "disk"
            out["probe_flag_why"] = "%.1f %% of the file set was cached before the visit, %.1f %% after it, " \
                "and its disk read %s" % (100 * share_before, 100 * share_after,
                                          "%.0f KiB meanwhile" % (read[1] / 1024) if read else "what it read unknown")
        return out

    return before, after
