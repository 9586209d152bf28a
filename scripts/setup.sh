#!/usr/bin/env bash
# Install everything the build, the tests and the demo need on Debian 12:
# apt packages and the project's Python 3.12 virtual environments.
# Idempotent: a second run only checks. Stops with a clear message on failure.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(build-essential cmake ninja-build pkg-config git unzip
  libnats-dev nats-server
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libzmq3-dev
  clang libclang-rt-14-dev
  openssl libssl-dev iproute2 nftables vde2)

die() { echo "setup: $*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else die "need root (or sudo) to run: $*"; fi
}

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

find_python312() {
  local root
  for cand in "${PYENV_ROOT:-}" "$HOME/.pyenv" /root/.pyenv; do
    [ -n "$cand" ] || continue
    for py in "$cand"/versions/3.12.*/bin/python3.12; do
      [ -x "$py" ] && { echo "$py"; return 0; }
    done
  done
  if command -v pyenv >/dev/null; then
    root=$(pyenv root)
    for py in "$root"/versions/3.12.*/bin/python3.12; do
      [ -x "$py" ] && { echo "$py"; return 0; }
    done
  fi
  command -v python3.12 2>/dev/null && return 0
  return 1
}

PY312=$(find_python312) || die "Python 3.12 not found (looked in pyenv's versions/3.12.* and PATH)"

make_venv() {  # dir, numpy requirement
  local dir=$1 numpy=$2
  if [ ! -x "$dir/bin/python" ]; then
    echo "setup: creating $dir from $PY312"
    "$PY312" -m venv "$dir" || die "cannot create virtual environment $dir"
  fi
  if ! "$dir/bin/python" - "$numpy" <<'PY' 2>/dev/null
import sys, importlib.metadata as md
from packaging.requirements import Requirement
need = [sys.argv[1], "pytest>=8", "nats-py>=2.6", "scikit-build-core>=0.10"]
for r in map(Requirement, need):
    if md.version(r.name) not in r.specifier:
        raise SystemExit(1)
PY
  then
    echo "setup: installing Python packages into $dir"
    "$dir/bin/python" -m pip install -q --upgrade pip packaging >/dev/null || die "pip upgrade failed in $dir"
    "$dir/bin/python" -m pip install -q "$numpy" "pytest>=8" "nats-py>=2.6" "scikit-build-core>=0.10" \
      || die "pip install failed in $dir"
  fi
}

make_venv .venv "numpy>=2,<3"
# The oldest NumPy release for Python 3.12: the module must import on it too.
make_venv .venv-np1 "numpy>=1.26,<1.27"
echo "setup: ready"
