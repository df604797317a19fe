#!/usr/bin/env python3
"""Turns bench_eval's JSON output into the Markdown tables of bench/README.md.

Usage: report.py RESULTS.json

Uses the median of repeated runs when the file has them (--benchmark_repetitions),
else the single run of each benchmark.
"""
import json
import sys

METHODS = ["Eval", "FastEvalMember", "FastEvalFree", "FastEvalBatch", "Compiled", "CompiledCall"]


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = data["benchmarks"]
    medians = [r for r in runs if r.get("aggregate_name") == "median"]
    chosen = medians if medians else [r for r in runs if r.get("run_type") != "aggregate"]
    table = {}
    for r in chosen:
        name = r["run_name"] if "run_name" in r else r["name"]
        method, formula = name.split("/")[:2]
        table[(method, formula)] = r
    return data, table


def main():
    data, table = load(sys.argv[1])
    formulas = []
    for (_, formula) in table:
        if formula not in formulas:
            formulas.append(formula)
    formulas.sort(key=lambda f: (f.split("_")[0] != "mixed", int(f.split("_")[1])))

    ctx = data.get("context", {})
    print(f"Machine: {ctx.get('num_cpus')} CPUs at {ctx.get('mhz_per_cpu')} MHz; "
          f"run at {ctx.get('date')}.\n")
    print("Time per evaluation (ns; per node in parentheses):\n")
    print("| formula | nodes | Eval | FastEval (member) | FastEval (free) | FastEvalBatch "
          "| compiled C++ (inlined) | compiled C++ (one call per point) |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for f in formulas:
        nodes = int(table[("Eval", f)]["nodes"])
        cells = []
        for m in METHODS:
            r = table[(m, f)]
            cells.append(f"{r['per_eval'] * 1e9:.1f} ({r['per_node'] * 1e9:.2f})")
        print(f"| {f} | {nodes} | " + " | ".join(cells) + " |")

    print("\nRatios (higher is better for the first two, lower for the rest) and "
          "allocations per evaluation:\n")
    print("| formula | Eval / FastEval (member) | Eval / FastEval (free) | Eval / FastEvalBatch | "
          "FastEval (member) / compiled inlined | FastEval (free) / compiled inlined | "
          "FastEvalBatch / compiled inlined | FastEval (free) / compiled call | allocations (all) |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for f in formulas:
        t = {m: table[(m, f)]["per_eval"] for m in METHODS}
        allocs = max(table[(m, f)]["allocs_per_eval"] for m in METHODS)
        print(f"| {f} | {t['Eval'] / t['FastEvalMember']:.2f} | {t['Eval'] / t['FastEvalFree']:.2f} | "
              f"{t['Eval'] / t['FastEvalBatch']:.2f} | "
              f"{t['FastEvalMember'] / t['Compiled']:.1f} | {t['FastEvalFree'] / t['Compiled']:.1f} | "
              f"{t['FastEvalBatch'] / t['Compiled']:.1f} | "
              f"{t['FastEvalFree'] / t['CompiledCall']:.1f} | "
              f"{allocs:g} |")

    if not any(m == "FastEvalColumns" for (m, _) in table):
        return
    print("\nThe column form with R's semantics, as `tarn::evaluator` calls it, on one and on four "
          "threads (wall-clock time per evaluation in ns):\n")
    print("| formula | FastEvalBatch | columns, 1 thread | columns, 4 threads | compiled C++ (inlined) | "
          "1 thread / compiled | 4 threads / compiled |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for f in formulas:
        t = {m: table[(m, f)]["per_eval"] * 1e9
             for m in ["FastEvalBatch", "FastEvalColumns", "FastEvalColumns4", "Compiled"]}
        print(f"| {f} | {t['FastEvalBatch']:.1f} | {t['FastEvalColumns']:.1f} | {t['FastEvalColumns4']:.1f} | "
              f"{t['Compiled']:.1f} | {t['FastEvalColumns'] / t['Compiled']:.2f} | "
              f"{t['FastEvalColumns4'] / t['Compiled']:.2f} |")


if __name__ == "__main__":
    main()
