#!/usr/bin/env python3
"""Turns the raw results of one bench/run into bench/results.md.

Inputs: the JSON of bench_ipc and of bench_e2e, the stripped PowerPC size
(bytes, or empty), and facts about the build. Every ratio divides a figure by
its floor from the same run; every figure made of whole processes shows the
share of the machine other processes used while it was taken. Below the main
table: the per-step breakdown of the tests' runs (bench/Steps.h) and the
breakdown of the other figures.
"""
import argparse
import json
import sys

QUIET_PERCENT = 10
HOLDS = (("hold_b_ms", "-b"), ("hold_l_ms", "-l"), ("hold_d_ms", "-d"))


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def us(v):
    return f"{v:.1f} µs" if v >= 10 else f"{v:.2f} µs"


def ms(v):
    return f"{v:.2f} ms"


def ratio(a, b):
    if a is None or b in (None, 0):
        return None
    return a / b


def fmt_ratio(r):
    return "—" if r is None else f"{r:.2f}×"


def verdict(ok):
    if ok is None:
        return "n/a"
    return "yes" if ok else "**NO**"


class Table:
    def __init__(self, figures):
        self.fig = figures
        self.rows = []

    def g(self, group, key):
        return self.fig.get(group, {}).get(key)

    def load(self, group):
        pct, takes = self.g(group, "load_pct"), self.g(group, "takes")
        if pct is None:
            return "—"
        high, rounds = self.g(group, "load_max_pct"), self.g(group, "rounds")
        if high is not None:
            # Taken round by round: the median round's load, the worst one, and
            # how many takes the rounds needed.
            text = f"{pct:.0f} % median, {high:.0f} % max ({takes:.0f} takes for {rounds:.0f} rounds)"
        else:
            text = f"{pct:.0f} %"
            if takes and takes > 1:
                text += f" ({takes:.0f} takes)"
        if pct > QUIET_PERCENT:
            text = f"**{text}**"
        return text

    def row(self, name, measured, floor, r, goal, load, ok):
        rtext = r if isinstance(r, str) else fmt_ratio(r)
        self.rows.append((name, measured, floor, rtext, goal, load, verdict(ok)))


def below_floor(t, fig, floor, r):
    """The ratio's text; one below 1 says whether the rounds' spread covers it."""
    text = fmt_ratio(r)
    if r is None or r >= 1:
        return text
    low, high = t.g(floor, "p50_p25"), t.g(floor, "p50_p75")
    f = t.g(fig, "p50")
    if low is not None and high is not None and low <= f <= high:
        return f"{text} (within the spread of the floor's rounds, {us(low)}–{us(high)})"
    return f"{text} (**below the floor's rounds' spread**: see bench/README.md)"


def request_rows(t):
    for where, label in (("same", "one CPU"), ("cross", "two CPUs")):
        fig, floor = f"request_client_{where}", f"request_floor_{where}"
        if t.g(fig, "p50") is None:
            t.row(f"one request through VivuIpc to a bare server process ({label})", "not run", "—", None,
                  "≤ 1.25×", "—", None)
            continue
        for q, qname in (("p50", "median"), ("p99", "p99")):
            f, b = t.g(fig, q), t.g(floor, q)
            r = ratio(f, b)
            t.row(f"one request through VivuIpc to a bare server process ({label}), {qname} of "
                  f"{t.g(fig, 'rounds'):.0f} rounds' {qname}s",
                  us(f), f"{us(b)} bare client, same server", below_floor(t, fig, floor, r) if q == "p50" else r,
                  "≤ 1.25×", t.load(fig), None if r is None else r <= 1.25)
    f, b = t.g("request_sim_raw_same", "p50"), t.g("request_floor_same", "p50")
    if f is not None:
        r = ratio(f, b)
        t.row("one request served by `devicesim` (bare client; one CPU), median", us(f),
              f"{us(b)} the bare server", below_floor(t, "request_sim_raw_same", "request_floor_same", r), "≤ 1.5×",
              t.load("request_sim_raw_same"),
              None if r is None else r <= 1.5)
        f99, b99 = t.g("request_sim_raw_same", "p99"), t.g("request_floor_same", "p99")
        t.row("one request served by `devicesim` (bare client; one CPU), p99", us(f99),
              f"{us(b99)} the bare server", ratio(f99, b99), "—", t.load("request_sim_raw_same"), None)


def event_rows(t):
    n = t.g("event_latency_us", "n")
    for q, qname in (("p50", "median"), ("p99", "p99")):
        f, b = t.g("event_latency_us", q), t.g("event_latency_floor_us", q)
        goal = "≤ 1.5×" if q == "p50" else "≤ 2× the floor's p99"
        if f is None:
            t.row(f"event: a minimal UserInputHal publishes → `-f`'s report line written, {qname}", "not run", "—",
                  None, goal, "—", None)
            continue
        r = ratio(f, b)
        limit = 1.5 if q == "p50" else 2.0
        t.row(f"event: a minimal UserInputHal publishes → `-f`'s report line written, {qname} (n={n:.0f})", us(f),
              f"{us(b)} bare reader subscribed the same way to another such service", r, goal,
              t.load("event_latency_us"), None if r is None else r <= limit)
    f, b = t.g("throughput_eps", "p50"), t.g("throughput_floor_eps", "p50")
    if f is None:
        t.row("events sustained by `-f` from a minimal UserInputHal", "not run", "—", None, "≥ 0.8×, 0 lost", "—",
              None)
    else:
        lost, disorder = t.g("throughput_eps", "lost_max"), t.g("throughput_eps", "out_of_order_max")
        r = ratio(f, b)
        t.row(f"events sustained by `-f` from a minimal UserInputHal, nothing lost, in order "
              f"({t.g('throughput_eps', 'burst'):,.0f}-event burst, median of {t.g('throughput_eps', 'n'):.0f})",
              f"{f:,.0f} events/s; {lost:.0f} lost, {disorder:.0f} out of order",
              f"{b:,.0f} events/s bare reader, same route", r, "≥ 0.8×, 0 lost", t.load("throughput_eps"),
              None if r is None else (r >= 0.8 and lost == 0 and disorder == 0))
    n = t.g("interrupt_ms", "n") or 0
    f, b = t.g("interrupt_ms", "p50"), t.g("interrupt_floor_ms", "p50")
    t.row(f"Ctrl-C → disabling message printed, median (n={n:.0f})", ms(f) if f is not None else "not run",
          f"{ms(b)} bare ppoll signal wake-up" if b is not None else "—", ratio(f, b), "≤ 2 ms",
          t.load("interrupt_ms"), None if f is None else f <= 2.0)


def hold_rows(t):
    for group, option in HOLDS:
        f, floor = t.g(group, "p50"), t.g(group + "_floor", "p50")
        if f is None or floor is None:
            t.row(f"`{option}` wall time − its waits", "not run", "—", None, "≤ floor + 1 ms", "—", None)
            continue
        defined = t.g(group, "defined_ms") / 1000
        paired = t.g(group + "_paired", "p50")
        t.row(f"`{option}` wall time − its {defined:.0f} s of waits, median (n={t.g(group, 'n'):.0f})",
              f"+{f:.2f} ms (IQR {t.g(group, 'p25'):.2f}–{t.g(group, 'p75'):.2f})",
              f"+{floor:.2f} ms (IQR {t.g(group + '_floor', 'p25'):.2f}–{t.g(group + '_floor', 'p75'):.2f}) bare "
              "client, same exchanges and waits, absolute sleeps, 1 ns timer slack",
              f"{f - floor:+.2f} ms (paired median {paired:+.2f} ms)", "≤ floor + 1 ms", t.load(group),
              f <= floor + 1.0)
    for group, option in HOLDS:
        f, floor = t.g(group, "p50"), t.g(group + "_floor_rel", "p50")
        if f is None or floor is None:
            t.row(f"`{option}` against the relative-sleep floor", "not run", "—", None, "—", "—", None)
            continue
        t.row(f"`{option}` against the relative-sleep floor, median",
              f"+{f:.2f} ms", f"+{floor:.2f} ms (IQR {t.g(group + '_floor_rel', 'p25'):.2f}–"
              f"{t.g(group + '_floor_rel', 'p75'):.2f}) bare client, relative sleeps, default timer slack",
              f"{f - floor:+.2f} ms", "—", t.load(group), None)


def cpu_rows(t):
    tests = [(group, f"`{option}`", group + "_floor") for group, option in HOLDS]
    tests.append(("accel_ms", "`-a`", "accel_floor_ms"))
    for group, name, floor in tests:
        f, b = t.g(group, "cpu_ms"), t.g(floor, "cpu_ms")
        if f is None or b is None:
            t.row(f"{name} CPU time (user + system) per run", "not run", "—", None, "≤ 1.4×", "—", None)
            continue
        r = ratio(f, b)
        t.row(f"{name} CPU time (user + system) per run, median", ms(f),
              f"{ms(b)} bare client, same exchanges and waits", r, "≤ 1.4×", "—", None if r is None else r <= 1.4)


def startup_rows(t, env):
    f, b = t.g("accel_ms", "p50"), t.g("accel_floor_ms", "p50")
    t.row(f"`DiagnosticsCli -a` wall time (spawn → reaped), median (n={t.g('accel_ms', 'n') or 0:.0f})",
          ms(f) if f is not None else "not run",
          f"{ms(b)} bare client, one exchange and the line" if b is not None else "—", ratio(f, b), "—",
          t.load("accel_ms"), None)
    f, b = t.g("accel_instructions", "p50"), t.g("accel_floor_instructions", "p50")
    r = ratio(f, b)
    t.row("`DiagnosticsCli -a` instructions (callgrind, loader included)",
          f"{f:,.0f}" if f is not None else env.get("instructions_note", "not run"),
          f"{b:,.0f} bare client" if b is not None else "—", r, "≤ 2.5×", "—", None if r is None else r <= 2.5)
    f, b = t.g("peak_rss_kib", "p50"), t.g("peak_rss_floor_kib", "p50")
    r = ratio(f, b)
    t.row("`DiagnosticsCli -a` peak RSS, median", f"{f:,.0f} KiB" if f is not None else "not run",
          f"{b:,.0f} KiB bare client" if b is not None else "—", r, "≤ 1.3×", "—", None if r is None else r <= 1.3)


def target_rows(t, a):
    name = ("stripped size on the PowerPC target: `DiagnosticsCli` and the libraries of ours it loads "
            "(MinSizeRel; libstdc++ and the platform linked in)")
    if a.ppc_size:
        size = int(a.ppc_size)
        t.row(name, f"{size:,} B ({size / 1024:.1f} KiB)", "—", "—", "≤ 256 KiB", "—", size <= 256 * 1024)
    else:
        t.row(name, a.ppc_note or "not measured", "—", "—", "≤ 256 KiB", "—", None)
    f, b = t.g("target_accel_instructions", "p50"), t.g("target_accel_floor_instructions", "p50")
    t.row("`DiagnosticsCli -a` instructions on the PowerPC target (qemu-ppc, one instruction per block, "
          "loader included)", f"{f:,.0f}" if f is not None else (a.ppc_note or "not measured"),
          f"{b:,.0f} bare client built for it" if b is not None else "—", ratio(f, b), "—", "—", None)


def faults_text(mean):
    return "—" if mean is None else f"{mean:.2f}"


def step_table(t):
    """Where each test's time goes, step by step (bench/Steps.h)."""
    runs = []
    for group, option in HOLDS:
        runs += [(f"`{option}`", "DiagnosticsCli", group), ("", "floor: absolute sleeps", group + "_floor"),
                 ("", "floor: relative sleeps", group + "_floor_rel")]
    runs += [("`-a`", "DiagnosticsCli", "accel_ms"), ("", "floor", "accel_floor_ms")]
    out = ["| test | run | wall − waits | start: spawn → first request | exchanges: served + between | "
           "waits' lateness: all (each, median) | end: last reply → reaped (→ closed) | CPU | major faults |",
           "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for test, who, group in runs:
        if t.g(group, "start_ms") is None:
            continue
        over = t.g(group, "p50")  # the holds' figures are the wall time less their waits already
        exchanges = t.g(group, "server_ms") + t.g(group, "between_ms")
        late = t.g(group, "late_ms")
        waits = t.g(group, "waits") or 0
        late_text = f"{late:.3f} ({t.g(group, 'late_each_ms'):.3f} × {waits:.0f})" if waits else "—"
        out.append(f"| {test} | {who} | {over:.3f} | {t.g(group, 'start_ms'):.3f} | {exchanges:.3f} | {late_text} | "
                   f"{t.g(group, 'end_ms'):.3f} ({t.g(group, 'closed_ms'):.3f}) | {t.g(group, 'cpu_ms'):.3f} | "
                   f"{faults_text(t.g(group, 'major_faults'))} |")
    if len(out) == 2:
        return []
    return (["Per step, in ms (medians over the runs; each step's median on its own, so the steps need not add up "
             "to the wall time's median exactly). Start: spawn → the server receives the first request; "
             "exchanges: the server's own time and the client's between two exchanges with no wait; lateness: "
             "how much later than the test defines the next request came after each wait; end: last reply → "
             "the process reaped (in brackets: → its connection closed); major faults: page faults that read the "
             "disk, mean per run (each program's file is read into the page cache before its run). bench/Steps.h:", ""] + out + [""])


def breakdown(t):
    out = []
    sim, floor = t.fig.get("request_sim_client_same", {}), t.fig.get("request_floor_same", {})
    if sim.get("p50") and floor.get("p50"):
        out.append(f"- VivuIpc against `devicesim` (one CPU): {us(sim['p50'])} / {us(sim['p99'])} median / p99 "
                   f"({sim['p50'] / floor['p50']:.2f}× / {sim['p99'] / floor['p99']:.2f}× the bare pair): "
                   "the client's and the simulator's costs together")
    viasim, lat_floor = t.fig.get("event_latency_sim_us", {}), t.fig.get("event_latency_floor_us", {})
    if viasim.get("p50") and lat_floor.get("p50"):
        out.append(f"- `-f` against the simulated device (the simulator's cost added): latency {us(viasim['p50'])} / "
                   f"{us(viasim['p99'])} ({viasim['p50'] / lat_floor['p50']:.2f}× / "
                   f"{viasim['p99'] / lat_floor['p99']:.2f}× the floor)")
    ts, tf, tsim = (t.fig.get(k, {}) for k in ("throughput_eps", "throughput_floor_eps", "throughput_sim_eps"))
    if tsim.get("p50") and tf.get("p50"):
        out.append(f"- `-f` against the simulated device: {tsim['p50']:,.0f} events/s "
                   f"({tsim['p50'] / tf['p50']:.2f}× the floor), {tsim.get('lost_max', 0):.0f} lost")
    if ts.get("cpu_us_per_event") and tf.get("cpu_us_per_event"):
        out.append(f"- CPU time per event of the reporting process (load-independent): DiagnosticsCli "
                   f"{ts['cpu_us_per_event']:.2f} µs; bare reader {tf['cpu_us_per_event']:.2f} µs "
                   f"({ts['cpu_us_per_event'] / tf['cpu_us_per_event']:.2f}×)")
    wp, wf, wt = (t.fig.get(k, {}) for k in ("wait_pause", "wait_floor", "wait_ppoll_timeout"))
    if wp.get("p50") is not None and wf.get("p50") is not None and wt.get("p50") is not None:
        out.append(f"- a hold's wait of {wp.get('wait_ms', 0):.0f} ms ends late by, median of "
                   f"{wp.get('rounds', 0):.0f} rounds: the tool's {us(wp['p50'])} (IQR {us(wp['p25'])}–"
                   f"{us(wp['p75'])}); a bare absolute `clock_nanosleep` {us(wf['p50'])}; `ppoll` with a "
                   f"timeout of its own {us(wt['p50'])} (the kernel adds up to 0.1 % of the timeout)")
    p99 = t.fig.get("interrupt_ms", {}).get("p99")
    if p99 is not None:
        out.append(f"- Ctrl-C → disabling message, p99: {ms(p99)} (floor "
                   f"{ms(t.fig.get('interrupt_floor_ms', {}).get('p99', 0))})")
    return out


def main():
    p = argparse.ArgumentParser()
    for name in ("--ipc", "--e2e"):
        p.add_argument(name, required=True)
    for name in ("--ppc-size", "--ppc-note", "--build", "--commit", "--date", "--compiler", "--load-start",
                 "--others"):
        p.add_argument(name, default="")
    p.add_argument("--mode", default="full")
    a = p.parse_args()

    ipc = load(a.ipc) or {"figures": {}, "failures": ["no request results"]}
    e2e = load(a.e2e) or {"env": {}, "figures": {}, "failures": ["no whole-process results"]}
    env = e2e.get("env", {})
    t = Table({**ipc.get("figures", {}), **e2e.get("figures", {})})
    request_rows(t)
    event_rows(t)
    hold_rows(t)
    cpu_rows(t)
    startup_rows(t, env)
    target_rows(t, a)

    out = [f"# DiagnosticsCli benchmarks ({a.mode})", "",
           f"- date: {a.date}; commit: {a.commit}",
           f"- machine: {env.get('cpus', '?')} CPUs ({env.get('cpu', '?')}), kernel {env.get('kernel', '?')}",
           f"- load average (1, 5, 15 min) at the start / before the whole-process figures / at the end: "
           f"{a.load_start or '?'} / {env.get('load_before', '?')} / {env.get('load_after', '?')}",
           f"- build: {a.build}; compiler: {a.compiler}"]
    try:
        other, wall, percent = (float(x) for x in a.others.split())
        out.append(f"- other processes used {other:.1f} CPU-seconds during the {wall:.0f} s of measuring "
                   f"({percent:.0f} % of the machine)")
    except ValueError:
        pass
    out += ["- load: the share of the machine (all CPUs) that other processes used while the figure was taken; "
            f"a take under more than {QUIET_PERCENT} % is taken again (up to 4 takes; the last one stands, "
            "and a figure still above it is in bold)", ""]
    out.append("| figure | measured | floor (same run) | ratio | goal | load | met |")
    out.append("| --- | --- | --- | --- | --- | --- | --- |")
    out += ["| " + " | ".join(str(c) for c in r) + " |" for r in t.rows]
    out.append("")
    out += step_table(t)
    notes = breakdown(t)
    if notes:
        out += ["Breakdown (same run):", ""] + notes + [""]
    failures = ipc.get("failures", []) + e2e.get("failures", [])
    if failures:
        out += ["Failures:", ""] + [f"- {f}" for f in failures] + [""]
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
