#!/usr/bin/env bash
# Runs the unit tests under sanitizers:
#   build-asan: every unit test with AddressSanitizer and UndefinedBehaviorSanitizer;
#   build-tsan: the tests of the parts that run threads (the store's writer,
#               also on a full file system, the splash state, the file
#               scheme's request threads) with ThreadSanitizer.
# Any report fails the run. CC/CXX choose the compiler (gcc or clang).
#
#   scripts/sanitize.sh [asan|tsan]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-all}
jobs=4

# Builds the given unit-test targets (all of them when none is given) in
# $1 with sanitizers $2.
build_tests() {
  local dir=$1 sanitizers=$2
  shift 2
  cmake -S "$root" -B "$dir" -DTESSARY_SANITIZE="$sanitizers" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  local targets=("$@")
  if [ ${#targets[@]} -eq 0 ]; then
    # A unit test built here is named after its target; tests of other
    # kinds (the page's scripts under node) have no target to build.
    local known
    known=$(cmake --build "$dir" --target help | awk '{print $2}')
    mapfile -t targets < <(cd "$dir" && ctest -L unit -N | awk '/Test +#[0-9]+:/ {print $3}' |
                             grep -Fxf <(echo "$known"))
  fi
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

if [ "$which" = all ] || [ "$which" = asan ]; then
  build_tests "$root/build-asan" address,undefined
  (cd "$root/build-asan" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest -L unit -j "$jobs" --output-on-failure)
fi

if [ "$which" = all ] || [ "$which" = tsan ]; then
  threaded=(kv_test shell_test files_test files_fault_test kv_fault_test)
  build_tests "$root/build-tsan" thread "${threaded[@]}"
  (cd "$root/build-tsan" &&
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest -j "$jobs" --output-on-failure -R "^($(IFS='|'; echo "${threaded[*]}"))\$")
fi
