"""How figures are written: rates, times and sizes for people, numbers for CSV."""

import argparse


def human_rate(v):
    if v >= 1e6:
        return "%.2fM" % (v / 1e6)
    if v >= 1e4:
        return "%.1fk" % (v / 1e3)
    return "%.0f" % v


def human_us(v):
    if v >= 1e6:
        return "%.2f s" % (v / 1e6)
    if v >= 1e3:
        return "%.2f ms" % (v / 1e3)
    return "%.0f µs" % v


def human_kib(v):
    if v >= 1024 * 1024:
        return "%.1f GiB" % (v / 1024 / 1024)
    if v >= 1024:
        return "%.1f MiB" % (v / 1024)
    return "%d KiB" % v


def fmt_csv(v):
    """A figure as a CSV cell: a float to six digits, a missing one empty."""
    if v is None:
        return ""
    if isinstance(v, float):
        return "%.6g" % v
    return v


def int_list(text):
    try:
        values = [int(x) for x in text.split(",") if x.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError("expected numbers separated by commas: %r" % text)
    if not values or min(values) < 1:
        raise argparse.ArgumentTypeError("expected positive numbers: %r" % text)
    return values


def name_list(text):
    return [x.strip() for x in text.split(",") if x.strip()]


def cpu_list(cpus):
    cpus = sorted(cpus)
    parts = []
    i = 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        parts.append(str(cpus[i]) if i == j else "%d-%d" % (cpus[i], cpus[j]))
        i = j + 1
    return ",".join(parts)


def parse_cpu_list(text):
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            a, b = part.split("-", 1)
            cpus.update(range(int(a), int(b) + 1))
        else:
            cpus.add(int(part))
    return cpus
