"""The per-visit probes a row may declare: figures of each visit that the
server's side gives, beside the visit's own."""

from . import cgi, setprobe

# A probe's name -> hooks(config, host, plan) -> (before_visit, after_visit).
PROBES = {"cgi-program": cgi.hooks, "file-set": setprobe.hooks}


def attach(config, host, plans):
    """Gives each plan that declares a probe its hooks."""
    for plan in plans:
        if plan.probe:
            plan.before_visit, plan.after_visit = PROBES[plan.probe](config, host, plan)
