"""Draws a chart as the MQL harness left it: candles and the objects a program created.

Usage: chart_png.py [--last N] <chart.json> <out.png>

--last N draws only the newest N bars (and the indicator's values for them).

The JSON comes from the harness (see histogram_test.cc):
  {"title": str, "period_seconds": int, "digits": int,
   "bars": [[time, open, high, low, close], ...],            oldest first
   "objects": [{"name", "type", "times": [..], "prices": [..],
                "color": int 0x00BBGGRR, "text": str, "corner": int,
                "xdistance": int, "ydistance": int, "xsize": int, "ysize": int,
                "bgcolor": int}, ...],
   "width_px": int, "height_px": int}                        the chart's size in pixels
Object types are MQL's names: OBJ_RECTANGLE, OBJ_TREND, OBJ_TEXT, OBJ_LABEL,
OBJ_RECTANGLE_LABEL. A label in the upper left corner and a rectangle label are placed by
their pixel distances on a chart of width_px x height_px (other labels at the lower left).
An object's "window" (0 when missing) is the main chart or the indicator's window. A separate-window
indicator adds
  "indicator": {"window": int, "name": str, "minimum": num|null, "maximum": num|null,
                "levels": [{"value", "color"}], "plots": [{"label", "color", "width",
                "values": [num|null, ...]}]}          values oldest first, one per bar
which is drawn in a panel below the price.
"""

import json
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.patches import Rectangle  # noqa: E402

BACKGROUND = "#000000"
FOREGROUND = "#c0c0c0"


def mql_color(value):
    """MQL colours are 0x00BBGGRR."""
    value = int(value) & 0xFFFFFF
    red, green, blue = value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF
    return f"#{red:02x}{green:02x}{blue:02x}"


def draw_indicator(ax, indicator, x_of_bar):
    """The indicator's window: its levels, lines (gaps where a value is null), range and name."""
    ax.set_facecolor(BACKGROUND)
    for side in ax.spines.values():
        side.set_color(FOREGROUND)
    ax.tick_params(colors=FOREGROUND, labelsize=8)
    for level in indicator.get("levels", []):
        ax.axhline(level["value"], color=mql_color(level.get("color", 0xC0C0C0)),
                   linestyle=(0, (2, 3)), linewidth=0.8, zorder=1)
    for plot in indicator.get("plots", []):
        values = [math.nan if v is None else v for v in plot["values"]]
        ax.plot(x_of_bar[-len(values):] if values else [], values,
                color=mql_color(plot.get("color", 0xC0C0C0)),
                linewidth=plot.get("width", 1), zorder=2, label=plot.get("label", ""))
    low, high = indicator.get("minimum"), indicator.get("maximum")
    if low is not None and high is not None:
        ax.set_ylim(low, high)
    ax.yaxis.tick_right()
    ax.text(0.01, 0.95, indicator.get("name", ""), color=FOREGROUND, fontsize=8,
            transform=ax.transAxes, va="top", zorder=4)
    if indicator.get("plots"):
        legend = ax.legend(loc="upper right", fontsize=7, facecolor=BACKGROUND,
                           edgecolor=FOREGROUND, labelcolor=FOREGROUND)
        legend.set_zorder(4)


def main(source, target, last_bars=None):
    with open(source, encoding="utf-8") as f:
        chart = json.load(f)
    period = chart["period_seconds"]
    bars = chart["bars"]
    indicator = chart.get("indicator")
    if last_bars:
        bars = bars[-last_bars:]
        for plot in (indicator or {}).get("plots", []):
            plot["values"] = plot["values"][-last_bars:]
    last = bars[-1][0]

    def x(time):
        # Bars are evenly spaced, also to the right of the last bar, as on a terminal's chart.
        return (time - last) / period

    sub = None
    if indicator is not None:
        fig, (ax, sub) = plt.subplots(2, 1, figsize=(10, 7), dpi=100, sharex=True,
                                      gridspec_kw={"height_ratios": [3, 1.5]})
    else:
        fig, ax = plt.subplots(figsize=(10, 6), dpi=100)
    fig.patch.set_facecolor(BACKGROUND)
    ax.set_facecolor(BACKGROUND)
    for side in ax.spines.values():
        side.set_color(FOREGROUND)
    ax.tick_params(colors=FOREGROUND, labelsize=8)

    for time, open_, high, low, close in bars:
        colour = "#00c000" if close >= open_ else "#c00000"
        ax.plot([x(time), x(time)], [low, high], color=colour, linewidth=0.8, zorder=3)
        ax.add_patch(Rectangle((x(time) - 0.3, min(open_, close)), 0.6,
                               max(abs(close - open_), 1e-9), color=colour, zorder=3))

    xmax = 0.0
    price_range = None  # kept when an object placed in pixels would stretch the price axis
    for obj in chart["objects"]:
        colour = mql_color(obj.get("color", 0xC0C0C0))
        times, prices = obj.get("times", []), obj.get("prices", [])
        kind = obj["type"]
        if kind == "OBJ_RECTANGLE":
            x1, x2 = sorted((x(times[0]), x(times[1])))
            y1, y2 = sorted((prices[0], prices[1]))
            ax.add_patch(Rectangle((x1, y1), x2 - x1, y2 - y1, color=colour, alpha=0.85,
                                   zorder=1, linewidth=0))
            xmax = max(xmax, x2)
        elif kind == "OBJ_TREND":
            ax.plot([x(times[0]), x(times[1])], prices[:2], color=colour, linewidth=2, zorder=2)
            xmax = max(xmax, x(times[1]))
        elif kind == "OBJ_TEXT":
            ax.text(x(times[0]), prices[0], obj.get("text", ""), color=colour, fontsize=7,
                    ha="center", va="bottom", zorder=4)
        elif kind in ("OBJ_LABEL", "OBJ_RECTANGLE_LABEL") and obj.get("corner", 0) == 0 \
                and not obj.get("window", 0) and chart.get("width_px"):
            width, height = chart["width_px"], chart["height_px"]
            price_range = price_range or ax.get_ylim()
            left = obj.get("xdistance", 0) / width
            top = 1.0 - obj.get("ydistance", 0) / height
            if kind == "OBJ_LABEL":
                ax.text(left, top, obj.get("text", ""), color=colour, fontsize=7, ha="left",
                        va="top", transform=ax.transAxes, zorder=6)
            else:
                w, h = obj.get("xsize", 0) / width, obj.get("ysize", 0) / height
                ax.add_patch(Rectangle((left, top - h), w, h, color=mql_color(obj.get("bgcolor", 0)),
                                       transform=ax.transAxes, zorder=5, linewidth=0))
        elif kind == "OBJ_LABEL":
            where = sub if obj.get("window", 0) and sub is not None else ax
            where.text(0.01, 0.02, obj.get("text", ""), color=colour, fontsize=8,
                       transform=where.transAxes, zorder=4)

    if price_range is not None:
        ax.set_ylim(*price_range)
    ax.set_xlim(x(bars[0][0]) - 1, max(xmax, 0) + 2)
    ax.yaxis.tick_right()
    ax.yaxis.set_major_formatter(
        matplotlib.ticker.FormatStrFormatter(f"%.{chart.get('digits', 5)}f"))
    ax.set_xticks([])
    ax.set_title(chart.get("title", ""), color=FOREGROUND, fontsize=9)
    if sub is not None:
        draw_indicator(sub, indicator, [x(bar[0]) for bar in bars])
        sub.set_xticks([])
    fig.tight_layout()
    fig.savefig(target, facecolor=BACKGROUND)


if __name__ == "__main__":
    args = sys.argv[1:]
    last_bars = None
    if len(args) == 4 and args[0] == "--last" and args[1].isdigit():
        last_bars = int(args[1])
        args = args[2:]
    if len(args) != 2:
        sys.exit(__doc__)
    main(args[0], args[1], last_bars)
