#!/usr/bin/env python3
"""Tables of the side-by-side wire benchmark (run-wire.sh) from its results.

  summarize.py RESULTS --round R    the table of one round
  summarize.py RESULTS --summary    medians and spreads over all rounds, the
                                    idle-connection comparison and the goals

RESULTS holds one tab-separated line per load_client measurement:
  round set server op threads calls cps p50_us p99_us cpu_us_per_call
set is "main" for the op table, "idle0" / "idle" for ping at 8 threads
without and with the idle connections; server is "corbel" or "omni";
cpu_us_per_call is "-" where no call was counted.
"""
import statistics
import sys

SERVERS = ("corbel", "omni")


def load(path):
    rows = []
    with open(path) as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 10:
                continue
            rnd, kind, server, op, threads, calls, cps, p50, p99, cpu = fields[:10]
            rows.append({
                "round": int(rnd), "set": kind, "server": server, "op": op,
                "threads": int(threads), "calls": int(calls), "cps": float(cps),
                "p50": float(p50), "p99": float(p99),
                "cpu": None if cpu == "-" else float(cpu),
            })
    return rows


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt(value, digits=0):
    if value is None:
        return "-"
    return "%.*f" % (digits, value)


def pairs(rows, kind):
    """{(op, threads): {round: {server: row}}} in first-seen (op, threads) order."""
    table = {}
    for r in rows:
        if r["set"] == kind:
            table.setdefault((r["op"], r["threads"]), {}).setdefault(r["round"], {})[r["server"]] = r
    return table


def both(by_round):
    return {rnd: p for rnd, p in by_round.items() if all(s in p for s in SERVERS)}


HEADER = ("op", "thr", "cps corbel", "cps omni", "ratio", "p50 c", "p50 o",
          "p99 c", "p99 o", "cpu c", "cpu o")


def print_table(lines):
    widths = [max(len(str(line[i])) for line in lines) for i in range(len(lines[0]))]
    for line in lines:
        cells = [str(c).ljust(w) if i == 0 else str(c).rjust(w) for i, (c, w) in enumerate(zip(line, widths))]
        print("  ".join(cells).rstrip())


def round_table(rows, rnd):
    lines = [HEADER]
    for (op, threads), by_round in pairs(rows, "main").items():
        p = by_round.get(rnd)
        if not p or not all(s in p for s in SERVERS):
            continue
        c, o = p["corbel"], p["omni"]
        lines.append((op, threads, fmt(c["cps"]), fmt(o["cps"]), fmt(ratio(c["cps"], o["cps"]), 2),
                      fmt(c["p50"], 1), fmt(o["p50"], 1), fmt(c["p99"], 1), fmt(o["p99"], 1),
                      fmt(c["cpu"], 1), fmt(o["cpu"], 1)))
    print_table(lines)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def spread(values, digits=0):
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    if len(values) == 1:
        return fmt(values[0], digits)
    return "%s [%s-%s]" % (fmt(statistics.median(values), digits), fmt(min(values), digits),
                           fmt(max(values), digits))


def summary_row(by_round):
    """Medians over the rounds where both servers were measured."""
    rounds = both(by_round).values()
    get = lambda server, key: [p[server][key] for p in rounds]
    ratios = [ratio(p["corbel"]["cps"], p["omni"]["cps"]) for p in rounds]
    return {
        "cps_c": get("corbel", "cps"), "cps_o": get("omni", "cps"), "ratio": ratios,
        "p50_c": median(get("corbel", "p50")), "p50_o": median(get("omni", "p50")),
        "p99_c": median(get("corbel", "p99")), "p99_o": median(get("omni", "p99")),
        "cpu_c": median(get("corbel", "cpu")), "cpu_o": median(get("omni", "cpu")),
    }


class Goals:
    def __init__(self):
        self.met = 0
        self.missed = 0

    def check(self, name, value, ok, target):
        if value is None:
            print("  ?    %-62s not measured" % name)
            return
        mark = "ok  " if ok(value) else "MISS"
        self.met += mark == "ok  "
        self.missed += mark == "MISS"
        print("  %s %-62s %s (goal %s)" % (mark, name, value, target))


def summary(rows):
    table = pairs(rows, "main")
    stats = {key: summary_row(by_round) for key, by_round in table.items() if both(by_round)}
    rounds = sorted({r["round"] for r in rows})
    print("== summary over %d round(s): median [min-max] of the rounds; ratio = corbel/omni per round" % len(rounds))
    lines = [HEADER]
    for (op, threads), s in stats.items():
        lines.append((op, threads, spread(s["cps_c"]), spread(s["cps_o"]), spread(s["ratio"], 2),
                      fmt(s["p50_c"], 1), fmt(s["p50_o"], 1), fmt(s["p99_c"], 1), fmt(s["p99_o"], 1),
                      fmt(s["cpu_c"], 1), fmt(s["cpu_o"], 1)))
    print_table(lines)

    goals = Goals()
    print()
    print("== goals (medians over the rounds)")
    for op in ("ping", "add"):
        for threads, target in ((1, 1.0), (8, 1.3)):
            s = stats.get((op, threads))
            value = median(s["ratio"]) if s else None
            goals.check("%s at %d thread(s): corbel/omni cps" % (op, threads),
                        fmt(value, 2) if value is not None else None,
                        lambda v, t=target: float(v) >= t, ">= %.1f" % target)
    for (op, threads), s in stats.items():
        if op == "echoOctets_65536":
            value = median(s["ratio"])
            goals.check("%s at %d thread(s): corbel/omni cps" % (op, threads),
                        fmt(value, 2) if value is not None else None, lambda v: float(v) >= 2.0, ">= 2.0")
    for (op, threads), s in stats.items():
        if threads == 8 and s["p99_c"] is not None and s["p99_o"]:
            goals.check("%s at 8 threads: p99 corbel/omni" % op, fmt(s["p99_c"] / s["p99_o"], 2),
                        lambda v: float(v) <= 1.0, "<= 1.00")
    for (op, threads), s in stats.items():
        if s["cpu_c"] is not None and s["cpu_o"]:
            goals.check("%s at %d thread(s): server cpu/call corbel/omni" % (op, threads),
                        fmt(s["cpu_c"] / s["cpu_o"], 2), lambda v: float(v) < 1.0, "< 1.00")

    idle_summary(rows, goals)
    print()
    print("goals met: %d, missed: %d" % (goals.met, goals.missed))


def idle_summary(rows, goals):
    off = pairs(rows, "idle0")
    on = pairs(rows, "idle")
    if not on:
        return
    print()
    print("== ping at 8 threads with and without the idle connections (median [min-max])")
    lines = [("server", "cps without", "cps with", "with/without", "p99 without", "p99 with",
              "cpu without", "cpu with")]
    kept = {}
    for server in SERVERS:
        ratios, without, with_, p99a, p99b, cpua, cpub = [], [], [], [], [], [], []
        for key, by_round in on.items():
            for rnd, p in by_round.items():
                a = off.get(key, {}).get(rnd, {}).get(server)
                b = p.get(server)
                if a and b:
                    without.append(a["cps"])
                    with_.append(b["cps"])
                    ratios.append(ratio(b["cps"], a["cps"]))
                    p99a.append(a["p99"])
                    p99b.append(b["p99"])
                    cpua.append(a["cpu"])
                    cpub.append(b["cpu"])
        kept[server] = median(ratios)
        lines.append((server, spread(without), spread(with_), spread(ratios, 2), fmt(median(p99a), 1),
                      fmt(median(p99b), 1), fmt(median(cpua), 1), fmt(median(cpub), 1)))
    print_table(lines)
    value = kept.get("corbel")
    print()
    goals.check("corbel ping at 8 threads with idle / without", fmt(value, 2) if value is not None else None,
                lambda v: float(v) >= 0.9, ">= 0.90")


def main():
    if len(sys.argv) == 4 and sys.argv[2] == "--round":
        round_table(load(sys.argv[1]), int(sys.argv[3]))
    elif len(sys.argv) == 3 and sys.argv[2] == "--summary":
        summary(load(sys.argv[1]))
    else:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
