#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build-bench, or $TESSARY_BENCH_DIR)
# and runs them; prints the figures and writes them as JSON lines to
# build-bench/bench-results.jsonl. Every figure is a median of several runs
# and a ratio to its peer measured side by side in the same run.
#
#   scripts/bench.sh [--runs N] [--only core|gui]
#
# Needs nginx-light and hyperfine (installed by deps.sh with TESSARY_BENCH=1)
# and Xvfb for the window benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSARY_BENCH_DIR:-$root/build-bench}
runs=7
only=
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N] [--only core|gui]" >&2; exit 2 ;;
  esac
done

TESSARY_BENCH=1 "$root/scripts/deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTESSARY_BENCH=ON \
      -DTESSARY_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j 4 --target tessary_bench tessary_core_bench tessary_minimal_webview tessary_loop_watch

results="$build/bench-results.jsonl"
: >"$results"
record() { grep --line-buffered '^{' | tee -a "$results"; }

if [ "$only" != gui ]; then
  # The core figures vary with what else the machine does: three whole runs,
  # each with its own interleaved rounds; the summary takes the median ratio.
  for _ in 1 2 3; do
    "$build/bench/tessary_core_bench" --rounds $((runs * 2 + 1)) --dir "$build" | record
  done
fi

if [ "$only" != core ]; then
  # A session bus of its own, as a desktop session has: otherwise every
  # start spends its time auto-launching one.
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    python3 "$root/bench/gui_bench.py" --build "$build" --runs "$runs" 2>/dev/null | record

  # The process-level view of the same start: exec to exit right after the
  # first report of the page, host (self-test mode, which lets the page end
  # the process) against the minimal program.
  hf_home=$(mktemp -d)
  trap 'rm -rf "$hf_home"' EXIT
  kv_dir=$hf_home/home/.local/share/com.velmora.tessary.desktop
  mkdir -p "$kv_dir"
  printf '{"bench":{"mode":"exit"}}' >"$hf_home/seed.json"
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- \
    env HOME="$hf_home/home" XDG_RUNTIME_DIR="$hf_home" NO_AT_BRIDGE=1 \
    hyperfine -N --warmup 1 --runs "$runs" --export-json "$build/bench-hyperfine.json" \
      --prepare "cp $hf_home/seed.json $kv_dir/kv.json" \
      -n host "$build/bench/tessary_bench --self-test" \
      -n minimal "$build/bench/tessary_minimal_webview $build/bench/web --exit-on-report" >&2
  python3 - "$build/bench-hyperfine.json" <<'EOF' | record
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
h, m = r["host"]["median"] * 1000, r["minimal"]["median"] * 1000
print(json.dumps({"bench": "startup_exit", "subject_ms": h, "peer_ms": m, "ratio": h / m}))
EOF
fi

python3 - "$results" <<'EOF'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
by = {}
for r in rows:
    by.setdefault(r["bench"], []).append(r)
print("\nbench                              subject      peer    ratio   goal")
for name, rs in by.items():
    if "ratio" in rs[0]:
        ratio = statistics.median(r["ratio"] for r in rs)
        s = statistics.median(r["subject_ms"] for r in rs)
        p = statistics.median(r["peer_ms"] for r in rs)
        goal = rs[0].get("goal")
        print(f"{name:32} {s:9.2f} ms {p:9.2f} ms {ratio:6.3f}   {goal if goal else ''}")
    if "difference_mib" in rs[0]:
        r = rs[0]
        print(f"{name:32} {r['subject_hwm_mib']:9.1f} MiB {r['peer_hwm_mib']:7.1f} MiB "
              f"{r['difference_mib']:+6.1f} MiB  (goal +{r['goal_mib']} MiB)")
    if name == "burst_memory":
        r = rs[0]
        print(f"{'burst: resident MiB start/peak':32} {r['start_rss_mib']:9.1f} {r['peak_rss_mib']:9.1f}; at rest "
              + ", ".join(f"{m:.1f}" for m in r["at_rest_mib"])
              + f"; threads {r['start_threads']} -> peak {r['peak_threads']}")
    if name.startswith("write_stall"):
        r = rs[0]
        print(f"{'  main loop stall (ms)':32} {r['loop_stall_ms']:9.0f}   (idle {r['loop_stall_idle_ms']}, "
              f"{r['bytes'] // 1000000} MB)")
    if "file_writes_max" in rs[0]:
        print(f"{'kv file writes per burst':32} {max(r['file_writes_max'] for r in rs):9d}"
              f"{'':23}(goal {rs[0]['file_writes_goal']})")
EOF
