"""The registry of families. A family is a set of rows measured under one
load: its servers and reference rows, the load it drives, its targets, its
table and its charts, all declared in its module (see base/records.py,
Family).

To add a family, write a module in this folder that defines FAMILIES, a list
of Family records, and add the module to MODULES below. The run, the tables,
CSV rows, charts, the progress line and the targets table take it from
there. A family module imports nothing but base/ and other families."""

from . import capacity, cgi, distant, files, mixed_senders, sizes, slow_readers, tallyfan, toggle, web

MODULES = [toggle, web, cgi, tallyfan, slow_readers, mixed_senders, sizes, files, distant, capacity]

FAMILIES = [f for m in MODULES for f in m.FAMILIES]
BY_NAME = {f.name: f for f in FAMILIES}
