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


def builds_of(config, decl, decls):
    """The rows decl makes: (model, ref, its level, bin directory) for one
    build, or, for a program of builds side by side, one row a build, named
    MODEL@NAME, the first against the model's reference in its own build
    (or the peer), every later one against the first at the same level."""
    if not config.builds or decl.program is None:
        return [(decl.model, decl.ref, decl.ref_level, config.bin)]
    programs = {d.model for d in decls if d.program is not None}
    first = config.builds[0][0]
    out = []
    for i, (name, directory) in enumerate(config.builds):
        if i == 0:
            ref, level = ("%s@%s" % (decl.ref, first) if decl.ref in programs else decl.ref), decl.ref_level
        else:
            ref, level = "%s@%s" % (decl.model, first), None
        out.append(("%s@%s" % (decl.model, name), ref, level, directory))
    return out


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
        for model, ref, ref_level, directory in builds_of(config, d, decls):
            values = filler(host, model)
            if d.peer is not None:
                argv, prepare = peers.server(d.peer, host.peers, host.out, host.site.root, record)
            else:
                program = os.path.join(directory, d.program)
                if not os.path.exists(program):
                    if not family.borrowed:
                        results.lack(family.name, d.program + model[len(d.model):], "not built")
                    continue
                argv, prepare = [program] + [fill(a, values) for a in d.args], None
            at = {}
            for level in levels if family.visit else ():
                shape = family.visit(config, level, d)
                at[level] = replace(shape, extra=tuple(fill(a, values) for a in shape.extra))
            out.append(RowPlan(family.name, model, ref, argv, d.stop_as, [fill(a, values) for a in d.load], d.kind,
                               cwd=host.site.root if d.cwd == "site" else host.out, prepare=prepare,
                               env={k: fill(v, values) for k, v in d.env} or None,
                               passes={level: 2 for level in family.twice_at}, probe=d.probe, levels=levels, at=at,
                               rounds=family.rounds_of(config), sample=d.sample, ref_level=ref_level))
    return out
