"""The serving pictures from the records of bench/capacity.py, drawn for a
page about 880 px wide:

- docs/serving.png: the 99th percentile of the latency against the number of
  live streams, one panel per model (tiny, real size), engine threads on and
  off, with the 600 ms line, the limit, the capacity and the advised
  admission point (ADMIT of the limit);
- docs/serving-processes.png: past one model, the throughput and the
  real-time capacity against the number of processes, one panel each (the
  second with the advised admission too).

    python bench/picture.py RECORDS.jsonl [OUT.png]

OUT.png names the first; the second is written beside it with "-processes"
before the suffix. Needs matplotlib (requirements-bench.txt, which
scripts/bench installs)."""
import json
import os
import sys

MODES = (("on", "engine threads on", "tab:blue"), ("off", "engine threads off", "tab:orange"))
# Streams to admit per model, as a fraction of its limit: below every capacity
# with engine threads on that the runs measured on the real-size model.
ADMIT = 0.7
WIDTH_IN, DPI = 8.0, 110  # 880 px
FONT = {"font.size": 10, "axes.titlesize": 11, "axes.labelsize": 10, "legend.fontsize": 9,
        "xtick.labelsize": 9, "ytick.labelsize": 9}


def processes_path(path):
    root, ext = os.path.splitext(path)
    return root + "-processes" + (ext or ".png")


def latency_panel(ax, records, model):
    from matplotlib import ticker

    probes = [r for r in records if r["kind"] == "probe" and r["label"] == model
              and r.get("p99") is not None]
    summaries = {r["mode"]: r for r in records if r["kind"] == "summary" and r["model"] == model}
    for mode, name, colour in MODES:
        mine = sorted((r for r in probes if r["mode"] == mode), key=lambda r: r["n"])
        if not mine:
            continue
        ax.plot([r["n"] for r in mine], [r["p99"] * 1e3 for r in mine], color=colour, lw=1,
                alpha=0.5)
        for passed, marker in ((True, "o"), (False, "x")):
            pts = [r for r in mine if r["passed"] == passed]
            ax.scatter([r["n"] for r in pts], [r["p99"] * 1e3 for r in pts], color=colour,
                       marker=marker, s=36, zorder=3,
                       label=name + (": passed" if passed else ": failed"))
        s = summaries.get(mode)
        if s and s["capacity"] and s["p99"] is not None:
            # A ring round the capacity's probe, named in the legend: no text
            # on the plot to run into the data.
            ax.scatter([s["capacity"]], [s["p99"] * 1e3], s=220, facecolors="none",
                       edgecolors=colour, linewidths=1.6, zorder=4,
                       label="%s: capacity %d (p99 %.0f ms)" % (name, s["capacity"],
                                                                  s["p99"] * 1e3))
    ax.axhline(600, color="red", lw=1, ls="--", label="600 ms: a chunk's period")
    title = model
    on = summaries.get("on")
    if on:
        seen = [x for r in summaries.values()
                for x in r["limits"] + [r["limit_before"], r["limit_after"]]]
        ax.axvspan(min(seen), max(seen), color="grey", alpha=0.12,
                   label="limit during the run: %.1f..%.1f" % (min(seen), max(seen)))
        ax.axvline(on["limit"], color="grey", lw=1, ls=":",
                   label="limit next to the capacity: %.1f" % on["limit"])
        admit = ADMIT * on["limit"]
        ax.axvline(admit, color="tab:green", lw=2,
                   label="advised admission, %.1f of the limit: %.0f streams" % (ADMIT, admit))
        title = "%s model (a chunk takes %.0f..%.0f ms on one thread)" % (
            model.replace("-", " "), 600 / max(seen), 600 / min(seen))
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
    ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: "%g" % v))
    ax.yaxis.set_minor_formatter(ticker.NullFormatter())
    ax.set_xlim(left=0)
    ax.set_xlabel("live streams on one shared model (N)")
    ax.set_ylabel("p99 latency, ms")
    ax.set_title(title)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(0.0, -0.16), ncol=2, frameon=False,
              borderaxespad=0)


def throughput_panel(ax, rows):
    ps = [r["processes"] for r in rows]
    ax.plot(ps, [r["ratio"] for r in rows], "o-", color="tab:blue", label="measured")
    ax.plot(ps, ps, ":", color="grey", label="P times one")
    ax.set_xticks(ps)
    ax.set_ylim(bottom=0)
    ax.set_xlabel("processes (P)")
    ax.set_ylabel("throughput / one process")
    ax.set_title("throughput")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")


def capacity_panel(ax, caps):
    c = {int(k): v for k, v in caps["capacity"].items()}
    lim = {int(k): v for k, v in caps["limit"].items()}
    ps = sorted(c)
    ax.plot(ps, [c[p] for p in ps], "s-", color="tab:blue", label="capacity")
    ax.plot(ps, [lim[p] for p in ps], "^:", color="grey", label="P x one model's limit")
    ax.plot(ps, [ADMIT * lim[p] for p in ps], "-", color="tab:green", lw=2,
            label="advised admission, %.1f of it" % ADMIT)
    ax.set_xticks(ps)
    ax.set_ylim(bottom=0, top=1.25 * max(max(c.values()), max(lim.values())))
    ax.set_xlabel("processes (P)")
    ax.set_ylabel("live streams")
    ax.set_title("real-time capacity")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left")


def write(records, path):
    """Draws both pictures; returns the paths written."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    machine = next((r for r in records if r["kind"] == "machine"), {})
    where = "%s, %s CPUs shared with other work" % (machine.get("date", "?"),
                                                    machine.get("cpus", "?"))
    written = []
    with plt.rc_context(FONT):
        models = [m for m in ("tiny", "real-size")
                  if any(r["kind"] == "probe" and r["label"] == m for r in records)]
        if models:
            fig, axes = plt.subplots(len(models), 1, figsize=(WIDTH_IN, 5.0 * len(models) + 0.7),
                                     squeeze=False)
            for ax, model in zip(axes[:, 0], models):
                latency_panel(ax, records, model)
            fig.suptitle("Live 600 ms streams on one shared streaming model\n" + where)
            fig.tight_layout()
            fig.savefig(path, dpi=DPI)
            plt.close(fig)
            written.append(path)
        rows = sorted((r for r in records if r["kind"] == "processes"),
                      key=lambda r: r["processes"])
        caps = next((r for r in records if r["kind"] == "processes_capacity"), None)
        if rows:
            fig, axes = plt.subplots(1, 2 if caps else 1, figsize=(WIDTH_IN, 3.8), squeeze=False)
            throughput_panel(axes[0][0], rows)
            if caps:
                capacity_panel(axes[0][1], caps)
            fig.suptitle("P processes, each its own real-size model, engine threads on\n" + where)
            fig.tight_layout()
            fig.savefig(processes_path(path), dpi=DPI)
            plt.close(fig)
            written.append(processes_path(path))
    return written


def main():
    with open(sys.argv[1]) as f:
        records = [json.loads(line) for line in f if line.startswith("{")]
    for path in write(records, sys.argv[2] if len(sys.argv) > 2 else "docs/serving.png"):
        print(path)


if __name__ == "__main__":
    main()
