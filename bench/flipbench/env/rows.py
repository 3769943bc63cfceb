"""A family's declared rows made ready to start: the program's path or the
peer's command line and configuration, the placeholders filled in, and the
programs that are not built noted as missing."""

import os
from dataclasses import replace

from ..base.records import RowPlan
from . import peers


def filler(host, model):
    """The placeholders of a row's arguments and their values ({port} is
    filled in when the server starts)."""
    return {"{site}": host.site.root, "{page}": host.site.page_path, "{cgi_response}": host.site.cgi_response or "",
            "{log_dir}": host.log_dir, "{model}": model}


def fill(text, values):
    for key, value in values.items():
        if key in text:
            text = text.replace(key, value)
    return text


def plans(family, decls, config, host, results):
    """The RowPlans of a family's declared rows. A row whose program is not
    built is left out and, unless the family borrows its rows, noted as
    missing; a peer row's configuration is recorded in results once it is
    written."""
    out = []
    levels = family.levels_of(config)

    def record(path):
        if path not in results.configs:
            results.configs.append(path)
    for d in decls:
        values = filler(host, d.model)
        if d.peer is not None:
            argv, prepare = peers.server(d.peer, host.peers, host.out, host.site.root, record)
        else:
            if not host.built(d.program):
                if not family.borrowed:
                    results.lack(family.name, d.program, "not built")
                continue
            argv, prepare = [os.path.join(config.bin, d.program)] + [fill(a, values) for a in d.args], None
        at = {}
        for level in levels if family.visit else ():
            spec = family.visit(config, level, d)
            at[level] = replace(spec, extra=tuple(fill(a, values) for a in spec.extra))
        out.append(RowPlan(family.name, d.model, d.ref, argv, d.stop_as, [fill(a, values) for a in d.load], d.kind,
                           cwd=host.site.root if d.cwd == "site" else host.out, prepare=prepare,
                           env={k: fill(v, values) for k, v in d.env} or None,
                           passes={level: 2 for level in family.twice_at}, probe=d.probe, levels=levels, at=at,
                           rounds=family.rounds_of(config), sample=d.sample, ref_level=d.ref_level))
    return out
