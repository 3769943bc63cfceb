"""The order of the visits: every row once a round at each level, in a new
order each round, and repeats of the rows flagged in too many rounds."""

from ..base.rules import needed


def interleave(groups, levels, rounds, visit, rng, alive=lambda row: True, clean=None, ref_of=None,
               extra=0, may_repeat=lambda again: False, each_round=None, passes=lambda rows, level: 1):
    """Visits the rows of every group (a family) once per round at each
    level. A round takes the groups one after another and, within a group,
    its levels one after another, each in a new shuffled order of the rows:
    rows compared within a round are measured close together, and a row's
    rounds are spread over the whole run, so that a slow stretch of the
    machine falls on one of its rounds, not on all of them, and on
    different rows each time. A group visited more than once a round at a
    level (passes(rows, level)) makes its further passes halfway through
    the round, before the middle group, as rounds of their own: pass k of
    round r is round k * rounds + r. visit(row, level, round) returns the
    visit's result. After the rounds, rows with fewer clean visits
    (clean(result)) at a level than half their rounds, or with fewer
    rounds in which they and their reference (ref_of) were both clean,
    are visited again in up to extra more rounds, each with the rows
    measured against them or that they are measured against, while
    may_repeat(those rows) allows. each_round(round), when given, runs at
    the start of every round. Returns [(row, level, round, result)]."""
    out = []

    def visit_all(rows, level, r):
        order = list(rows)
        rng.shuffle(order)
        for x in order:
            # A server that has ended is not visited again.
            if alive(x):
                out.append((x, level, r, visit(x, level, r)))
    for r in range(rounds):
        if each_round:
            each_round(r)
        for i, rows in enumerate(groups):
            if i == len(groups) // 2:
                for more in groups:
                    for level in levels:
                        for k in range(1, passes(more, level)):
                            visit_all(more, level, k * rounds + r)
            for level in levels:
                visit_all(rows, level, r)
    if not clean:
        return out

    def clean_rounds(x, level):
        return {r for y, lv, r, v in out if y is x and lv == level and clean(v)}

    def lacks(x, level, need):
        mine = clean_rounds(x, level)
        ref = ref_of(x) if ref_of else None
        return len(mine) < need or (ref is not None and alive(ref) and len(mine & clean_rounds(ref, level)) < need)
    for rows in groups:
        for level in levels:
            made = rounds * passes(rows, level)
            for r in range(made, made + extra):
                lacking = [x for x in rows if alive(x) and lacks(x, level, needed(made))]
                if not lacking:
                    break
                again = [x for x in rows if alive(x) and (
                    x in lacking or any(ref_of(y) is x for y in lacking) or ref_of(x) in lacking)]
                if not may_repeat(again):
                    break
                rng.shuffle(again)
                for x in again:
                    if alive(x):
                        out.append((x, level, r, visit(x, level, r)))
    return out
