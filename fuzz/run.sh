#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each for a while, on a
# working copy of its saved inputs. An input that breaks a property or trips a
# sanitizer is left in build-fuzz/artifacts/<target>/; copy it into
# fuzz/corpus/<target>/ so that the replay test keeps it.
#
#   fuzz/run.sh [seconds per target, default 60] [target ...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TESSARY_FUZZ_DIR:-$root/build-fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(page_path kv_parse app_file updater channel)

TESSARY_FUZZ=1 "$root/scripts/deps.sh"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DTESSARY_FUZZ=ON \
  -DTESSARY_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j 4 --target "${targets[@]/#/fuzz_}"

failed=0
for t in "${targets[@]}"; do
  work="$build/corpus/$t" artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts"
  cp -n "$root/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  echo "== $t: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
       "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$artifacts/" "$work" 2>"$build/fuzz-$t.log"; then
    failed=1
    tail -40 "$build/fuzz-$t.log"
  else
    grep -E "^stat::(number_of_executed_units|new_units_added)|cov:" "$build/fuzz-$t.log" | tail -3
  fi
done
exit $failed
