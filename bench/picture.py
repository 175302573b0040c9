"""docs/serving.png from the records of bench/capacity.py: the 99th percentile
of the latency against the number of live streams on each model, engine
threads on and off, with the limit and the 600 ms line; and throughput and
capacity against the number of processes.

    python bench/picture.py RECORDS.jsonl [OUT.png]

Needs matplotlib (requirements-bench.txt, which scripts/bench installs)."""
import json
import sys

MODES = (("on", "engine threads on", "tab:blue"), ("off", "engine threads off", "tab:orange"))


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
                       marker=marker, zorder=3,
                       label=name + (" (passed)" if passed else " (failed)"))
        s = summaries.get(mode)
        if s and s["capacity"] and s["p99"] is not None:
            ax.annotate("capacity %d" % s["capacity"], (s["capacity"], s["p99"] * 1e3),
                        textcoords="offset points", xytext=(-6, -14), color=colour,
                        fontsize=8, ha="right")
    ax.axhline(600, color="red", lw=1, ls="--", label="600 ms")
    s = summaries.get("on")
    if s:
        seen = [x for r in summaries.values()
                for x in r["limits"] + [r["limit_before"], r["limit_after"]]]
        ax.axvspan(min(seen), max(seen), color="grey", alpha=0.12,
                   label="limit as measured during the run: %.1f..%.1f" % (min(seen), max(seen)))
        ax.axvline(s["limit"], color="grey", lw=1, ls=":",
                   label="limit next to the capacity (on): %.1f" % s["limit"])
        title = "%s model: sequential chunk %.0f..%.0f ms during the run" % (
            model, 600 / max(seen), 600 / min(seen))
    else:
        title = model
    ax.set_yscale("log")
    ax.yaxis.set_major_formatter(ticker.FuncFormatter(lambda v, _: "%g" % v))
    ax.yaxis.set_minor_formatter(ticker.FuncFormatter(
        lambda v, _: "%g" % v if ("%g" % v)[0] in "25" else ""))
    ax.tick_params(axis="y", which="minor", labelsize=7)
    ax.set_xlabel("live streams on one shared model (N)")
    ax.set_ylabel("p99 latency (ms; failed runs: lower bound)")
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2)


def processes_panel(ax, records):
    rows = sorted((r for r in records if r["kind"] == "processes"), key=lambda r: r["processes"])
    caps = next((r for r in records if r["kind"] == "processes_capacity"), None)
    if not rows:
        ax.set_visible(False)
        return
    ps = [r["processes"] for r in rows]
    ax.plot(ps, [r["ratio"] for r in rows], "o-", color="tab:blue",
            label="throughput / one process sequential")
    ax.plot(ps, ps, ":", color="grey", label="P times")
    ax.set_xticks(ps)
    ax.set_xlabel("processes (P), each its own real-size model, engine threads on")
    ax.set_ylabel("throughput against one process, one stream after another")
    ax.grid(True, alpha=0.3)
    if caps:
        c = {int(k): v for k, v in caps["capacity"].items()}
        ax2 = ax.twinx()
        lim = {int(k): v for k, v in caps["limit"].items()}
        ax2.plot(sorted(c), [c[p] for p in sorted(c)], "s--", color="tab:green",
                 label="real-time capacity (streams)")
        ax2.plot(sorted(lim), [lim[p] for p in sorted(lim)], "^:", color="tab:olive",
                 label="P x one model's limit")
        ax2.set_ylabel("real-time capacity of the whole (streams)", color="tab:green")
        ax2.set_ylim(bottom=0)
        ax2.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.24), ncol=2)
    ax.set_ylim(bottom=0)
    ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=2)
    ax.set_title("past one model: processes", fontsize=10)


def write(records, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    machine = next((r for r in records if r["kind"] == "machine"), {})
    models = [m for m in ("tiny", "real-size")
              if any(r["kind"] == "probe" and r["label"] == m for r in records)]
    panels = len(models) + (1 if any(r["kind"] == "processes" for r in records) else 0)
    fig, axes = plt.subplots(1, panels, figsize=(6 * panels, 6.2), squeeze=False)
    for ax, model in zip(axes[0], models):
        latency_panel(ax, records, model)
    if panels > len(models):
        processes_panel(axes[0][-1], records)
    fig.suptitle("Live 600 ms streams on one shared streaming model, %s, %s CPUs shared "
                 "with other work" % (machine.get("date", "?"), machine.get("cpus", "?")),
                 fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    with open(sys.argv[1]) as f:
        records = [json.loads(line) for line in f if line.startswith("{")]
    write(records, sys.argv[2] if len(sys.argv) > 2 else "docs/serving.png")


if __name__ == "__main__":
    main()
