"""The limits of the models' own primitives over modelcost's runs."""

from ..base.rules import clean_or_all, median

# modelcost's figures and how the tables name them.
LIMIT_ROWS = [("fork_us", "fork() in the parent"), ("fork_exit_wait_us", "fork + exit + wait"),
              ("thread_create_join_us", "thread create + join")]


def combine_limits(runs, rounds):
    """The limits over modelcost's runs: per primitive the median of the
    runs' means and of their medians, and each round's mean (by_round), by
    the clean-rounds rule."""
    use, flag, why = clean_or_all(runs, rounds)
    out = {"rounds": sum(x["rounds"] for x in use), "runs": len(use), "vm_rss_kib": use[0]["vm_rss_kib"],
           "memory_areas": use[0]["memory_areas"], "flag": flag, "flag_why": why}
    for key, _ in LIMIT_ROWS:
        out[key] = {"mean": median([x[key]["mean"] for x in use]), "median": median([x[key]["median"] for x in use]),
                    "by_round": {x["round"]: x[key]["mean"] for x in use if x["round"] is not None}}
    return out
