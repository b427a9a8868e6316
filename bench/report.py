#!/usr/bin/env python3
"""Turns the raw results of one bench/run into the markdown table.

Inputs: the Google Benchmark JSON of bench_ipc, the JSON of bench_e2e, the
stripped PowerPC size (bytes, or empty), and facts about the build. Every
ratio divides a figure by its floor from the same run.
"""
import argparse
import json
import sys


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def ipc_counters(data):
    """name -> counters (median over repetitions when there are several)."""
    out = {}
    if not data:
        return out
    per_name = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"]).split("/")[0]
        if b.get("error_occurred"):
            per_name.setdefault(name, {"error": b.get("error_message", "error")})
            continue
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                out[name] = b
        else:
            per_name.setdefault(name, b)
    for name, b in per_name.items():
        out.setdefault(name, b)
    return out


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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--ipc", required=True)
    p.add_argument("--e2e", required=True)
    p.add_argument("--ppc-size", default="")
    p.add_argument("--ppc-note", default="")
    p.add_argument("--build", default="")
    p.add_argument("--commit", default="")
    p.add_argument("--date", default="")
    p.add_argument("--compiler", default="")
    p.add_argument("--mode", default="full")
    p.add_argument("--load-start", default="")
    p.add_argument("--others", default="", help="CPU-seconds other processes used, wall seconds, percent")
    a = p.parse_args()

    ipc = ipc_counters(load(a.ipc))
    e2e = load(a.e2e) or {"env": {}, "figures": {}, "failures": ["no e2e results"]}
    fig = e2e.get("figures", {})
    env = e2e.get("env", {})

    def g(group, key):
        return fig.get(group, {}).get(key)

    rows = []

    def row(name, measured, floor, r, goal, ok):
        rows.append((name, measured, floor, fmt_ratio(r) if not isinstance(r, str) else r, goal, verdict(ok)))

    # 1. VivuIpc request.
    raw = ipc.get("RawRoundTrip", {})
    viv = ipc.get("VivuIpcRequest", {})
    for q, label in (("p50_us", "median"), ("p99_us", "p99")):
        f, b = viv.get(q), raw.get(q)
        r = ratio(f, b)
        row(f"one request through VivuIpc (SetDisplayMode to the in-process simulator; one CPU), {label}",
            us(f) if f is not None else viv.get("error", "not run"),
            f"{us(b)} raw SOCK_SEQPACKET request/reply, 2 processes, same CPU" if b is not None else "not run",
            r, "≤ 1.5×", None if r is None else r <= 1.5)

    # 2. Event latency.
    for q, label in (("p50", "median"), ("p99", "p99")):
        f, b = g("event_latency_us", q), g("event_latency_floor_us", q)
        r = ratio(f, b)
        goal = "≤ 2×" if q == "p50" else "≤ 2×; ≤ 1 ms"
        ok = None if r is None else (r <= 2 and (q == "p50" or f <= 1000))
        n = g("event_latency_us", "n")
        row(f"event: simulator publishes → report line written, {label} (n={n:.0f})" if n else
            f"event: simulator publishes → report line written, {label}",
            us(f) if f is not None else "not run",
            f"{us(b)} raw one-way SOCK_SEQPACKET → bare reader's line" if b is not None else "not run",
            r, goal, ok)

    # 3. Throughput.
    f, b = g("throughput_eps", "p50"), g("throughput_floor_eps", "p50")
    lost, disorder = g("throughput_eps", "lost_max"), g("throughput_eps", "out_of_order_max")
    burst = g("throughput_eps", "burst")
    r = ratio(f, b)
    if f is not None:
        measured = f"{f:,.0f} events/s; {lost:.0f} lost, {disorder:.0f} out of order"
    else:
        measured = "not run"
    row(f"events sustained by `-f`, nothing lost, in order ({burst:,.0f}-event burst, median of "
        f"{g('throughput_eps', 'n') or 0:.0f})" if burst else "events sustained by `-f`",
        measured, f"{b:,.0f} events/s bare reader, one line per event" if b is not None else "not run",
        r, "≥ 0.5×, 0 lost", None if r is None else (r >= 0.5 and lost == 0 and disorder == 0))

    # 4. Ctrl-C.
    n = g("interrupt_ms", "n") or 0
    for q, label in (("p50", "median"), ("p99", "p99")):
        f, b = g("interrupt_ms", q), g("interrupt_floor_ms", q)
        r = ratio(f, b)
        rb = ratio(f, 5000.0)
        rtext = "—" if r is None else f"{r:.2f}× ppoll; {rb:.5f}× 5 s"
        row(f"Ctrl-C → disabling message printed, {label} (n={n:.0f})",
            ms(f) if f is not None else "not run",
            f"{ms(b)} bare ppoll signal wake-up; 5 s bound" if b is not None else "not run",
            rtext, "median ≤ 2 ms" if q == "p50" else "—", (None if f is None else f <= 2.0) if q == "p50" else None)

    # 5. Holds.
    for group, option, hold in (("hold_b_ms", "-b", 13), ("hold_l_ms", "-l", 5), ("hold_d_ms", "-d", 3)):
        f, mx, k = g(group, "p50"), g(group, "max"), g(group, "n")
        bare, bare_max = g(group + "_floor", "p50"), g(group + "_floor", "max")
        measured = f"{f:.1f} ms (max {mx:.1f}, n={k:.0f})" if f is not None else "not run"
        floor = f"the {hold} s hold"
        if bare is not None:
            floor += f"; a bare process sleeping the same: +{bare:.1f} ms (max {bare_max:.1f})"
        row(f"`{option}` wall time − {hold} s", measured, floor, "—", "≤ 10 ms", None if f is None else mx <= 10.0)

    # 6. Start-up.
    f, b = g("startup_ms", "p50"), g("startup_floor_ms", "p50")
    r = ratio(f, b)
    row(f"`DiagnosticsCli -h` start-up wall time, median (n={g('startup_ms', 'n') or 0:.0f})",
        ms(f) if f is not None else "not run", f"{ms(b)} iostream hello world" if b is not None else "not run",
        r, "≤ 1.3×", None if r is None else r <= 1.3)
    f, b = g("peak_rss_kib", "p50"), g("peak_rss_floor_kib", "p50")
    r = ratio(f, b)
    row("`DiagnosticsCli -h` peak RSS, median", f"{f:,.0f} KiB" if f is not None else "not run",
        f"{b:,.0f} KiB iostream hello world" if b is not None else "not run", r, "≤ 1.3×",
        None if r is None else r <= 1.3)

    # 7. Target size.
    if a.ppc_size:
        size = int(a.ppc_size)
        row("stripped size of the PowerPC DiagnosticsCli (MinSizeRel, libstdc++ shared)",
            f"{size:,} B ({size / 1024:.1f} KiB)", "—", "—", "≤ 128 KiB", size <= 128 * 1024)
    else:
        row("stripped size of the PowerPC DiagnosticsCli", a.ppc_note or "not measured", "—", "—", "≤ 128 KiB", None)

    out = []
    out.append(f"# DiagnosticsCli benchmarks ({a.mode})")
    out.append("")
    out.append(f"- date: {a.date}; commit: {a.commit}")
    out.append(f"- machine: {env.get('cpus', '?')} CPUs ({env.get('cpu', '?')}), kernel {env.get('kernel', '?')}")
    out.append(f"- load average (1, 5, 15 min) at the start / before the whole-process figures / at the end: "
               f"{a.load_start or '?'} / {env.get('load_before', '?')} / {env.get('load_after', '?')}")
    out.append(f"- build: {a.build}; compiler: {a.compiler}")
    try:
        other, wall, percent = (float(x) for x in a.others.split())
        out.append(f"- other processes used {other:.1f} CPU-seconds during the {wall:.0f} s of measuring "
                   f"({percent:.0f} % of the machine)")
        out.append("")
        if percent > 10:
            out.append(f"**Other processes took {percent:.0f} % of the machine while this ran: the figures below "
                       "are not reliable; repeat the run when it is quiet (`--wait-quiet 600`).**")
            out.append("")
    except ValueError:
        out.append("")
    out.append("| figure | measured | floor (same run) | ratio | goal | met |")
    out.append("| --- | --- | --- | --- | --- | --- |")
    for r in rows:
        out.append("| " + " | ".join(str(c) for c in r) + " |")
    out.append("")

    # Breakdown of the request figure.
    mini, simraw = ipc.get("VivuIpcRequestMinimal", {}), ipc.get("RawRequestDeviceSim", {})
    if mini.get("p50_us") is not None and simraw.get("p50_us") is not None and raw.get("p50_us"):
        out.append("Breakdown of the request (same run, median / p99):")
        out.append("")
        out.append(f"- VivuIpc against a minimal forked wire server: {us(mini['p50_us'])} / {us(mini['p99_us'])} "
                   f"({mini['p50_us'] / raw['p50_us']:.2f}× / {mini['p99_us'] / raw['p99_us']:.2f}× the floor): "
                   "the client library's own cost")
        out.append(f"- raw client against the in-process simulator: {us(simraw['p50_us'])} / {us(simraw['p99_us'])} "
                   f"({simraw['p50_us'] / raw['p50_us']:.2f}× / {simraw['p99_us'] / raw['p99_us']:.2f}× the floor): "
                   "the simulator's cost")
        out.append("")
    lat_mini = fig.get("event_latency_mini_us", {})
    lat_floor = fig.get("event_latency_floor_us", {})
    if lat_mini.get("p50") and lat_floor.get("p50"):
        out.append("Breakdown of the event figures (same run):")
        out.append("")
        out.append(f"- `-f` against a minimal UserInputHal (no simulator): latency {us(lat_mini['p50'])} / "
                   f"{us(lat_mini['p99'])} ({lat_mini['p50'] / lat_floor['p50']:.2f}× / "
                   f"{lat_mini['p99'] / lat_floor['p99']:.2f}× the floor)")
        tm, tf, tsim = fig.get("throughput_mini_eps", {}), fig.get("throughput_floor_eps", {}), fig.get("throughput_eps", {})
        if tm.get("p50") and tf.get("p50"):
            out.append(f"- `-f` against a minimal UserInputHal: {tm['p50']:,.0f} events/s "
                       f"({tm['p50'] / tf['p50']:.2f}× the floor), {tm.get('lost_max', 0):.0f} lost")
        if tsim.get("cpu_us_per_event") and tf.get("cpu_us_per_event"):
            mini_cpu = f", {tm['cpu_us_per_event']:.2f} µs against the minimal service" if tm.get("cpu_us_per_event") else ""
            out.append(f"- CPU time per event of the reporting process (load-independent): DiagnosticsCli "
                       f"{tsim['cpu_us_per_event']:.2f} µs against the simulator{mini_cpu}; bare reader "
                       f"{tf['cpu_us_per_event']:.2f} µs ({tsim['cpu_us_per_event'] / tf['cpu_us_per_event']:.2f}×)")
        out.append("")
    rss_launcher = g("peak_rss_kib", "launcher_kib")
    if rss_launcher is not None and g("peak_rss_floor_kib", "p50") is not None:
        if rss_launcher >= g("peak_rss_floor_kib", "p50"):
            out.append(f"WARNING: the RSS launcher's own peak ({rss_launcher:.0f} KiB) is not below the programs': "
                       "the peak RSS figures are not meaningful.")
            out.append("")
    failures = e2e.get("failures", [])
    if failures:
        out.append("Failures:")
        out.append("")
        for f in failures:
            out.append(f"- {f}")
        out.append("")
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
