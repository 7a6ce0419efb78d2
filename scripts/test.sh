#!/usr/bin/env bash
# The test command: installs dependencies, builds and runs the whole suite under the
# default preset, then again under AddressSanitizer+UBSan and ThreadSanitizer, then runs the
# fuzz targets for a fixed number of runs with a fixed seed. After the default preset, the
# consumer test installs that build into a temporary prefix and builds and runs a program
# outside the tree against it (tests/consumer/run.sh).
# Usage: scripts/test.sh [--no-deps] [preset...]   (naming presets skips the fuzz runs)
set -euo pipefail
cd "$(dirname "$0")/.."

deps=1
presets=()
for a in "$@"; do
  case "$a" in
    --no-deps) deps=0 ;;
    *) presets+=("$a") ;;
  esac
done
fuzz=0
if [ "${#presets[@]}" -eq 0 ]; then
  presets=(default asan tsan)
  fuzz=1
fi

if [ "$deps" -eq 1 ]; then
  scripts/install-deps.sh
fi

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "=== preset: $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    echo "=== consumer test: the installed package from outside the tree ==="
    tests/consumer/run.sh build/default
  fi
done

if [ "$fuzz" -eq 1 ]; then
  echo "=== fuzz ==="
  scripts/fuzz.sh
fi
