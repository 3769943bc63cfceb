#!/usr/bin/env python3
"""Runs the concurrency models side by side under the same load.

For each model the built server is started on a free loopback port with its
log going to a file, the load generator drives it at each concurrency level
(every answer verified), the server's processes are sampled from /proc while
it runs, and the server is stopped with Ctrl+C (SIGINT to its process group,
as the terminal sends it) and checked to have ended as it should. Reference
rows stand beside the models in the same run: the tool's own echo floor for
the toggle servers, nginx and busybox httpd for the web servers.

Prints one table per family, writes every figure to a CSV file and draws
charts with gnuplot (SVG and PNG). Leaves no server running, also when it is
interrupted. Python 3 standard library only; the code is the flipbench
package beside this file (its __init__ says which module does what).
"""

import os
import sys

# No byte-code caches beside the code: it may be installed read-only, and
# the source tree stays clean.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from flipbench.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
