#!/usr/bin/env bash
# The tests under the sanitizers, each in a build tree of its own:
#   asan    every native test with AddressSanitizer + UndefinedBehaviorSanitizer
#           (build/asan, clang; leak checking on)
#   tsan    the threaded tests with ThreadSanitizer (build/tsan, gcc: the
#           interrupt tests recognise a TSan build by gcc's __SANITIZE_THREAD__)
#   python  the Python suite against the ASan-built extension modules, with
#           the ASan runtime preloaded into the interpreter (needs asan's build)
# Exits non-zero on any failed test and on any sanitizer report, also one
# from a child process whose exit status a test did not look at.
#
#   scripts/sanitizers.sh [asan] [tsan] [python]     (default: all three)
#
# Environment: DP_SANITIZE_JOBS (build and ctest jobs, default nproc),
# DP_PYTEST_WORKERS (Python test processes, default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

JOBS=${DP_SANITIZE_JOBS:-$(nproc 2>/dev/null || echo 2)}
PYTHON=${DP_PYTHON:-$PWD/.venv/bin/python}
STAGES=("$@")
[ ${#STAGES[@]} -gt 0 ] || STAGES=(asan tsan python)

# Threaded tests: the interrupt suites (threads and signal handlers), the
# telemetry ring stress, receives interrupted from another thread, and
# handles used side by side on several threads, the pipelined push whose
# acknowledgements arrive on the client's threads, the shared-memory ring
# with its writer and readers as threads of one process (ShmRingStress),
# shared-memory slice receives woken or interrupted from another thread, the
# shared-memory views freed on another thread than the receive's, and
# the contract waits, interrupted from another thread on every transport. The
# tests carry the ctest label "threaded"; these are the programs that hold them.
TSAN_TARGETS=(test_interrupt tlm_stress_test transport_recv malformed_concurrent
  transport_pipeline faults_pipelined_push shm_threads shm_slice_recv shm_views contract_waits
  stripes_one_server)

# What any sanitizer prints when it finds something.
REPORT_PATTERN='ERROR: (Address|Leak)Sanitizer|WARNING: ThreadSanitizer|runtime error:|SUMMARY: (Address|Thread|UndefinedBehavior|Leak)Sanitizer'

die() { echo "sanitizers: $*" >&2; exit 1; }
failed=()

# configure DIR CC CXX ARGS...: a tree made with another compiler is remade.
configure() {
  local dir=$1 cc=$2 cxx=$3; shift 3
  if [ -f "$dir/CMakeCache.txt" ]; then
    local cached
    cached=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$dir/CMakeCache.txt")
    [ "$(basename "$cached")" = "$cxx" ] || rm -rf "$dir"
  fi
  CC=$cc CXX=$cxx cmake -S . -B "$dir" -DPython_EXECUTABLE="$PYTHON" -DDP_BUILD_BENCH=OFF "$@" >/dev/null
}

# scan LOG LABEL: a sanitizer report anywhere in the log fails the stage.
scan() {
  if grep -E -q "$REPORT_PATTERN" "$1"; then
    echo "sanitizers: $2: sanitizer report in $1:" >&2
    grep -E -m 10 "$REPORT_PATTERN" "$1" >&2
    return 1
  fi
}

run_asan() {
  echo "== native tests under ASan + UBSan (build/asan)"
  configure build/asan clang clang++ -DDP_SANITIZE=address,undefined || die "asan: configure failed"
  cmake --build build/asan -j "$JOBS" >/dev/null || die "asan: build failed"
  # allocator_may_return_null: tests provoke allocation failures on purpose.
  local log=build/asan/ctest.log
  if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1:halt_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --test-dir build/asan -j "$JOBS" --timeout 900 --output-on-failure >"$log" 2>&1; then
    scan build/asan/Testing/Temporary/LastTest.log asan || failed+=(asan)
  else
    failed+=(asan)
    grep -E -A30 "tests passed|The following tests FAILED" "$log" >&2 || true
  fi
  grep -E "tests passed|Total Test time" "$log" || true
}

run_tsan() {
  echo "== threaded tests under TSan (build/tsan)"
  configure build/tsan gcc g++ -DDP_SANITIZE=thread -DDP_BUILD_EXAMPLES=OFF || die "tsan: configure failed"
  cmake --build build/tsan -j "$JOBS" --target "${TSAN_TARGETS[@]}" >/dev/null || die "tsan: build failed"
  local log=build/tsan/ctest.log
  if TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     ctest --test-dir build/tsan -j "$JOBS" --timeout 900 --output-on-failure -L '^threaded$' \
       >"$log" 2>&1; then
    grep -q "tests passed" "$log" || { echo "sanitizers: tsan: no test selected" >&2; failed+=(tsan); }
    scan build/tsan/Testing/Temporary/LastTest.log tsan || failed+=(tsan)
  else
    failed+=(tsan)
    grep -E -A30 "tests passed|The following tests FAILED" "$log" >&2 || true
  fi
  grep -E "tests passed|Total Test time" "$log" || true
}

run_python() {
  echo "== Python tests against the ASan-built extension"
  [ -f build/asan/wfm_sink.so ] || die "python: build/asan has no wfm_sink.so; run the asan stage first"
  local interrupt_module
  interrupt_module=$(ls build/asan/python/interrupt*.so 2>/dev/null | head -n 1)
  [ -n "$interrupt_module" ] || die "python: build/asan has no interrupt module"
  # The package's pure-Python files with the ASan-built modules in place,
  # ahead of the installed package on the import path.
  local root=build/asan/pyroot
  rm -rf "$root"
  mkdir -p "$root"
  cp -r python/vantrel "$root/"
  cp build/asan/wfm_sink.so "$root/vantrel/wfm/"
  cp "$interrupt_module" "$root/vantrel/interrupt/"
  local roles_module
  roles_module=$(ls build/asan/python/_roles*.so 2>/dev/null | head -n 1)
  [ -n "$roles_module" ] || die "python: build/asan has no roles module"
  cp "$roles_module" "$root/vantrel/"
  local runtime
  runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
  [ -f "$runtime" ] || die "python: no shared ASan runtime at $runtime"
  local log=build/asan/pytest.log
  # The interpreter itself is not instrumented and keeps memory until exit:
  # no leak checking there.
  # `vantrel capture` runs its native program: the ASan-built one, next to
  # the ASan-built library (the package's libexec copy is not in this root).
  local capture=build/asan/tools/capture/vantrel-capture
  [ -x "$capture" ] && export VANTREL_CAPTURE="$PWD/$capture"
  if PYTHONPATH="$PWD/$root" LD_PRELOAD="$runtime" \
     ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     DP_LIBRARY="$PWD/build/asan/wfm_sink.so" DP_EXAMPLES_DIR="$PWD/build/asan/examples" \
     "$PYTHON" -m pytest -q -p no:cacheprovider -n "${DP_PYTEST_WORKERS:-4}" --dist loadfile tests/python \
       >"$log" 2>&1; then
    scan "$log" python || failed+=(python)
  else
    failed+=(python)
    tail -n 30 "$log" >&2
  fi
  tail -n 1 "$log"
}

for stage in "${STAGES[@]}"; do
  started=$SECONDS
  case "$stage" in
    asan) run_asan ;;
    tsan) run_tsan ;;
    python) run_python ;;
    *) die "unknown stage '$stage' (asan, tsan, python)" ;;
  esac
  echo "sanitizers: $stage took $((SECONDS - started)) s"
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "sanitizers: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "sanitizers: clean"
