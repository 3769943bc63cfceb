"""The command line refuses nonsense before anything starts: each bad
option ends the program with status 2 and an error that names the option
and what it allows, and no host is made; every option says what it does."""

import contextlib
import io
import sys
import unittest
from unittest import mock

from flipbench import app, cli


def main_with(argv):
    """(exit status, standard error) of cli.main with argv; making a host
    (the first step that starts anything) fails the test."""
    err = io.StringIO()
    with mock.patch.object(sys, "argv", ["compare"] + argv), contextlib.redirect_stderr(err), \
            mock.patch.object(app, "make_host", side_effect=AssertionError("a host was made")):
        try:
            status = cli.main()
        except SystemExit as e:
            status = e.code
    return status, err.getvalue()


class BadOptions(unittest.TestCase):
    def test_each_is_refused_with_status_2_naming_the_option_and_what_it_allows(self):
        cases = [
            # argv, what the error line must hold
            (["--models", "flipiter", "--families", "web"], ["--models flipiter", "web", "toggle"]),
            (["--models", "nosuch"], ["--models nosuch", "unknown model", "brisko"]),
            (["--models", "brisko", "--families", "web,toggle"], ["--families toggle", "holds none", "flipiter"]),
            (["--models", ""], ["--models", "model names"]),
            (["--families", ""], ["--families", "family names"]),
            (["--families", "nosuch"], ["--families nosuch", "unknown family", "web"]),
            (["--rounds", "0"], ["--rounds 0", "1 or more"]),
            (["--rounds", "-3"], ["--rounds -3", "1 or more"]),
            (["--repeats", "-1"], ["--repeats -1", "0 or more"]),
            (["--duration", "-1"], ["--duration -1", "above 0"]),
            (["--duration", "0"], ["--duration 0", "above 0"]),
            (["--duration", "nan"], ["--duration nan", "above 0"]),
            (["--warmup", "-0.5"], ["--warmup -0.5", "0 or more"]),
            (["--warmup", "2", "--duration", "1"], ["--warmup 2", "--duration 1"]),
            (["--timeout", "0"], ["--timeout 0", "above 0"]),
            (["--size", "0"], ["--size 0", "1 or more"]),
            (["--msgs", "-2"], ["--msgs -2", "1 or more"]),
            (["--file-size", "0"], ["--file-size 0", "1 or more"]),
            (["--slo", "0"], ["--slo 0", "above 0"]),
            (["--capacity-budget", "-5"], ["--capacity-budget -5", "above 0"]),
            (["--tallyfan-repeats", "0"], ["--tallyfan-repeats 0", "1 or more"]),
            (["--tallyfan-log", "0"], ["--tallyfan-log 0", "1 to 40"]),
            (["--tallyfan-log", "64"], ["--tallyfan-log 64", "1 to 40"]),
            (["--levels", ""], ["--levels", "positive whole numbers"]),
            (["--levels", "1,0,64"], ["--levels", "positive whole numbers"]),
            (["--levels", "1,x"], ["--levels", "numbers separated by commas"]),
            (["--tallyfan-threads", "0"], ["--tallyfan-threads", "positive whole numbers"]),
        ]
        for argv, wanted in cases:
            status, err = main_with(argv)
            self.assertEqual(status, 2, "%s: status %r, stderr %r" % (argv, status, err))
            last = err.strip().splitlines()[-1]
            for w in wanted:
                self.assertIn(w, last, "%s: %r" % (argv, last))


class GoodOptions(unittest.TestCase):
    def test_the_least_allowed_values_are_taken_as_given_not_as_defaults(self):
        c = cli.parse(["--rounds", "1", "--repeats", "0", "--warmup", "0", "--duration", "0.5"])
        self.assertEqual((c.rounds, c.repeats, c.warmup, c.duration), (1, 0, 0.0, 0.5))

    def test_the_default_visit_counts_as_much_after_a_shorter_warm_up(self):
        # 0.24 s counted by default, after 0.03 s; a duration given, or
        # --full's, keeps a fifth of it as warm-up.
        c = cli.parse([])
        self.assertAlmostEqual(c.duration - c.warmup, 0.24)
        self.assertEqual(c.warmup, cli.DEFAULT_WARMUP)
        for argv, warmup in ((["--duration", "1"], 0.2), (["--full"], 1.0), (["--warmup", "0.1"], 0.1)):
            self.assertAlmostEqual(cli.parse(argv).warmup, warmup, msg=argv)

    def test_models_keep_the_families_that_hold_them(self):
        c = cli.parse(["--models", "brisko"])
        self.assertNotIn("toggle", c.families)
        self.assertNotIn("tallyfan", c.families)
        self.assertIn("web", c.families)
        self.assertIn("slow-readers", c.families)
        c = cli.parse(["--models", "brisko", "--capacity"])
        self.assertIn("web-capacity", c.families)
        self.assertNotIn("toggle-capacity", c.families)

    def test_check_only_checks(self):
        for argv, status in ((["--check"], 0), (["--check", "--rounds", "0"], 2)):
            with contextlib.redirect_stderr(io.StringIO()), self.assertRaises(SystemExit) as e:
                cli.parse(argv)
            self.assertEqual(e.exception.code, status, argv)

    def test_every_option_has_help_text(self):
        for action in cli.parser("/root").__dict__["_actions"]:
            self.assertTrue(action.help and action.help.strip(), action.option_strings)


if __name__ == "__main__":
    unittest.main()
