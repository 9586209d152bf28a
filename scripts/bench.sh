#!/usr/bin/env bash
# Run every benchmark and write docs/benchmarks.md (a table per area: this
# project's figure, the peer measured in the same run, the ratio, the target).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh
exec .venv/bin/python scripts/bench_report.py --build "${DP_BUILD_DIR:-build/main}" "$@"
