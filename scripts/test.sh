#!/usr/bin/env bash
# Run every test: the native suites (ctest) and the Python suites (pytest, with
# NumPy 2 and with NumPy 1.26), each against real nats-server processes that
# the tests start themselves on free loopback ports; then the same suites under
# the sanitizers and a bounded fuzzing run.
#
#   scripts/test.sh [--quick]    --quick: skip the native-only build, the
#                                sanitizer and the fuzzing stages
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: scripts/test.sh [--quick]" >&2; }
quick=0
for arg in "$@"; do
  case $arg in
    --quick) quick=1 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "test: unknown argument '$arg'" >&2; usage; exit 2 ;;
  esac
done
./scripts/setup.sh --gnuradio --browser
./scripts/build.sh
BUILD_DIR=${DP_BUILD_DIR:-build/main}
jobs=$(nproc 2>/dev/null || echo 2)
# Python test processes (pytest-xdist). A file's tests stay in one process
# (--dist loadfile), so a module's fixtures and servers are shared as before.
# Four pays on two cores: most tests wait on servers and children.
export DP_PYTEST_WORKERS=${DP_PYTEST_WORKERS:-4}
parallel=(-n "$DP_PYTEST_WORKERS" --dist loadfile)
failed=()

echo "== native tests"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$jobs" --timeout 900 || failed+=(native)

# pytest's exit code 5 means it collected nothing: that is a failure here.
run_pytest() {
  local label=$1; shift
  echo "== python tests ($label)"
  set +e
  "$@"
  local rc=$?
  set -e
  [ $rc -eq 5 ] && echo "pytest ($label) collected no tests" >&2
  [ $rc -eq 0 ] || failed+=("python-$label")
}
export DP_LIBRARY="$PWD/$BUILD_DIR/wfm_sink.so"
export DP_EXAMPLES_DIR="$PWD/$BUILD_DIR/examples"
run_pytest numpy2 .venv/bin/python -m pytest -q "${parallel[@]}" tests/python
# Three simulated hosts in network namespaces (root only; skipped with the
# reason elsewhere).
run_pytest cluster .venv/bin/python -m pytest -q -rs tests/cluster
# The module is built against NumPy 2 headers and must work on NumPy 1.26.
run_pytest numpy1 .venv-np1/bin/python -m pytest -q "${parallel[@]}" tests/python/test_streamsink*.py tests/python/test_wfm*.py \
  tests/python/test_roles*.py tests/python/test_contract.py tests/python/test_cli_spectrum*.py \
  tests/python/test_web_rows.py tests/python/test_sigmf_types.py tests/python/test_sigmf_formats.py

# The examples type-check against the installed package's stubs.
echo "== type check (mypy --strict on the Python examples)"
(cd examples && ../.venv/bin/python -m mypy --strict --no-incremental *.py) || failed+=(mypy)

if [ $quick -eq 0 ]; then
  echo "== native-only build (no Python)"
  ./scripts/native_only.sh || failed+=(native-only)
  ./scripts/sanitizers.sh || failed+=(sanitizers)
  echo "== fuzzing (bounded)"
  ./scripts/fuzz.sh "${DP_FUZZ_SECONDS:-30}" || failed+=(fuzz)
fi

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all test suites passed"
