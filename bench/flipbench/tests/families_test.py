"""The families of slow clients and answer sizes, from plain rows: each
row's bound and its share of it, the levels and visits they declare, and
their targets."""

import unittest

from flipbench.analysis import outcome, targets
from flipbench.base.records import RowDecl
from flipbench.families import mixed_senders, sizes, slow_readers
from flipbench.tests import helpers


def judged(family_targets, rows, visits=(), rounds=2):
    config = helpers.config(families=(rows[0]["family"],), rounds=rounds)
    host = helpers.host()
    judge = targets.Judge(config, host, rows, visits,
                          levels=lambda family: tuple(sorted({r["level"] for r in rows})))
    for decl in family_targets(config, host):
        outcome.judge_target(judge, decl)
    return {t.target: t for t in judge.targets}


def reader_row(model, readers, rate, hold_ms=None, unsent_kib=None):
    return {"family": slow_readers.NAME, "model": model, "kind": "model", "level": readers, "concurrency": readers,
            "rate": rate, "hold_ms": hold_ms, "unsent_close_kib": unsent_kib, "peak_rss_kib": 1024 * readers,
            "errors_total": 0, "flag": "", "flag_why": ""}


class SlowReaders(unittest.TestCase):
    def test_a_held_model_is_bound_by_its_holds(self):
        # 1 MiB read at 2 MiB/s: half a second a download. 256 readers of a
        # model that serves them all: 512 a second. brisko, holding each
        # connection 110 ms, reaches 1/0.11 s; filehaven, four at a time, four
        # times that.
        self.assertAlmostEqual(slow_readers.bound("briskothread", 256, 110.0), 512.0)
        self.assertAlmostEqual(slow_readers.bound("brisko", 256, 110.0), 1 / 0.11)
        self.assertAlmostEqual(slow_readers.bound("filehaven", 256, 110.0), 4 / 0.11)
        # Without whole holds, what its connections held unsent at close
        # (784 KiB) and the client's buffer (16 KiB) leave 224 KiB to read
        # at the pace; with neither, no bound.
        self.assertAlmostEqual(slow_readers.bound("brisko", 256, None, 784.0), 1 / (224 / 2048))
        self.assertIsNone(slow_readers.bound("brisko", 256))
        # Held by no one: four readers of filehaven are all served at once,
        # and a hold that ends at once holds nobody.
        self.assertAlmostEqual(slow_readers.bound("filehaven", 4, 110.0), 8.0)
        self.assertAlmostEqual(slow_readers.bound("brisko", 16, None, 2048.0), 32.0)

    def test_rows_get_their_bound_share_and_the_targets_judge_them(self):
        rows = [reader_row("brisko", 256, 9.0, 110.0), reader_row("filehaven", 256, 30.0, 110.0),
                reader_row("briskothread", 256, 500.0), reader_row("briskofork", 256, 400.0),
                reader_row("nginx-1w", 256, 510.0)]
        slow_readers.derive(rows, helpers.config(), helpers.host())
        by = {r["model"]: r for r in rows}
        self.assertAlmostEqual(by["briskothread"]["of_bound"], 500 / 512)
        self.assertAlmostEqual(by["brisko"]["of_bound"], 9.0 * 0.11)
        self.assertEqual(by["brisko"]["at_a_time"], 1)
        self.assertAlmostEqual(by["briskothread"]["times_base"], 500 / 9)
        self.assertAlmostEqual(by["briskothread"]["rss_per_conn_kib"], 1024.0)
        got = judged(slow_readers.targets, rows)
        self.assertEqual(got["briskothread, 256 slow readers ≥ 0.9 × its bound"].verdict.text, "met")
        self.assertEqual(got["briskofork, 256 slow readers ≥ 0.9 × its bound"].verdict.text, "not met")
        self.assertEqual(got["briskofork, 256 slow readers ≥ 10 × brisko"].verdict.text, "met")
        self.assertEqual(got["briskothread, 256 slow readers ≥ 5 × filehaven"].verdict.text, "met")
        self.assertTrue(got["lighttpd, 256 slow readers ≥ 0.9 × its bound"].verdict.text.startswith("not measured"))

    def test_levels_are_its_own_unless_the_command_line_names_some(self):
        self.assertEqual(slow_readers.levels(helpers.config()), (16, 256))
        self.assertEqual(slow_readers.levels(helpers.config(full=True)), (16, 256, 1024, 4096))
        self.assertEqual(slow_readers.levels(helpers.config(levels=(16,), levels_given=True)), (16,))
        shape = slow_readers.visit(helpers.config(), 256, RowDecl("brisko"))
        self.assertEqual((shape.conns, shape.extra), (256, ("--read-rate", str(2 << 20), "--start-spread", "500")))

    def test_readers_arrive_over_one_download_and_are_counted_once_they_have(self):
        # A connection request that a full backlog dropped is sent again a
        # second later: a row is measured after that only where more
        # readers wait for an accept than its backlog holds (filehaven,
        # serving 4 at a time with a backlog of 64, at 256 readers).
        spread = slow_readers.SIZE / slow_readers.PACE
        for model, readers, retried in (("busybox", 256, False), ("nginx-1w", 256, False), ("brisko", 256, False),
                                        ("filehaven", 16, False), ("filehaven", 256, True)):
            shape = slow_readers.visit(helpers.config(), readers, RowDecl(model))
            self.assertAlmostEqual(float(shape.extra[shape.extra.index("--start-spread") + 1]) / 1000, spread)
            self.assertGreater(shape.warmup, spread, (model, readers))
            self.assertEqual(shape.warmup > spread + 1.0, retried, (model, readers))
            self.assertLess(shape.warmup, spread + 1.0 * retried + 0.5, (model, readers))
            self.assertAlmostEqual(shape.duration - shape.warmup, 1.0)
        rows = [{"model": m, "level": n} for m in ("brisko", "filehaven") for n in (16, 256)]
        self.assertIn("filehaven at 256 readers: the first 1.6 s", slow_readers.retried_text(rows))
        self.assertEqual(slow_readers.retried_text(rows[:2]), "")

    def test_readers_are_sized_to_what_the_generator_keeps_pace_with(self):
        # (short connections a second the generator drives, --full, levels):
        # 1 MiB at 2 MiB/s costs it about 48 short connections' worth a
        # second a reader, and the readers may take half of it.
        cases = [(29000, False, (16, 128)), (59000, False, (16, 256)), (300000, False, (16, 256)),
                 (10000, False, (16, 64)), (300000, True, (16, 256, 1024)), (1e6, True, (16, 256, 1024, 4096))]
        for drive, full, want in cases:
            config = helpers.config(drive=drive, full=full)
            self.assertEqual(slow_readers.levels(config), want, (drive, full))
            self.assertEqual({t.level for t in slow_readers.targets(config, helpers.host())}, {want[-1]})
        self.assertEqual(slow_readers.levels(helpers.config(drive=1000, levels=(256,), levels_given=True)), (256,))


class MixedSenders(unittest.TestCase):
    def test_the_slow_sender_spreads_its_lines_over_the_span_whatever_its_protocol(self):
        http10 = RowDecl("brisko", load=("--proto", "http10"))
        http11 = RowDecl("filehaven", load=("--proto", "http11"))
        for row, pace in ((http10, "333"), (http11, "250")):
            shape = mixed_senders.visit(helpers.config(), 1, row)
            self.assertEqual(shape.extra, ("--send-pace", pace, "--slow-conns", "1", "--start-spread", "100"))
            self.assertEqual((shape.conns, shape.group), (17, "fast"))
        alone = mixed_senders.visit(helpers.config(), 0, http10)
        self.assertEqual((alone.conns, alone.extra), (16, ("--start-spread", "100")))
        # Both levels are measured after the same warm-up, once the clients
        # have arrived, and spans of the same length.
        self.assertEqual(alone.warmup, shape.warmup)
        self.assertLess(alone.warmup, 0.5)
        self.assertAlmostEqual(alone.duration - alone.warmup, shape.duration - shape.warmup,
                               msg="measured spans of the same length")

    def test_a_backlog_the_clients_overflow_is_measured_after_the_first_retry(self):
        # busybox httpd listens with 9: 16 fast clients and the sender
        # overflow it, a fast client on each of 4 generator CPUs and the
        # sender do not.
        for cpus, retried in ((0, True), (8, True), (4, False)):
            config = helpers.config(generator_cpus=cpus)
            for level in (0, 1):
                busybox = mixed_senders.visit(config, level, RowDecl("busybox"))
                brisko = mixed_senders.visit(config, level, RowDecl("brisko"))
                self.assertAlmostEqual(busybox.warmup - brisko.warmup, 1.0 * retried, msg=(cpus, level))
                self.assertAlmostEqual(busybox.duration - busybox.warmup, brisko.duration - brisko.warmup)

    def test_fast_clients_are_one_a_generator_cpu_on_a_small_generator(self):
        # (the generator's CPUs from the calibration, fast clients): 0 is
        # no calibration.
        for cpus, fast in ((0, 16), (1, 1), (2, 2), (7, 7), (8, 16), (10, 16)):
            config = helpers.config(generator_cpus=cpus)
            self.assertEqual(mixed_senders.visit(config, 0, RowDecl("brisko")).conns, fast, cpus)
            self.assertEqual(mixed_senders.visit(config, 1, RowDecl("brisko")).conns, fast + 1, cpus)
            self.assertEqual(sizes.visit(config, 256, RowDecl("brisko")).conns, fast, cpus)
            texts = [t.params.text for t in mixed_senders.targets(config, helpers.host())]
            self.assertTrue(any(x.startswith("brisko, %d fast clients " % fast) for x in texts), texts)

    def test_targets_take_each_model_against_itself_without_the_sender(self):
        def row(model, level, rate, p50_us, ratio=None):
            r = {"family": mixed_senders.NAME, "model": model, "kind": "model", "level": level,
                 "concurrency": 16 + level, "rate": rate, "p50_us": p50_us, "errors_total": 0, "flag": "",
                 "flag_why": "", "reference": model}
            if ratio:
                r.update(ratio=ratio[0], ratio_lo=ratio[1], ratio_hi=ratio[2], ratio_to=model)
            return r
        rows = [row("briskothread", 0, 20000.0, 700.0), row("briskothread", 1, 19000.0, 720.0, (0.95, 0.92, 0.97)),
                row("briskofork", 0, 8000.0, 1900.0), row("briskofork", 1, 6000.0, 2500.0, (0.75, 0.7, 0.8)),
                row("brisko", 0, 20000.0, 600.0), row("brisko", 1, 16.0, 0.995e6)]
        visits = [dict(rows[5], round=r, p50_us=p) for r, p in enumerate((0.99e6, 1.0e6))]
        mixed_senders.derive(rows, helpers.config(), helpers.host())
        self.assertEqual(rows[5]["bound"], 16.0)
        self.assertIsNone(rows[3]["bound"])
        got = judged(mixed_senders.targets, rows, visits)
        self.assertEqual(got["briskothread, 16 fast clients beside a 1 s sender ≥ 0.9 × its rate without it"].verdict.text,
                         "met")
        self.assertEqual(got["briskofork, 16 fast clients beside a 1 s sender ≥ 0.9 × its rate without it"].verdict.text,
                         "not met")
        wait = got["brisko, 16 fast clients beside a 1 s sender: their p50 ≥ 0.8 × its 1 s"]
        self.assertEqual((wait.verdict.text, wait.figure_text, wait.reference_text),
                         ("met", "995.00 ms", "the sender's 1 s"))
        self.assertAlmostEqual(wait.ratio_lo, 0.99)


class Sizes(unittest.TestCase):
    def test_megabytes_a_second_and_cpu_per_megabyte(self):
        rows = [{"family": sizes.NAME, "model": "brisko", "level": 1024, "rate": 2000.0, "cpu_us": 500.0},
                {"family": sizes.NAME, "model": "brisko", "level": 16, "rate": 10000.0, "cpu_us": None}]
        sizes.derive(rows, helpers.config(), helpers.host())
        mb = 1024 * 1024 / 1e6
        self.assertAlmostEqual(rows[0]["mb_per_s"], 2000 * mb)
        self.assertAlmostEqual(rows[0]["cpu_us_per_mb"], 500 / mb)
        self.assertIsNone(rows[1]["cpu_us_per_mb"])
        shape = sizes.visit(helpers.config(), 256, RowDecl("brisko"))
        self.assertEqual(shape.extra, ("--path", "/size-256k.html", "--body-file", "{site}/size-256k.html"))


if __name__ == "__main__":
    unittest.main()
