"""SVG charts for the report: a point per row and level with its range over
the rounds, reference rows as squares, flagged rows hollow."""

import html
import math

from ..base.units import human_rate, human_us

COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#e377c2", "#17becf", "#7f7f7f",
           "#bcbd22"]
WIDTH, HEIGHT = 680, 380
LEFT, RIGHT, TOP, BOTTOM = 70, 170, 30, 45


def esc(text):
    return html.escape(str(text), quote=True)


def nice_max(v):
    if v <= 0:
        return 1.0
    e = 10 ** math.floor(math.log10(v))
    for m in (1, 2, 2.5, 5, 10):
        if v <= m * e:
            return m * e
    return 10 * e


def chart(c):
    """An SVG chart: for each series (name, colour, marker, [(level, y, lo,
    hi, state)]) a point at each measured level with its error bar; no line
    joins levels, since nothing was measured between them. state is "" or
    "flagged" (hollow) or "errors" (a cross). colour is an index into
    COLOURS."""
    title, subtitle, series, levels, ylabel, log_y = c.title, c.subtitle, c.series, c.levels, c.ylabel, c.log_y
    w, h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM
    values = [p[k] for s in series for p in s[3] for k in (1, 3) if p[k] and p[k] > 0]
    if not values or not levels:
        return ""
    if log_y:
        y0 = 10 ** math.floor(math.log10(min(values)))
        y1 = 10 ** math.ceil(math.log10(max(values)))
        if y1 <= y0:
            y1 = y0 * 10

        def ypos(v):
            return TOP + h - h * (math.log10(max(v, y0)) - math.log10(y0)) / (math.log10(y1) - math.log10(y0))
        ticks = [10 ** e for e in range(int(round(math.log10(y0))), int(round(math.log10(y1))) + 1)]
    else:
        y0, y1 = 0.0, nice_max(max(values))

        def ypos(v):
            return TOP + h - h * v / y1
        ticks = [y1 * i / 5 for i in range(6)]
    lx = [math.log2(x) for x in levels]
    span = (max(lx) - min(lx)) or 1.0

    def xpos(level):
        if len(levels) == 1:
            return LEFT + w / 2
        return LEFT + 20 + (w - 40) * (math.log2(level) - min(lx)) / span
    out = ['<svg class="chart" xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" '
           'role="img" aria-label="%s">' % (WIDTH, HEIGHT, WIDTH, HEIGHT, esc(title))]
    out.append('<text x="%d" y="16" font-size="14" font-weight="bold">%s</text>' % (LEFT, esc(title)))
    out.append('<text x="%d" y="%d" font-size="11" fill="#555">%s</text>' % (LEFT, HEIGHT - 6, esc(subtitle)))
    out.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#999"/>' % (LEFT, TOP, w, h))
    for t in ticks:
        y = ypos(t)
        label = human_us(t) if log_y else human_rate(t)
        out.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#eee"/>' % (LEFT, LEFT + w, y, y))
        out.append('<text x="%d" y="%.1f" font-size="11" text-anchor="end">%s</text>' % (LEFT - 4, y + 4, esc(label)))
    for lv in levels:
        x = xpos(lv)
        out.append('<text x="%.1f" y="%d" font-size="11" text-anchor="middle">%d</text>' % (x, TOP + h + 14, lv))
    out.append('<text x="%d" y="%d" font-size="11" text-anchor="middle">concurrent clients (log scale)</text>' % (
        LEFT + w / 2, TOP + h + 30))
    out.append('<text x="14" y="%d" font-size="11" transform="rotate(-90 14 %d)" text-anchor="middle">%s</text>' % (
        TOP + h / 2, TOP + h / 2, esc(ylabel + (" (log scale)" if log_y else ""))))
    n = len(series)
    for i, (name, index, marker, points) in enumerate(series):
        colour = COLOURS[index % len(COLOURS)]
        # Series sit side by side at a level so that their bars do not hide
        # each other.
        dx = (i - (n - 1) / 2) * min(6, 60 / max(n, 1))
        for level, y, lo, hi, state in points:
            if not y or y <= 0:
                continue
            x = xpos(level) + dx
            if lo and hi and hi > lo:
                out.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="%s"/>' % (
                    x, x, ypos(hi), ypos(max(lo, y0) if log_y else lo), colour))
            fill = "white" if state else colour
            tip = "%s at %d: %s%s" % (name, level, human_us(y) if log_y else human_rate(y),
                                      " (%s)" % state if state else "")
            if state == "errors":
                out.append('<path class="point" d="M%.1f %.1fl8 8m0 -8l-8 8" stroke="#b00" stroke-width="2">'
                           '<title>%s</title></path>' % (x - 4, ypos(y) - 4, esc(tip)))
            elif marker == "square":
                out.append('<rect class="point" x="%.1f" y="%.1f" width="8" height="8" fill="%s" stroke="%s">'
                           '<title>%s</title></rect>' % (x - 4, ypos(y) - 4, fill, colour, esc(tip)))
            else:
                out.append('<circle class="point" cx="%.1f" cy="%.1f" r="4" fill="%s" stroke="%s">'
                           '<title>%s</title></circle>' % (x, ypos(y), fill, colour, esc(tip)))
        ly = TOP + 10 + 16 * i
        lxp = LEFT + w + 14
        if marker == "square":
            out.append('<rect x="%d" y="%d" width="8" height="8" fill="%s"/>' % (lxp - 4, ly - 4, colour))
        else:
            out.append('<circle cx="%d" cy="%d" r="4" fill="%s"/>' % (lxp, ly, colour))
        out.append('<text x="%d" y="%d" font-size="11">%s</text>' % (lxp + 10, ly + 4, esc(name)))
    ly = TOP + 10 + 16 * n + 8
    out.append('<circle cx="%d" cy="%d" r="4" fill="white" stroke="#555"/>' % (LEFT + w + 14, ly))
    out.append('<text x="%d" y="%d" font-size="11">flagged</text>' % (LEFT + w + 24, ly + 4))
    out.append('<path d="M%d %dl8 8m0 -8l-8 8" stroke="#b00" stroke-width="2"/>' % (LEFT + w + 10, ly + 12))
    out.append('<text x="%d" y="%d" font-size="11">errors</text>' % (LEFT + w + 24, ly + 20))
    out.append("</svg>")
    return "\n".join(out)
