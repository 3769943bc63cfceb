"""The CGI program's own CPU time, as the program reports it to its log."""

import os
import tempfile
import unittest

from flipbench.measure import cgi
from flipbench.tests import helpers


class ProgramLog(unittest.TestCase):
    def test_a_visit_takes_the_runs_reported_during_it_and_the_exit_timed_alone_per_answer(self):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "cgi.cpu")
            with open(log, "w") as f:
                f.write("900\n")
            before, after = cgi.program_log(helpers.host().placement, "unused", log)
            start = os.path.getsize(log)
            # Runs that end during the visit; the last line is still being
            # written and is left out.
            with open(log, "a") as f:
                f.write("400\n600\n12")
            self.assertEqual(cgi.program_runs(log, start), [400, 600])
            got = after((start, 70.0), {"requests_all": 2})
            self.assertEqual((got["program_us"], got["program_exit_us"], got["program_runs"]), (570.0, 70.0, 2))
            # The client of one run had gone by its answer: the server's
            # CPU per answer carries both runs, and so does the program's.
            self.assertEqual(after((start, 70.0), {"requests_all": 1})["program_us"], 1140.0)
            self.assertEqual(after((os.path.getsize(log), 70.0), {"requests_all": 2}), {}, "no run ended: no figure")
            self.assertEqual(after((start, None), {"requests_all": 2}), {}, "no exit figure: no figure")
            self.assertEqual(after((start, 70.0), {"requests_all": 0}), {}, "no answer: no figure")


if __name__ == "__main__":
    unittest.main()
