#!/usr/bin/env bash
# Build the native library alone (-DVANTREL_PYTHON=OFF) in build/native with
# a PATH that leads to no Python 3.12 or NumPy, and run the tests of its
# surface there: the header, the export list (no module entry point), the
# version, and the downstream consumers against an installed prefix (which
# holds the bridge program too, so it is built here).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=build/native
JOBS=${DP_NATIVE_JOBS:-$(nproc 2>/dev/null || echo 2)}
die() { echo "native-only: $*" >&2; exit 1; }

# Only the system's directories: no pyenv shims, no virtual environment.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cmake -S . -B "$BUILD_DIR" -DVANTREL_PYTHON=OFF -DDP_BUILD_BENCH=OFF -DDP_BUILD_EXAMPLES=OFF \
  >"$BUILD_DIR.configure.log" 2>&1 || { cat "$BUILD_DIR.configure.log" >&2; die "configure failed"; }
# The installed programs and the SoapySDR module (where SoapySDR is found)
# go into the prefix the downstream test installs, so they are built too.
targets=(dataplane vantrel-bridge api_header_c api_header_cxx api_version)
available=$(cmake --build "$BUILD_DIR" --target help 2>/dev/null)
for optional in vantrel-capture vantrelSupport; do
  grep -q "\.\.\. $optional\$" <<<"$available" && targets+=("$optional")
done
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}" \
  >/dev/null || die "build failed (run cmake --build $BUILD_DIR to see why)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -R '^(api|downstream)\.' || die "tests failed"
echo "native-only: library built and tested without Python"
