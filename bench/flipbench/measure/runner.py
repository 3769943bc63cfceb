"""What the runners of the families that measure themselves share: their
servers started one after another."""

from ..env.servers import start_row, stop_row


def each_server(family, plans, host, results, progress, level, serve):
    """Starts the servers of plans one after another and calls serve(plan,
    server) while each one runs, one progress step a server. serve returns
    the rows it measured, which get the server's stop; a server that does
    not start is noted and skipped; a failed load generator run is noted.
    Returns every row."""
    out = []
    for plan in plans:
        progress(family, plan.model, level)
        server = start_row(plan, host.placement, host.log_dir, results)
        if server is None:
            continue
        rows = []
        try:
            rows = serve(plan, server)
        except RuntimeError as e:
            results.note(family, "%s: %s" % (plan.model, e))
            results.bad += 1
        finally:
            stop_row(plan, server, results)
        for r in rows:
            r["stop"] = results.stops.get((family, plan.model), "")
        out += rows
    return out
