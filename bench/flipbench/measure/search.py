"""Capacity at a latency goal: the highest offered rate at which a server
keeps its p99 within the goal and answers nearly every request, found by
doubling the rate until the goal is missed and then bisecting between the
last rate that met it and the first that did not, within a time budget.

The search knows nothing of servers: it calls measure(rate), which offers
that rate (open loop) and returns the figures of the run."""

import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional


@dataclass
class Goal:
    p99_us: float = 10000.0     # the latency goal
    answered: float = 0.999     # the least share of due requests answered right

    def met(self, figures):
        return figures["answered_share"] >= self.answered and figures["p99_us"] <= self.p99_us


@dataclass
class Point:
    rate: float
    figures: dict
    met: bool


@dataclass
class Capacity:
    rate: Optional[float]       # the last offered rate that met the goal; None if none did
    points: List[Point] = field(default_factory=list)   # every rate tried, in order
    stopped: str = ""           # why the search ended


def search(measure: Callable[[float], dict], start: float, goal: Goal, budget: float, precision: float = 0.05,
           lowest: float = 1.0, clock: Callable[[], float] = time.monotonic) -> Capacity:
    """Searches from start (requests per second). A step begins only when
    the budget (seconds) still holds it, judged by the longest step so far,
    so the search ends within its budget unless one step alone is longer.
    Bisects until the rates met and missed are within precision of each
    other. Below start it halves the rate, down to lowest."""
    t0 = clock()
    result = Capacity(None)
    good, bad = None, None
    longest = 0.0
    rate = start
    while True:
        if good is not None and bad is not None and bad - good <= precision * good:
            result.stopped = "bracketed within %.0f %%" % (precision * 100)
            break
        if rate < lowest:
            result.stopped = "no rate down to %g/s met the goal" % lowest
            break
        if clock() - t0 + longest > budget:
            result.stopped = "time budget of %g s spent" % budget
            break
        s0 = clock()
        figures = measure(rate)
        longest = max(longest, clock() - s0)
        met = goal.met(figures)
        result.points.append(Point(rate, figures, met))
        if met:
            good = rate
            result.rate = rate
        else:
            bad = rate
        if bad is None:
            rate = rate * 2
        elif good is None:
            rate = rate / 2
        else:
            rate = (good + bad) / 2
    return result
