"""Draws a chart as the MQL harness left it: candles and the objects a program created.

Usage: chart_png.py <chart.json> <out.png>

The JSON comes from the harness (see histogram_test.cc):
  {"title": str, "period_seconds": int, "digits": int,
   "bars": [[time, open, high, low, close], ...],            oldest first
   "objects": [{"name", "type", "times": [..], "prices": [..],
                "color": int 0x00BBGGRR, "text": str, "corner": int,
                "xdistance": int, "ydistance": int}, ...]}
Object types are MQL's names: OBJ_RECTANGLE, OBJ_TREND, OBJ_TEXT, OBJ_LABEL.
"""

import json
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


def main(source, target):
    with open(source, encoding="utf-8") as f:
        chart = json.load(f)
    period = chart["period_seconds"]
    bars = chart["bars"]
    last = bars[-1][0]

    def x(time):
        # Bars are evenly spaced, also to the right of the last bar, as on a terminal's chart.
        return (time - last) / period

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
        elif kind == "OBJ_LABEL":
            ax.text(0.01, 0.02, obj.get("text", ""), color=colour, fontsize=8,
                    transform=ax.transAxes, zorder=4)

    ax.set_xlim(x(bars[0][0]) - 1, max(xmax, 0) + 2)
    ax.yaxis.tick_right()
    ax.yaxis.set_major_formatter(
        matplotlib.ticker.FormatStrFormatter(f"%.{chart.get('digits', 5)}f"))
    ax.set_xticks([])
    ax.set_title(chart.get("title", ""), color=FOREGROUND, fontsize=9)
    fig.tight_layout()
    fig.savefig(target, facecolor=BACKGROUND)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
