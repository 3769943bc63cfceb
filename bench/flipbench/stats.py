"""Statistics over the rows: each row's ratio to its reference row at the
same level."""


def ratios(run):
    by_key = {}
    for r in run.rows:
        if r["family"] != "tallyfan":
            by_key[(r["family"], r["model"], r["concurrency"])] = r
    for r in run.rows:
        if r["family"] == "tallyfan":
            continue
        ref = r.get("reference")
        base = by_key.get((r["family"], ref, r["concurrency"])) if ref else None
        if base and base["rate"] > 0:
            r["ratio"] = r["rate"] / base["rate"]
            r["ratio_to"] = ref
        else:
            r["ratio"] = ""
            r["ratio_to"] = ref or ""
