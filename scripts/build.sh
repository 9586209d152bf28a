#!/usr/bin/env bash
# Configure and build everything once into build/main (library, Python
# modules, tests, benchmarks, examples). Later scripts reuse this tree.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${DP_BUILD_DIR:-build/main}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$BUILD_DIR" -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
  -DCMAKE_BUILD_TYPE="${DP_BUILD_TYPE:-RelWithDebInfo}" ${DP_CMAKE_ARGS:-} >/dev/null \
  || { echo "build: cmake configure failed" >&2; exit 1; }
cmake --build "$BUILD_DIR" -j "$jobs" \
  || { echo "build: compile failed" >&2; exit 1; }
