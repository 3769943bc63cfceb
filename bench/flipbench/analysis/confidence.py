"""How sure a median over the rounds is: a distribution-free confidence
interval of the median from the order statistics of the rounds' values.

The k-th lowest and the k-th highest of n values bracket the median of
what they were drawn from unless k or more of them fall on one side of it,
so the interval [x(k), x(n+1-k)] covers it with probability 1 - 2 P(B < k),
B binomial with n and 1/2, whatever the values' distribution. k is the
largest that keeps that at LEVEL or above: with 8 rounds or fewer that is
the lowest and highest value (and with 5 or fewer less than LEVEL is
reached); with 20 the 6th lowest to the 6th highest. More rounds narrow the
interval, where the range of the values only widens with them."""

from math import comb

from ..base.rules import median

# The confidence every interval of the comparison is made for.
LEVEL = 0.95


def cover(n, k):
    """The probability that the k-th lowest and the k-th highest of n
    values bracket their median."""
    if n < 1 or k < 1 or 2 * k > n + 1:
        return 0.0
    below = sum(comb(n, i) for i in range(k)) / 2 ** n
    return 1.0 - 2.0 * below


def order_k(n, level=LEVEL):
    """The k of the interval of n values: the largest whose cover is at
    least level, or 1 (the whole range) when even that falls short."""
    k = 1
    while cover(n, k + 1) >= level:
        k += 1
    return k


def interval(values, level=LEVEL):
    """(median, lowest, highest, cover) of values: the median and its
    interval, the k-th lowest to the k-th highest (order_k), with the
    cover it reaches; None for no values."""
    v = sorted(values)
    if not v:
        return None
    k = order_k(len(v), level)
    return median(v), v[k - 1], v[len(v) - k], cover(len(v), k)


def level_text(level=LEVEL):
    """The interval in words, said once where its figures are shown."""
    def at(n):
        k = order_k(n, level)
        return "the %s lowest to the %s highest of %d" % (ordinal(k), ordinal(k), n)
    whole = max(n for n in range(1, 40) if order_k(n, level) == 1)
    return ("%.0f %% confidence interval of the median over the rounds, from their order statistics (the lowest to "
            "the highest of up to %d rounds, %s, %s)" % (100 * level, whole, at(12), at(20)))


def ordinal(k):
    return "%d%s" % (k, {1: "st", 2: "nd", 3: "rd"}.get(k % 10 if k % 100 not in (11, 12, 13) else 0, "th"))
