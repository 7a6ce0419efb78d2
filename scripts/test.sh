#!/usr/bin/env bash
# The test command: installs dependencies, builds and runs the whole suite under the
# default preset, then again under AddressSanitizer+UBSan and ThreadSanitizer, then runs the
# fuzz targets for a fixed number of runs with a fixed seed. After the default preset, the
# consumer test installs that build into a temporary prefix and builds and runs a program
# outside the tree against it (tests/consumer/run.sh).
#
# Usage: scripts/test.sh [--no-deps] [-j N] [preset...]   (naming presets skips the fuzz runs)
#
#   -j N, OSTRELL_JOBS=N   compile and test jobs (default: the number of processors); -j wins
#   --no-deps              do not run scripts/install-deps.sh
#
# Each preset is configured, built once and then tested; ctest builds nothing. With ccache on
# the PATH every compiler call goes through it, so a second run rebuilds little. Each stage
# prints its number and the time spent so far, and the run ends with the time of each stage.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/test.sh [--no-deps] [-j N] [preset...]" >&2
  exit 2
}

deps=1
jobs=${OSTRELL_JOBS:-}
presets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-deps) deps=0 ;;
    -j)
      [ $# -ge 2 ] || usage
      jobs=$2
      shift
      ;;
    -j*) jobs=${1#-j} ;;
    -h | --help) usage ;;
    -*)
      echo "scripts/test.sh: unknown option \"$1\"" >&2
      usage
      ;;
    *) presets+=("$1") ;;
  esac
  shift
done
[ -n "$jobs" ] || jobs=$(nproc)
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "scripts/test.sh: the number of jobs must be a whole number above 0, not \"$jobs\"" >&2
  exit 2
fi
# scripts/fuzz.sh builds its own preset and reads the same setting.
export OSTRELL_JOBS=$jobs

fuzz=0
if [ "${#presets[@]}" -eq 0 ]; then
  presets=(default asan tsan)
  fuzz=1
fi

configure_args=()
if command -v ccache >/dev/null 2>&1; then
  configure_args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  # Taken up by presets that scripts/fuzz.sh configures on its own.
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

# The stages in the order they run, so that each can say how far the run has come.
stages=()
[ "$deps" -eq 0 ] || stages+=(deps)
for preset in "${presets[@]}"; do
  stages+=("$preset")
  [ "$preset" != default ] || stages+=(consumer)
done
[ "$fuzz" -eq 0 ] || stages+=(fuzz)

started=$SECONDS
stage_no=0
stage_times=()
stage_started=$SECONDS

minutes() {
  printf '%dm%02ds' $(($1 / 60)) $(($1 % 60))
}
elapsed() {
  minutes $((SECONDS - started))
}
# stage: starts the next numbered stage (and closes the one before); stage_end closes it.
stage_end() {
  if [ "$stage_no" -gt 0 ]; then
    stage_times+=("${stages[stage_no - 1]} $(minutes $((SECONDS - stage_started)))")
  fi
}
stage() {
  stage_end
  stage_no=$((stage_no + 1))
  stage_started=$SECONDS
}
# step WHAT: says what the current stage is doing.
step() {
  echo "=== [$stage_no/${#stages[@]}] ${stages[stage_no - 1]}: $1 ($(elapsed) so far) ==="
}

# A failed step ends the run (set -e): say where.
on_exit() {
  local status=$?
  if [ "$status" -ne 0 ] && [ "$stage_no" -gt 0 ]; then
    echo "=== [$stage_no/${#stages[@]}] ${stages[stage_no - 1]} failed with status $status ($(elapsed) so far) ===" >&2
  fi
}
trap on_exit EXIT

echo "scripts/test.sh: ${#stages[@]} stages (${stages[*]}), $jobs jobs$([ ${#configure_args[@]} -eq 0 ] || echo ", ccache")"

if [ "$deps" -eq 1 ]; then
  stage
  step "installing packages"
  scripts/install-deps.sh
fi

for preset in "${presets[@]}"; do
  stage
  step configure
  cmake --preset "$preset" "${configure_args[@]}"
  step build
  cmake --build --preset "$preset" -j "$jobs"
  step test
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    stage
    step "the installed package from outside the tree"
    tests/consumer/run.sh build/default
  fi
done

if [ "$fuzz" -eq 1 ]; then
  stage
  step "build and run the fuzz targets"
  scripts/fuzz.sh
fi

stage_end
summary=$(printf '%s, ' "${stage_times[@]}")
echo "=== done in $(elapsed): ${summary%, } ==="
