#!/usr/bin/env bash
# The test command: installs dependencies, builds and runs the whole suite under the
# default preset, then again under AddressSanitizer+UBSan and ThreadSanitizer.
# Usage: scripts/test.sh [--no-deps] [preset...]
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
[ "${#presets[@]}" -gt 0 ] || presets=(default asan tsan)

if [ "$deps" -eq 1 ]; then
  scripts/install-deps.sh
fi

jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "=== preset: $preset ==="
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
