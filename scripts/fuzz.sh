#!/bin/bash
# Coverage-guided runs of every fuzz target: builds the "fuzz" preset
# (clang-16 with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each target for SECONDS (default 60) on a copy of its seed corpus,
# so the corpus in the tree stays small. A crash leaves its input in
# build/fuzz/findings/<target>/; add it to the target's corpus once fixed.
# FUZZ_JOBS (default 1) targets run side by side.
# Usage: scripts/fuzz.sh [SECONDS] [target-name-pattern]
set -eu
seconds=${1:-60}
pattern=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Leaks inside Debian's libraries that we cannot change.
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/cmake/lsan.supp}"
cmake --preset fuzz >/dev/null
targets=$(ninja -C build/fuzz -t targets all | sed -n 's/^\([a-z0-9_]*_fuzz_replay\): phony$/\1/p' |
  grep -v '^cmake_' | sort -u)
[ -n "$pattern" ] && targets=$(echo "$targets" | grep -e "$pattern" || true)
# Keeps going past a target that does not build; such a target is reported.
ninja -C build/fuzz -k 0 $targets || true
jobs=${FUZZ_JOBS:-1}
results=$(mktemp -d)
run_target() {
  local t=$1 exe corpus work
  exe=$(find build/fuzz/tests -type f -name "$t" | head -n1)
  if [ -z "$exe" ]; then
    echo "$t: not built" | tee "$results/$t"
    return
  fi
  corpus=$(sed -n "s|.*/$t\" \"\([^\"]*\)\".*|\1|p" "$(dirname "$exe")/CTestTestfile.cmake" | head -n1)
  work="build/fuzz/findings/$t"
  rm -rf "$work" && mkdir -p "$work/corpus"
  cp -r "$corpus"/. "$work/corpus/" 2>/dev/null || true
  if "$exe" -max_total_time="$seconds" -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" \
      >"$work/log" 2>&1; then
    echo "$t: ok ($(grep -m1 'stat::number_of_executed_units' "$work/log" | awk '{print $2}') runs)" | tee "$results/$t"
  else
    echo "$t: FAILED, see $work/log" | tee "$results/$t"
  fi
}
for t in $targets; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$t" &
done
wait
status=0
cat "$results"/* | grep -v ': ok (' >/dev/null && status=1
rm -rf "$results"
exit $status
