"""The file sets and the capped caches: a set is the same for the same seed,
made once and reused, remade when it does not match; its pages leave the
cache when it is evicted; where no memory group can be made the capped
rows say why and show no figure; and the run's groups are removed by the
run's clean-up."""

import contextlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest
from unittest import mock

from flipbench.base.records import FileSetDecl, Results, RowPlan
from flipbench.base.units import human_rate
from flipbench.env import disk, fileset, memgroup, procs
from flipbench.families import files
from flipbench.measure import pastcache, setprobe
from flipbench.tests import helpers


def read(path):
    with open(path) as f:
        return f.read()


def cells(row):
    """A row's cells as the table shows them: up to the first None."""
    out = []
    for c in files.PAST_COLUMNS:
        out.append(c.cell(row))
        if out[-1] is None:
            break
    return out


class FileSets(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="fileset-test-")
        self.addCleanup(shutil.rmtree, self.base, True)

    def test_same_seed_gives_the_same_set_and_shares(self):
        a, b, c = FileSetDecl(40, 7), FileSetDecl(40, 7), FileSetDecl(40, 8)
        self.assertEqual(fileset.entries(a), fileset.entries(b))
        self.assertNotEqual([w for _, _, w in fileset.entries(a)], [w for _, _, w in fileset.entries(c)])
        self.assertEqual([(n, s) for n, s, _ in fileset.entries(a)], [(n, s) for n, s, _ in fileset.entries(c)])
        e = fileset.entries(a)
        self.assertEqual(len(e), 40 * 36)
        self.assertAlmostEqual(sum(w for _, _, w in e), 1.0)
        # The classes' shares, whichever directory is the most requested.
        for c_, share in enumerate((0.35, 0.50, 0.14, 0.01)):
            self.assertAlmostEqual(sum(w for n, _, w in e if "/c%d_" % c_ in n), share)
        # Zipf over the directories: the most requested has 1 / H(40) of all.
        by_dir = {}
        for n, _, w in e:
            by_dir[n.split("/")[0]] = by_dir.get(n.split("/")[0], 0) + w
        self.assertAlmostEqual(max(by_dir.values()), 1 / sum(1 / r for r in range(1, 41)))
        self.assertEqual(fileset.total_bytes(FileSetDecl(400, 1)), 2047788000)
        self.assertLess(fileset.cache_share(a, 1 << 20), fileset.cache_share(a, 8 << 20))
        self.assertAlmostEqual(fileset.cache_share(a, fileset.total_bytes(a)), 1.0)
        # Every name is one filehaven serves: .html, no "..".
        self.assertTrue(all(n.endswith(".html") and ".." not in n for n, _, _ in e))

    def test_made_once_reused_and_made_anew_when_it_does_not_match(self):
        fs = FileSetDecl(2, 3)
        d, took = fileset.ensure(fs, self.base)
        self.assertGreater(took, 0)
        with open(os.path.join(d, fileset.PATHS)) as f:
            listed = f.read().splitlines()
        self.assertEqual(len(listed), 1 + 72)
        path, size, weight = listed[1].split()
        rel = path[len(fileset.prefix(fs)) + 1:]
        with open(os.path.join(d, rel), "rb") as f:
            self.assertEqual(f.read(), fileset.body(path, int(size)))
        self.assertTrue(fileset.body(path, int(size)).startswith((path + "\n").encode()))
        self.assertEqual(fileset.decl_of(d), fs)

        made = os.stat(os.path.join(d, rel)).st_mtime_ns
        self.assertEqual(fileset.ensure(fs, self.base), (d, 0.0))
        self.assertEqual(os.stat(os.path.join(d, rel)).st_mtime_ns, made)
        # A file cut short: the set is made again, whole.
        with open(os.path.join(d, rel), "r+b") as f:
            f.truncate(5)
        self.assertFalse(fileset.matches(fs, d))
        _, took = fileset.ensure(fs, self.base)
        self.assertGreater(took, 0)
        self.assertTrue(fileset.matches(fs, d))

    def test_evicted_pages_leave_the_cache_and_warming_brings_them_back(self):
        fs = FileSetDecl(1, 1)
        d, _ = fileset.ensure(fs, self.base)
        fileset.warm(fs, d)
        self.assertEqual(fileset.resident(fs, d), 1.0)
        fileset.evict(fs, d)
        share = fileset.resident(fs, d)
        if share is None:
            self.skipTest("mincore cannot tell what is cached here")
        self.assertLess(share, 0.5)
        fileset.warm(fs, d)
        self.assertEqual(fileset.resident(fs, d), 1.0)


    def test_a_visit_during_which_the_set_left_the_cache_is_flagged(self):
        fs = FileSetDecl(1, 2)
        d, _ = fileset.ensure(fs, self.base)
        plan = RowPlan("files", "brisko", "nginx-1w", [], "message",
                       ["--proto", "http10", "--paths", os.path.join(d, fileset.PATHS)], "model")
        before, after = setprobe.hooks(None, None, plan)
        fileset.evict(fs, d)
        mark = before()
        if mark[0] is None:
            self.skipTest("mincore cannot tell what is cached here")
        # Made whole before the visit, and still whole after it: no flag.
        self.assertEqual(mark[0], 1.0)
        self.assertNotIn("probe_flag", after(mark, {}))
        # Evicted during the visit, and the disk read: the server may have
        # read from it.
        mark = before()
        fileset.evict(fs, d)
        with open(fileset.files_of(fs, d)[-1], "rb") as f:
            f.read()
        out = after(mark, {})
        self.assertEqual(out["probe_flag"], "disk")
        self.assertIn("100.0 % of the file set was cached before the visit", out["probe_flag_why"])


MOUNTS = {
    "v1": ("36 25 0:31 / /sys/fs/cgroup/memory rw,relatime shared:15 - cgroup cgroup rw,memory\n"
           "37 25 0:32 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
           "4:memory:/jobs/one\n0::/\n", (1, "/sys/fs/cgroup/memory/jobs/one")),
    "v2 only": ("30 25 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n", "0::/user.slice/me\n",
                (2, "/sys/fs/cgroup/user.slice/me")),
    "none": ("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", "0::/\n",
             (None, "no memory control group hierarchy is mounted")),
}


class MemoryGroups(unittest.TestCase):
    def test_finds_the_hierarchy_of_each_kind(self):
        for name, (mountinfo, cgroup, want) in MOUNTS.items():
            self.assertEqual(memgroup.find_hierarchy(mountinfo, cgroup), want, name)

    def test_without_root_no_group_is_made_and_the_reason_is_given(self):
        with mock.patch.object(memgroup, "_base", ...), mock.patch("os.geteuid", return_value=1000):
            self.assertEqual(memgroup.why_not(), "not root: making a memory control group needs root")
            group, why = memgroup.make("brisko-32m", 64 << 20)
        self.assertIsNone(group)
        self.assertIn("not root", why)

    def test_a_v2_group_that_hands_no_memory_controller_down_is_left_as_it_is(self):
        own = tempfile.mkdtemp(prefix="memgroup-v2-")
        self.addCleanup(shutil.rmtree, own, True)
        with open(os.path.join(own, "cgroup.subtree_control"), "w") as f:
            f.write("cpu io\n")
        with mock.patch.object(memgroup, "_base", ...), mock.patch("os.geteuid", return_value=0), \
                mock.patch.object(memgroup, "find_hierarchy", return_value=(2, own)), \
                mock.patch.object(memgroup, "_read", side_effect=lambda p: read(p) if p.startswith(own) else ""):
            self.assertEqual(memgroup.why_not(), "cgroup v2: the memory controller is not handed to the groups below "
                             + own)
        self.assertEqual(sorted(os.listdir(own)), ["cgroup.subtree_control"])
        with open(os.path.join(own, "cgroup.subtree_control")) as f:
            self.assertEqual(f.read(), "cpu io\n")

    def test_a_real_group_caps_its_member_and_is_removed_with_the_run(self):
        why = memgroup.why_not()
        if why:
            self.skipTest(why)
        self.addCleanup(memgroup.remove_all)
        group, why = memgroup.make("test-cap", 64 << 20)
        self.assertIsNone(why)
        limit_file = "memory.limit_in_bytes" if group.version == 1 else "memory.max"
        self.assertEqual(int(read(os.path.join(group.path, limit_file))), 64 << 20)
        sleeper = subprocess.Popen(["sleep", "30"])
        try:
            self.assertIsNone(group.add(sleeper.pid))
            self.assertEqual(group.members(), [sleeper.pid])
            events = group.events()
            self.assertEqual((events["limit_hits"], events["oom_kills"]), (0, 0))
            self.assertIsNotNone(events["usage"])
            # A group with a task in it stays.
            self.assertFalse(group.remove(wait=0))
        finally:
            sleeper.kill()
            sleeper.wait()
        self.assertTrue(group.remove())
        parent = os.path.dirname(group.path)
        self.assertTrue(os.path.isdir(parent))
        procs.end_all_sessions()
        self.assertFalse(os.path.exists(parent))

    def test_every_group_made_is_removed_by_the_runs_clean_up(self):
        base = tempfile.mkdtemp(prefix="memgroup-test-")
        self.addCleanup(shutil.rmtree, base, True)
        parent = os.path.join(base, "flipbench-mem-1")
        children = [os.path.join(parent, n) for n in ("brisko-32m-1", "nginx-1w-256m-2")]
        for d in [parent] + children:
            os.mkdir(d)
        with mock.patch.object(memgroup, "MADE", [parent] + children), \
                mock.patch.object(memgroup, "_base", (1, parent)), \
                mock.patch.object(procs, "CLEANUPS", [memgroup.remove_all]):
            procs.end_all_sessions()
            self.assertEqual(memgroup.MADE, [])
        self.assertFalse(os.path.exists(parent))


PROBE = disk.Probe(1e-4, 3e-5, 6.25e-7 / 1024, {4096: 3.25e-5, 131072: 1.1e-4})


class DiskProbe(unittest.TestCase):
    def test_the_fit_of_blocked_time_over_read_sizes(self):
        mib = 1 << 20
        cases = [
            # (bytes, seconds) points, the latency and the seconds a MiB.
            ("on a line", [(4096, 40e-6 + 4096 * 1e-10), (131072, 40e-6 + 131072 * 1e-10),
                           (524288, 40e-6 + 524288 * 1e-10)], 40e-6, 1e-10 * mib),
            ("two sizes", [(4096, 50e-6), (8192, 60e-6)], 40e-6, 10e-6 / 4096 * mib),
            # A disk whose larger reads came out faster has no negative
            # bandwidth: the line is flat at the mean.
            ("falling", [(4096, 60e-6), (65536, 50e-6)], 55e-6, 0.0),
            # One slow small read cannot make the latency negative.
            ("steep", [(4096, 1e-6), (65536, 100e-6), (524288, 900e-6)], 0.0, None),
        ]
        for name, points, latency, per_mib in cases:
            with self.subTest(name):
                got_latency, slope = disk.fit(points)
                self.assertAlmostEqual(got_latency, latency, places=9)
                if per_mib is not None:
                    self.assertAlmostEqual(slope * mib, per_mib, places=9)
                self.assertGreaterEqual(slope, 0.0)

    def test_the_probes_reads_are_spaced_as_asked_and_no_wider_than_the_cap(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        path = os.path.join(d, "big")
        with open(path, "wb") as f:
            f.write(b"x" * (1 << 20))
        for every, want in ((0.002, 0.002), (1.0, disk.MAX_EVERY_S)):
            with self.subTest(every=every):
                starts = []
                real = os.preadv

                def preadv(fd, bufs, offset):
                    starts.append(time.perf_counter())
                    return real(fd, bufs, offset)
                # Without O_DIRECT (a temporary directory may not have it):
                # the spacing, not the disk, is under test.
                with mock.patch.object(disk.os, "O_DIRECT", 0), mock.patch.object(disk.os, "preadv", preadv):
                    self.assertIsNotNone(disk.probe([path], reads=3, every_s=every))
                self.assertEqual(len(starts), 3 * len(disk.SIZES))
                # Each start is stamped a little after the probe's own
                # clock reading, by however long the call took to get here:
                # a read that does not wait at all comes microseconds after
                # the one before.
                gaps = [b - a for a, b in zip(starts, starts[1:])]
                self.assertGreaterEqual(min(gaps), want * 0.9)
                self.assertLess(min(gaps), max(want * 20, 0.5), "spaced far wider than asked")

    def test_a_visit_is_priced_by_its_own_probes_beside_it(self):
        before = disk.Probe(1e-4, 2e-5, 0.5e-6 / 1024, {})
        after = disk.Probe(1.2e-4, 4e-5, 0.75e-6 / 1024, {})
        # 100 reads of 16 KiB: priced 28 µs before and 52 µs after, the
        # visit's bound by their mean; the round's probe only says its 4 KiB.
        got = pastcache.beside(PROBE, before, after, (100, 100 * 16384, 5))
        self.assertAlmostEqual(got["wait_latency_s"], 3e-5)
        self.assertAlmostEqual(got["wait_s_per_kib"], 0.625e-6)
        self.assertEqual((got["wait_latency_before_s"], got["wait_latency_after_s"]), (2e-5, 4e-5))
        self.assertAlmostEqual(got["wait_s_per_kib_after"], 0.75e-6)
        self.assertAlmostEqual(got["probe_moved"], 52.0 / 28.0)
        self.assertEqual(got["read_s"], PROBE.read_4k_s)
        # A visit without probes (the set cached) keeps the round's.
        got = pastcache.beside(PROBE, None, None, None)
        self.assertEqual((got["wait_latency_s"], got["wait_latency_before_s"], got["probe_moved"]),
                         (PROBE.latency_s, None, None))

    def test_a_visit_whose_probes_disagree_is_disturbed_at_its_own_read_size(self):
        # Three times slower a read after the visit than before it, but the
        # same time for 512 KiB: what counts is the visit's mean read.
        fast = disk.Probe(1e-4, 1e-5, 1e-6 / 1024, {})
        slow = disk.Probe(1e-4, 4e-5, (1e-6 - 30e-6 / 508) / 1024, {})
        cases = [(fast, fast, None, None),
                 (fast, slow, None, "4 KiB at 0.014 and 0.044 ms"),
                 (slow, fast, (10, 10 * 4096, 1), "4 KiB at 0.044 and 0.014 ms"),
                 (fast, slow, (10, 10 * 512 * 1024, 1), None),
                 (fast, None, None, None)]
        for before, after, read, why in cases:
            with self.subTest(read=read, why=why):
                got = pastcache.disturbed(before, after, read)
                if why is None:
                    self.assertIsNone(got)
                else:
                    self.assertIn(why, got)

    def test_the_probe_of_a_set_without_direct_reads_or_large_files(self):
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        small = os.path.join(d, "small")
        with open(small, "wb") as f:
            f.write(b"x" * 4096)
        self.assertIsNone(disk.probe([small], reads=2))


def visit(model, level, rnd, rate, **more):
    v = {"family": "past-cache", "model": model, "kind": "model", "reference": model, "level": level, "round": rnd,
         "rate": rate, "p50_us": 100.0, "p99_us": 900.0, "cpu_us": 30.0, "reads_per_answer": 0.5 if level else 0.0,
         "read_kib_per_answer": 8.0 if level else 0.0, "iowait": 0.1, "mean_body": 15000.0, "limit_mib": None,
         "requests": 1000, "errors_total": 0, "limit_hits": 10, "oom_kills": 0, "peak_rss_kib": 2048,
         "flag": "", "flag_why": "", "read_s": 1e-4, "killed": False,
         # The server's own: half a read waited for and 8 KiB read per
         # answer, each read blocked 30 µs and each KiB 0.625 µs.
         "waited_per_answer": 0.5 if level else 0.0, "own_kib_per_answer": 8.0 if level else 0.0,
         "wait_latency_s": 3e-5, "wait_s_per_kib": 6.25e-7}
    v.update(more)
    return v


class PastCacheRows(unittest.TestCase):
    plans = [mock.Mock(model="brisko"), mock.Mock(model="briskothread")]

    def test_a_missing_memory_group_gives_not_measured_not_a_figure(self):
        why = "not root: making a memory control group needs root"
        visits = [visit(m, 0, r, 1000.0) for m in ("brisko", "briskothread") for r in range(2)]
        visits += [{"family": "past-cache", "model": m, "kind": "model", "reference": m, "level": c, "round": r,
                    "not_measured": why} for m in ("brisko", "briskothread") for c in (256, 32) for r in range(2)]
        rows = pastcache.rows_of(visits, self.plans, (256, 32), 2, files.PAST_PARAMS, 1e-4)
        capped = [r for r in rows if r["level"]]
        self.assertEqual(len(capped), 4)
        for r in capped:
            self.assertEqual(r["not_measured"], why)
            self.assertNotIn("rate", r)
            text = cells(r)
            self.assertEqual(text[1], "%s: not measured (%s)" % (files.cache_text(r["level"]), why))
            self.assertIsNone(text[2], "a row not measured shows no figure")
        cached = [r for r in rows if r["level"] == 0]
        self.assertEqual([r["rate"] for r in cached], [1000.0, 1000.0])

    def test_the_runner_without_a_memory_group_visits_only_the_cached_set(self):
        why = "no memory control group hierarchy is mounted"
        config = helpers.config(families=("past-cache",), rounds=2)
        host = helpers.host(server=(0,), loadgen=(1,))
        plans = [RowPlan("past-cache", m, m, [], "message", ["--paths", "/sets/x/paths.txt"], "model")
                 for m in ("brisko", "briskothread")]
        results = Results()
        visited = []

        def one(self, plan, cache_mib, rnd, peak_kib, probed):
            visited.append((plan.model, cache_mib))
            return visit(plan.model, cache_mib, rnd, 1000.0)
        with mock.patch.object(memgroup, "why_not", return_value=why), \
                mock.patch.object(pastcache.Visits, "one", one), \
                mock.patch.object(fileset, "decl_of", return_value=FileSetDecl(1, 1)), \
                mock.patch.object(fileset, "resident", return_value=1.0), \
                mock.patch.object(pastcache.disk, "probe", return_value=PROBE), \
                mock.patch.object(pastcache, "on_cpus", return_value=contextlib.nullcontext()), \
                mock.patch.object(pastcache.disk, "device_of", return_value=None):
            pastcache.measure("past-cache", config, host, plans, files.PAST_PARAMS, results, lambda *a: None, None)
        self.assertEqual(sorted(set(visited)), [("brisko", 0), ("briskothread", 0)])
        capped = [r for r in results.rows if r["level"]]
        self.assertEqual(sorted((r["model"], r["level"]) for r in capped),
                         [(m, c) for m in ("brisko", "briskothread") for c in (32, 256)])
        for r in capped:
            self.assertEqual(r["not_measured"], why)
            self.assertNotIn("rate", r)
        self.assertTrue(any(why in n for n in results.notes["past-cache"]))

    def test_a_capped_visits_warm_up_draws_requests_of_its_own(self):
        # Warmed by the visit's own requests, the capped cache would hold
        # just the files the visit asks for first: its reads would start
        # only past them, its counted part dearer than the visit as a whole.
        config = helpers.config(families=("past-cache",))
        host = helpers.host(server=(0,), loadgen=(1,))
        plan = RowPlan("past-cache", "brisko", "brisko", [], "message",
                       ["--paths", "/sets/x/paths.txt", "--seed", "7", "--in-order"], "model")
        drawn = []

        def visited(config, placement, plan, *rest, **more):
            drawn.append(list(plan.extra))
            return visit("brisko", 32, 0, 1.0, requests_all=1, seconds=1.0)
        group = mock.Mock(add=mock.Mock(return_value=None), events=mock.Mock(return_value={"usage": 1}),
                          remove=mock.Mock(return_value=True))
        server = mock.Mock(port=1, proc=mock.Mock(pid=1, poll=mock.Mock(return_value=None)))
        with mock.patch.object(setprobe, "paths_file", return_value=None), \
                mock.patch.object(fileset, "evict"), \
                mock.patch.object(pastcache, "start_row", return_value=server), \
                mock.patch.object(pastcache, "stop_row"), \
                mock.patch.object(pastcache, "session_members", return_value=[]), \
                mock.patch.object(memgroup, "make", return_value=(group, None)), \
                mock.patch.object(pastcache.load, "loadgen", lambda *a, **k: drawn.append(list(a[4]))), \
                mock.patch.object(pastcache.load, "visit", visited), \
                mock.patch.object(pastcache.disk, "probe", return_value=PROBE), \
                mock.patch.object(pastcache, "on_cpus", return_value=contextlib.nullcontext()):
            v = pastcache.Visits("past-cache", config, host, [plan], files.PAST_PARAMS, Results(), None)
            v.one(plan, 32, 0, 1024, PROBE)
        self.assertEqual(len(drawn), 3, "two warm-up halves and the visit")
        seeds = [args[args.index("--seed") + 1] for args in drawn]
        self.assertEqual(seeds[2], "7", "the visit draws the row's own requests")
        self.assertEqual(len(set(seeds)), 3, seeds)
        for args in drawn:
            self.assertEqual([a for i, a in enumerate(args) if i != args.index("--seed") + 1],
                             ["--paths", "/sets/x/paths.txt", "--seed", "--in-order"])
        self.assertIn("--seed", pastcache.reseeded(["--paths", "p"], 1))

    def test_the_disk_is_probed_from_the_servers_cpus(self):
        mine = os.sched_getaffinity(0)
        server = min(mine)
        host = helpers.host(allowed=tuple(sorted(mine)), server=(server,), loadgen=())
        where = []
        with mock.patch.object(setprobe, "paths_file", return_value=None), \
                mock.patch.object(pastcache.disk, "probe", lambda *a, **k: where.append(os.sched_getaffinity(0))):
            v = pastcache.Visits("past-cache", helpers.config(), host, [], files.PAST_PARAMS, Results(), None)
            v.probe(1.0, (100, 0, 0))
            v.probe_disk(seed=1)
        self.assertEqual(where, [{server}, {server}])
        self.assertEqual(os.sched_getaffinity(0), mine, "the comparison's own CPUs again after the probe")

    def test_each_capped_row_against_its_own_cached_visit_and_the_iterative_bound(self):
        visits = [visit("brisko", 0, r, 1000.0 * (1 + r)) for r in range(3)]
        visits += [visit("brisko", 32, r, 500.0 * (1 + r) * (1 + r / 10)) for r in range(3)]
        visits += [visit("briskothread", 0, 0, 800.0), visit("briskothread", 32, 0, 0.0, killed=True,
                                                              flag="killed", flag_why="the kernel killed it")]
        rows = {(r["model"], r["level"]): r for r in
                pastcache.rows_of(visits, self.plans, (32,), 3, files.PAST_PARAMS, 1e-4)}
        r = rows[("brisko", 32)]
        self.assertAlmostEqual(r["ratio"], 0.55)
        self.assertAlmostEqual(r["ratio_lo"], 0.5)
        self.assertAlmostEqual(r["ratio_hi"], 0.6)
        self.assertEqual(r["ratio_to"], "brisko")
        # 1 / (30 µs + 0.5 reads × 30 µs + 8 KiB × 0.625 µs) = 20k answers a second.
        self.assertAlmostEqual(r["bound"], 20000.0)
        self.assertAlmostEqual(r["of_bound"], 1100.0 / 20000.0)
        # Cached, nothing is waited for: the bound is the CPU's alone.
        self.assertAlmostEqual(rows[("brisko", 0)]["bound"], 1e6 / 30)
        killed = rows[("briskothread", 32)]
        self.assertEqual(killed["killed"], 1)
        self.assertIsNone(killed["ratio"])
        self.assertEqual(cells(killed)[2], "killed by the kernel (out of memory)")
        self.assertIsNone(rows[("briskothread", 32)]["bound"])

    def test_the_bound_prices_the_reads_the_server_waited_for_not_the_disks(self):
        # The device read twice as often (read-ahead, or another program on
        # the disk) and the server's reads were longer in one round: the
        # bound follows the server's own reads and bytes, round by round.
        visits = [visit("brisko", 0, r, 1000.0) for r in range(2)]
        visits += [visit("brisko", 32, 0, 15000.0, reads_per_answer=1.0),
                   visit("brisko", 32, 1, 12000.0, reads_per_answer=1.0, own_kib_per_answer=40.0)]
        plans = [mock.Mock(model="brisko")]
        r = next(r for r in pastcache.rows_of(visits, plans, (32,), 2, files.PAST_PARAMS, 1e-4) if r["level"])
        # Round 1: 1 / (30 + 15 + 40 × 0.625 µs) = 1 / 70 µs.
        bounds = (20000.0, 1e6 / 70)
        self.assertAlmostEqual(r["bound"], sum(bounds) / 2)
        self.assertAlmostEqual(r["of_bound_lo"], 15000.0 / 20000.0)
        self.assertAlmostEqual(r["of_bound_hi"], 12000.0 / bounds[1])
        # A visit without the server's own counts gives no bound at all.
        visits = [dict(v, waited_per_answer=None) for v in visits]
        r = next(r for r in pastcache.rows_of(visits, plans, (32,), 2, files.PAST_PARAMS, 1e-4) if r["level"])
        self.assertIsNone(r["bound"])

    def test_the_bounds_spread_takes_each_visits_probes_and_the_verdict_the_cached_share(self):
        # Cached, the bound is 1 / 30 µs and the thread runs 0.95 and 0.97
        # of the time. Each capped visit is priced by the mean of its two
        # probes, 30 µs a read (1 / (30 + 15 + 5 µs) = 20k), and its spread
        # by each: 20 µs before (1 / 45 µs) and 40 µs after (1 / 55 µs).
        probes = {"wait_latency_before_s": 2e-5, "wait_s_per_kib_before": 6.25e-7,
                  "wait_latency_after_s": 4e-5, "wait_s_per_kib_after": 6.25e-7}
        lo, hi = 1e6 / 55, 1e6 / 45
        plans = [mock.Mock(model="brisko")]
        # (rates, verdict): 17.5k is 0.875 of the mean bound, but 0.96 of
        # the bound by the slower probe, which the cached share reaches.
        cases = [((17000.0, 17000.0), "below"), ((17000.0, 17500.0), "within"), ((21500.0, 22000.0), "within"),
                 ((22300.0, 22500.0), "above")]
        for rates, want in cases:
            with self.subTest(rates=rates):
                visits = [visit("brisko", 0, r, rate) for r, rate in enumerate((0.95e6 / 30, 0.97e6 / 30))]
                visits += [visit("brisko", 32, r, rate, **probes) for r, rate in enumerate(rates)]
                cached, row = pastcache.rows_of(visits, plans, (32,), 2, files.PAST_PARAMS, 1e-4)
                self.assertAlmostEqual(row["bound"], 20000.0)
                self.assertAlmostEqual(row["bound_lo"], lo)
                self.assertAlmostEqual(row["bound_hi"], hi)
                self.assertAlmostEqual(row["of_bound_lo"], rates[0] / hi)
                self.assertAlmostEqual(row["of_bound_hi"], rates[1] / lo)
                self.assertEqual(row["bound_verdict"], want)
                self.assertTrue(cells(row)[10].endswith(", " + want), cells(row)[10])
                text = pastcache.verdict_text(row, cached)
                self.assertIn("bound 18.2k–22.2k, the rate over it %.2f (%.2f–%.2f) against 0.96 (0.95–0.97) with "
                              "the set cached: %s; " % (sum(rates) / 40000, rates[0] / hi, rates[1] / lo, want), text)
                self.assertIn("%s against 18.2k–22.2k (%.0f µs, 20 µs)" % (human_rate(rates[1]),
                                                                          1e6 / rates[1] - 30), text)
        self.assertAlmostEqual(cached["of_bound_lo"], 0.95)
        self.assertAlmostEqual(cached["of_bound_hi"], 0.97)
        self.assertIsNone(cached["bound_verdict"])
        self.assertEqual(cells(cached)[10], "33.3k (33.3k–33.3k), 0.96× (0.95–0.97)")
        self.assertIn("the share of its time the thread runs", pastcache.verdict_text(cached, None))

    def test_the_verdict_at_the_edges_of_the_ranges(self):
        # Cached, the thread ran 0.97 to 0.98 of the time; capped, it can
        # be idle less often, up to never: its bound itself.
        for lo, hi, want in ((0.96, 0.97, "within"), (0.99, 1.0, "within"), (1.0, 1.02, "within"),
                             (0.5, 1.5, "within"), (0.9, 0.969, "below"), (1.001, 1.03, "above")):
            with self.subTest(share=(lo, hi)):
                self.assertEqual(pastcache.verdict(lo, hi, 0.97, 0.98), want)
        # A cached share above 1 (the CPU time's own error: cached, there
        # is nothing to wait for) is the span's top.
        self.assertEqual(pastcache.verdict(1.01, 1.03, 1.0, 1.02), "within")
        self.assertEqual(pastcache.verdict(1.021, 1.05, 1.0, 1.02), "above")

    def test_a_kill_in_some_rounds_is_said_and_no_rate_comes_from_it(self):
        plans = [mock.Mock(model="busybox")]
        visits = [visit("busybox", 0, r, 4000.0) for r in range(3)]
        visits += [visit("busybox", 32, 0, 10.0, killed=True, flag="killed", flag_why="the kernel killed it",
                         errors_total=40, err_refused=40),
                   visit("busybox", 32, 1, 3800.0), visit("busybox", 32, 2, 3900.0)]
        row = next(r for r in pastcache.rows_of(visits, plans, (32,), 3, files.PAST_PARAMS, 1e-4) if r["level"])
        self.assertEqual(row["rate"], 3850.0)
        self.assertAlmostEqual(row["ratio_lo"], 0.95)
        text = cells(row)
        self.assertEqual(text[2], "3850")
        self.assertEqual(text[-2], "40: refused 40")
        self.assertEqual(text[-1], "killed by the kernel (out of memory) in 1 of 3 rounds")
        # Killed in most rounds: still the rate of the one it survived,
        # never one of a killed server.
        visits[3:5] = [visit("busybox", 32, r, 0.0, killed=True, flag="killed", flag_why="the kernel killed it")
                       for r in (0, 1)]
        row = next(r for r in pastcache.rows_of(visits, plans, (32,), 3, files.PAST_PARAMS, 1e-4) if r["level"])
        self.assertEqual(row["rate"], 3900.0)
        self.assertEqual(cells(row)[-1], "killed by the kernel (out of memory) in 2 of 3 rounds")
        # Killed in every round: no rate at all.
        visits[5] = visit("busybox", 32, 2, 0.0, killed=True, flag="killed", flag_why="the kernel killed it")
        row = next(r for r in pastcache.rows_of(visits, plans, (32,), 3, files.PAST_PARAMS, 1e-4) if r["level"])
        self.assertIsNone(row["rate"])
        self.assertIsNone(row["ratio"])
        self.assertEqual(cells(row)[2], "killed by the kernel (out of memory)")


if __name__ == "__main__":
    unittest.main()
