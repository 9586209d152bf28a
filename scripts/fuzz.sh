#!/usr/bin/env bash
# Build the libFuzzer targets in build/fuzz (clang, ASan + UBSan), run each
# for a bounded time from the seed corpus, then replay every saved crash
# input in fuzz/regressions/<target>/. Exits non-zero on any crash, leak or
# sanitizer report; a new crash input is copied into fuzz/regressions/ to be
# committed, or, when run by CI (CI set), into build/fuzz/new-regressions/ so
# that a CI checkout's source tree stays as it was.
#
#   scripts/fuzz.sh [seconds-per-target]   (default 60)
#
# Environment: DP_FUZZ_JOBS (build jobs, default nproc), DP_FUZZ_PARALLEL=0
# to run the targets one after the other instead of side by side.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${1:-60}
case "$SECONDS_PER_TARGET" in
  ''|*[!0-9]*) echo "fuzz: seconds must be a whole number, got '$SECONDS_PER_TARGET'" >&2; exit 2 ;;
esac
BUILD_DIR=build/fuzz
JOBS=${DP_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
TARGETS=(fuzz_frame_parse fuzz_reassembly fuzz_shm_ring)
PYTHON=${DP_PYTHON:-$PWD/.venv/bin/python}
# Where a new crash input is kept.
if [ -n "${CI:-}" ]; then KEEP_DIR=$BUILD_DIR/new-regressions; else KEEP_DIR=fuzz/regressions; fi

die() { echo "fuzz: $*" >&2; exit 1; }
command -v clang >/dev/null && command -v clang++ >/dev/null || die "clang and clang++ are needed"

CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -DDP_BUILD_FUZZ=ON -DDP_BUILD_TESTS=OFF \
  -DDP_BUILD_BENCH=OFF -DDP_BUILD_EXAMPLES=OFF -DPython_EXECUTABLE="$PYTHON" >/dev/null \
  || die "cmake configure failed"
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${TARGETS[@]}" fuzz_write_seeds >/dev/null \
  || die "build failed (run cmake --build $BUILD_DIR --target ${TARGETS[*]} to see why)"

SEEDS=$BUILD_DIR/seeds
rm -rf "$SEEDS"
"$BUILD_DIR/fuzz/fuzz_write_seeds" "$SEEDS" || die "writing the seed corpus failed"

# Leak checking after every input; a UB report aborts (built with
# -fno-sanitize-recover), so libFuzzer keeps the input like any crash.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_target() {
  local target=$1 corpus=$BUILD_DIR/corpus/$1 artifacts=$BUILD_DIR/artifacts/$1/
  mkdir -p "$corpus" "$artifacts"
  # The working corpus lives in the build tree and grows from run to run;
  # the seeds only add to it.
  # Allocation limits: inputs claim blocks of up to 4 GiB, and the receive
  # must hold only what arrived, so any allocation near a claim is a crash.
  "$BUILD_DIR/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -use_value_profile=1 \
    -malloc_limit_mb=64 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$corpus" "$SEEDS/$target" \
    >"$BUILD_DIR/$target.log" 2>&1
}

declare -A status
if [ "${DP_FUZZ_PARALLEL:-1}" = 1 ]; then
  declare -A pids
  for t in "${TARGETS[@]}"; do run_target "$t" & pids[$t]=$!; done
  for t in "${TARGETS[@]}"; do
    if wait "${pids[$t]}"; then status[$t]=0; else status[$t]=$?; fi
  done
else
  for t in "${TARGETS[@]}"; do
    if run_target "$t"; then status[$t]=0; else status[$t]=$?; fi
  done
fi

failed=0
for t in "${TARGETS[@]}"; do
  log=$BUILD_DIR/$t.log
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log" | tail -n 1)
  cov=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed -n 's/.*\(cov: [0-9]*\) \(ft: [0-9]*\) \(corp: [^ ]*\).*/\1 \2 \3/p')
  echo "fuzz: $t: ${runs:-no final count}; ${cov:-no coverage line}"
  if [ "${status[$t]}" -ne 0 ]; then
    failed=1
    echo "fuzz: $t FAILED (exit ${status[$t]}); log: $log" >&2
    grep -E 'ERROR|SUMMARY|fuzz_(frame_parse|reassembly|shm_ring):' "$log" | head -n 20 >&2 || true
    mkdir -p "$KEEP_DIR/$t"
    for input in "$BUILD_DIR/artifacts/$t"/*; do
      [ -f "$input" ] || continue
      cp "$input" "$KEEP_DIR/$t/" && echo "fuzz: kept $input as $KEEP_DIR/$t/$(basename "$input")" >&2
    done
  fi
done

# Every saved crash input must pass now (each file is run once).
for t in "${TARGETS[@]}"; do
  inputs=()
  for input in "fuzz/regressions/$t"/*; do [ -f "$input" ] && inputs+=("$input"); done
  [ ${#inputs[@]} -gt 0 ] || continue
  if "$BUILD_DIR/fuzz/$t" -malloc_limit_mb=64 -rss_limit_mb=1024 "${inputs[@]}" >"$BUILD_DIR/$t.replay.log" 2>&1; then
    echo "fuzz: $t: ${#inputs[@]} saved inputs replayed"
  else
    failed=1
    echo "fuzz: $t: a saved input fails again; log: $BUILD_DIR/$t.replay.log" >&2
  fi
done

[ "$failed" -eq 0 ] || exit 1
echo "fuzz: no crash"
