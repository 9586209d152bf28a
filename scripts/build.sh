#!/usr/bin/env bash
# Build everything once: the wheel build drives the project's CMake build in
# build/main with tests, benchmarks and examples switched on, so ctest, the
# benchmarks and the demo all reuse that one tree. The wheel is then installed
# into both virtual environments (NumPy 2 and NumPy 1.26).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${DP_BUILD_DIR:-build/main}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}

rm -rf build/dist
.venv/bin/python -m pip wheel --no-build-isolation --no-deps -q -w build/dist \
  -Cbuild-dir="$BUILD_DIR" \
  -Ccmake.define.DP_BUILD_TESTS=ON -Ccmake.define.DP_BUILD_BENCH=ON \
  -Ccmake.define.DP_BUILD_EXAMPLES=ON . \
  || { echo "build: the build failed (see above)" >&2; exit 1; }
wheel=$(ls build/dist/vantrel-*.whl)
for venv in .venv .venv-np1; do
  "$venv/bin/python" -m pip install -q --no-deps --force-reinstall "$wheel" \
    || { echo "build: cannot install $wheel into $venv" >&2; exit 1; }
done
echo "build: $BUILD_DIR ready, $(basename "$wheel") installed"
