#!/usr/bin/env bash
# Installs the dependencies, builds, and runs ostrell-cli with the given arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake --preset default >&2
cmake --build --preset default -j "$(nproc)" --target ostrell-cli >&2
exec build/default/src/ostrell-cli "$@"
