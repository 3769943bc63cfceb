"""The order of the visits: every row once a round at each level, in a new
order each round, and repeats of the rows flagged in too many rounds."""

from ..base.rules import needed


def interleave(groups, levels, rounds, visit, rng, alive=lambda row: True, clean=None, ref_of=None,
               extra=0, may_repeat=lambda again: False, each_round=None, passes=lambda rows, level: 1,
               ref_level=lambda row, level: level):
    """Visits the rows of every group (a family) once per round at each
    level. levels and rounds are a group's levels and rounds, or functions
    of the group that give them. A round takes the groups one after another
    and, within a group, its levels one after another, each in a new
    shuffled order of the rows: rows compared within a round are measured
    close together, and a row's rounds are spread over the whole run, so
    that a slow stretch of the machine falls on one of its rounds, not on
    all of them, and on different rows each time. A group with fewer rounds
    than others takes part in the first ones. A group visited more than
    once a round at a level (passes(rows, level)) makes its further passes
    halfway through the round, before the middle group, as rounds of their
    own: pass k of round r is round k * rounds + r. visit(row, level, round)
    returns the visit's result. After the rounds, rows with fewer clean
    visits (clean(result)) at a level than half their rounds, or with fewer
    rounds in which they and their reference (ref_of, at ref_level(row,
    level)) were both clean, are visited again in up to extra more rounds,
    each with the rows measured against them or that they are measured
    against, while may_repeat(those rows) allows. each_round(round), when
    given, runs at the start of every round. Returns [(row, level, round,
    result)]."""
    out = []
    levels_of = levels if callable(levels) else (lambda rows: levels)
    rounds_of = rounds if callable(rounds) else (lambda rows: rounds)

    def visit_all(rows, level, r):
        order = list(rows)
        rng.shuffle(order)
        for x in order:
            # A server that has ended is not visited again.
            if alive(x):
                out.append((x, level, r, visit(x, level, r)))
    most = max((rounds_of(rows) for rows in groups), default=0)
    for r in range(most):
        if each_round:
            each_round(r)
        for i, rows in enumerate(groups):
            if i == len(groups) // 2:
                for more in groups:
                    n = rounds_of(more)
                    for level in levels_of(more) if r < n else ():
                        for k in range(1, passes(more, level)):
                            visit_all(more, level, k * n + r)
            for level in levels_of(rows) if r < rounds_of(rows) else ():
                visit_all(rows, level, r)
    if not clean:
        return out

    def clean_rounds(x, level):
        return {r for y, lv, r, v in out if y is x and lv == level and clean(v)}

    def reference(x, level):
        """x's reference row and its level, or None."""
        ref = ref_of(x) if ref_of else None
        if ref is None or (ref is x and ref_level(x, level) == level):
            return None
        return ref, ref_level(x, level)

    def refers(y, x, level):
        """Whether y at level is measured against x at that level."""
        ref = reference(y, level)
        return ref is not None and ref[0] is x and ref[1] == level

    def lacks(x, level, need):
        mine = clean_rounds(x, level)
        ref = reference(x, level)
        return len(mine) < need or (ref is not None and alive(ref[0]) and
                                    len(mine & clean_rounds(ref[0], ref[1])) < need)
    for rows in groups:
        n = rounds_of(rows)
        for level in levels_of(rows):
            made = n * passes(rows, level)
            for r in range(made, made + extra):
                lacking = [x for x in rows if alive(x) and lacks(x, level, needed(made))]
                if not lacking:
                    break
                again = [(x, level) for x in rows if alive(x) and (
                    any(y is x for y in lacking) or any(refers(y, x, level) for y in lacking) or
                    any(refers(x, y, level) for y in lacking))]
                # A reference measured at another level is visited there.
                for y in lacking:
                    ref = reference(y, level)
                    if ref is not None and ref[1] != level and alive(ref[0]) and \
                            not any(x is ref[0] and lv == ref[1] for x, lv in again):
                        again.append(ref)
                if not may_repeat([x for x, _ in again]):
                    break
                rng.shuffle(again)
                for x, lv in again:
                    if alive(x):
                        out.append((x, lv, r, visit(x, lv, r)))
    return out
