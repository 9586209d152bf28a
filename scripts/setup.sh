#!/usr/bin/env bash
# Install everything the build, the tests and the demo need on Debian 12:
# apt packages and the project's Python (3.12 or newer) virtual environments.
# Idempotent: a second run only checks. Stops with a clear message on failure.
#
#   scripts/setup.sh [--gnuradio] [--browser]
#       --gnuradio: also GNU Radio and gr-osmosdr (Debian's python3), for the
#                   interop tests
#       --browser:  also Debian's Chromium (about 414 MB), for the tests of
#                   `vantrel web` in a real headless browser
set -euo pipefail
cd "$(dirname "$0")/.."
gnuradio=0
browser=0
for arg in "$@"; do
  case $arg in
    --gnuradio) gnuradio=1 ;;
    --browser) browser=1 ;;
    *) echo "setup: unknown argument '$arg' (usage: scripts/setup.sh [--gnuradio] [--browser])" >&2; exit 2 ;;
  esac
done

APT_PACKAGES=(build-essential cmake ninja-build pkg-config git unzip
  libnats-dev nats-server
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libzmq3-dev
  clang libclang-rt-14-dev
  openssl libssl-dev iproute2 nftables vde2
  soapysdr-tools libsoapysdr-dev python3-soapysdr python3-numpy soapysdr-module-audio
  jackd2)

die() { echo "setup: $*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "need root (or sudo) to run: $*"; fi
}

# Python 3.12 or newer from wherever it is installed; none: exit 2 with the
# message find_python.sh prints.
PY312=$(./scripts/find_python.sh) || exit 2

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq || die "apt-get update failed"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null \
    || die "apt-get install failed for: ${missing[*]}"
fi
# GNU Radio with gr-zeromq, and gr-osmosdr's rtl_tcp source: the flowgraphs
# the ZeroMQ and rtl_tcp doors (and the SigMF reader) are tested against.
# Without recommends it is about 150 packages and no desktop.
if [ $gnuradio -eq 1 ]; then
  gr_missing=()
  # inspectrum and a virtual display: a third-party viewer the recordings are opened in.
  for p in gnuradio gr-osmosdr inspectrum xvfb xdotool imagemagick; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || gr_missing+=("$p")
  done
  if [ ${#gr_missing[@]} -gt 0 ]; then
    echo "setup: installing ${gr_missing[*]}"
    as_root apt-get update -qq || die "apt-get update failed"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${gr_missing[@]}" \
      >/dev/null || die "apt-get install failed for: ${gr_missing[*]}"
  fi
fi

# Headless Chromium drives the page of `vantrel web` in its tests (over the
# DevTools protocol); without recommends, no desktop comes with it.
if [ $browser -eq 1 ] && ! dpkg-query -W -f='${Status}' chromium 2>/dev/null | grep -q "install ok installed"; then
  echo "setup: installing chromium"
  as_root apt-get update -qq || die "apt-get update failed"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends chromium \
    >/dev/null || die "apt-get install failed for: chromium"
fi

# What the test run needs in every environment: pytest-xdist spreads the
# Python suites over several processes (most tests wait on servers and
# children, so this pays even on two cores); nats-py for interop;
# websocket-client is the tests' DevTools client and WebSocket viewer.
TEST_TOOLS=("pytest>=8" "pytest-xdist>=3" "nats-py>=2.6" "scikit-build-core>=0.10" "websocket-client>=1.6")

make_venv() {  # dir, numpy requirement
  local dir=$1 numpy=$2
  shift 2
  local extra=("$@")
  if [ ! -x "$dir/bin/python" ]; then
    echo "setup: creating $dir from $PY312"
    "$PY312" -m venv "$dir" || die "cannot create virtual environment $dir"
  fi
  if ! "$dir/bin/python" - "$numpy" "${extra[@]}" "${TEST_TOOLS[@]}" <<'PY' 2>/dev/null
import sys, importlib.metadata as md
from packaging.requirements import Requirement
need = sys.argv[1:]
for r in map(Requirement, need):
    if md.version(r.name) not in r.specifier:
        raise SystemExit(1)
PY
  then
    echo "setup: installing Python packages into $dir"
    "$dir/bin/python" -m pip install -q --upgrade pip packaging >/dev/null || die "pip upgrade failed in $dir"
    "$dir/bin/python" -m pip install -q "$numpy" "${extra[@]}" "${TEST_TOOLS[@]}" \
      || die "pip install failed in $dir"
  fi
}

# What the vantrel command needs (SigMF files, progress, the spectrum picture,
# ZeroMQ for GNU Radio, the web view's server; its client side also drives
# Chromium in the tests).
TOOL_PACKAGES=("sigmf>=1.2" "tqdm>=4.60" "matplotlib>=3.8" "pyzmq>=25" "aiohttp>=3.9")
# mypy checks the Python examples against the package's type stubs.
# SciPy is for the benchmarks only (bench/cli/bench_spectrum.py sets
# signal.welch beside vantrel spectrum); nothing in the package or the tests
# imports it.
make_venv .venv "numpy>=2,<3" "mypy>=1.8" "scipy>=1.11" "${TOOL_PACKAGES[@]}"
# The oldest NumPy release for the interpreter (1.26 for Python 3.12, 2.1 for
# 3.13): the module must import on it too.
case $("$PY312" -c 'import sys; print(sys.version_info[1])') in
  12) oldest_numpy="numpy>=1.26,<1.27" ;;
  13) oldest_numpy="numpy>=2.1,<2.2" ;;
  *) oldest_numpy="numpy>=2,<3" ;;
esac
make_venv .venv-np1 "$oldest_numpy" "${TOOL_PACKAGES[@]}"
# Benchmark only: iceoryx2, the peer of the shm:// figures from Python
# (bench/shm/bench_shm_python.py). Nothing else uses it, so a machine
# without it still sets up; the benchmark then skips its rows with the reason.
if ! .venv/bin/python -c 'import iceoryx2' 2>/dev/null; then
  .venv/bin/python -m pip install -q "iceoryx2==0.10.0" \
    || echo "setup: iceoryx2 could not be installed; its benchmark rows will be skipped" >&2
fi
echo "setup: ready"
