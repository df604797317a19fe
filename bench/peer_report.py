#!/usr/bin/env python3
"""Turns bench_peers' JSON output into the Markdown table of bench/README.md.

Usage: peer_report.py RESULTS.json

Takes the median of repeated runs (--benchmark_repetitions) when there are
some, else the single run of each benchmark.  Ratio = ours / GiNaC's time:
below 1 the engine is faster.
"""
import json
import sys

PAIRS = [("Build + Simplify vs GiNaC build", "ZelBuildSimplify", "GinacBuildNormalise"),
         ("Diff", "ZelDiff", "GinacDiff"),
         ("Eval", "ZelEval", "GinacEval")]


def main():
    with open(sys.argv[1]) as f:
        runs = json.load(f)["benchmarks"]
    medians = [r for r in runs if r.get("aggregate_name") == "median"]
    chosen = medians if medians else [r for r in runs if r.get("run_type") != "aggregate"]
    table = {}
    for r in chosen:
        name, arg = r["run_name"].split("/")[:2]
        table[(name, int(arg))] = r
    args = sorted({a for (_, a) in table})
    print("| work | terms | nodes | ours (us) | GiNaC (us) | ours / GiNaC |")
    print("|---|---:|---:|---:|---:|---:|")
    for label, ours, theirs in PAIRS:
        for a in args:
            o, t = table.get((ours, a)), table.get((theirs, a))
            if o is None or t is None:
                continue
            print("| %s | %d | %d | %.1f | %.1f | %.2f |" % (
                label, a, o["nodes"], o["real_time"], t["real_time"], o["real_time"] / t["real_time"]))


if __name__ == "__main__":
    main()
