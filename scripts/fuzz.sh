#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang) and runs each one for a fixed number
# of runs with a fixed seed, starting from its seed corpus in fuzz/corpus/NAME. Deterministic:
# the same tree gives the same runs. A crash, leak or sanitizer report fails the script and
# leaves the input that caused it in build/fuzz/findings/NAME.
#
# A target whose runs are slow, or that needs other libFuzzer options to stay deterministic,
# keeps them in fuzz/corpus/NAME.options (one line, e.g. "-runs=20000 -use_cmp=0").
#
#   scripts/fuzz.sh [RUNS]        default: FUZZ_RUNS, else the target's own, else 200000
# The build uses OSTRELL_JOBS jobs (default: the number of processors), as scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

forced_runs=${1:-${FUZZ_RUNS:-}}
# Only the fuzz targets (and what they link) are built; the log shows on a failure.
targets=()
for dir in fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done
mkdir -p build
if ! { cmake --preset fuzz && cmake --build --preset fuzz -j "${OSTRELL_JOBS:-$(nproc)}" --target "${targets[@]}"; } \
    >build/fuzz-build.log 2>&1; then
  tail -n 40 build/fuzz-build.log
  echo "fuzz: the fuzz targets did not build; see build/fuzz-build.log" >&2
  exit 1
fi

status=0
for dir in fuzz/corpus/*/; do
  name=$(basename "$dir")
  bin=build/fuzz/fuzz/$name
  [ -x "$bin" ] || { echo "fuzz: no target for corpus $name" >&2; status=1; continue; }
  # libFuzzer adds what it finds to its first corpus directory: keep the repo's seeds as they
  # are and let it write into a scratch copy.
  work=build/fuzz/work/$name
  findings=build/fuzz/findings/$name
  rm -rf "$work" && mkdir -p "$work" "$findings"
  # Later flags win: the target's options over the default, a run count given here over both.
  read -r -a options <"fuzz/corpus/$name.options" 2>/dev/null || options=()
  [ -z "$forced_runs" ] || options+=("-runs=$forced_runs")
  start=$(date +%s%N)
  if "$bin" -seed=1 -runs=200000 "${options[@]}" -max_len=4096 -artifact_prefix="$findings/" \
      "$work" "$dir" >"build/fuzz/$name.log" 2>&1; then
    result=ok
  else
    result=FAILED
    status=1
  fi
  end=$(date +%s%N)
  execs=$(grep -o 'Done [0-9]* runs' "build/fuzz/$name.log" | grep -o '[0-9]*' || echo "?")
  printf 'fuzz %-24s %s: %s runs in %d ms\n' "$name" "$result" "$execs" "$(((end - start) / 1000000))"
  [ "$result" = ok ] || tail -n 40 "build/fuzz/$name.log"
done
exit $status
