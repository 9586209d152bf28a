#!/usr/bin/env bash
# Print the path of a Python 3.12 or newer: pyenv's installed versions first
# (PYENV_ROOT, ~/.pyenv, `pyenv root`), then python3.12, python3.13 and
# python3 on PATH. 3.12 is preferred where there is a choice: the second
# virtual environment tests NumPy 1.26, which exists for 3.12 only. Each
# candidate is run to check its version, so that a stale pyenv shim or an
# older python3 is passed over.
#
#   scripts/find_python.sh      exit 0 and the path on stdout, or exit 2
set -uo pipefail

MESSAGE="vantrel needs Python >= 3.12: install pyenv's 3.12 or Debian 13's python3"

is_recent() { "$1" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 12) else 1)' >/dev/null 2>&1; }

candidates() {
  local roots=() root
  [ -n "${PYENV_ROOT:-}" ] && roots+=("$PYENV_ROOT")
  [ -n "${HOME:-}" ] && roots+=("$HOME/.pyenv")
  if command -v pyenv >/dev/null 2>&1; then
    root=$(pyenv root 2>/dev/null) && [ -n "$root" ] && roots+=("$root")
  fi
  for root in "${roots[@]}"; do
    # Newest patch release first within each minor version.
    for minor in 12 13 14; do
      ls -d "$root"/versions/3."$minor".*/bin/python3."$minor" 2>/dev/null | sort -V -r
    done
  done
  for name in python3.12 python3.13 python3; do
    command -v "$name" 2>/dev/null
  done
}

while IFS= read -r py; do
  [ -n "$py" ] && [ -x "$py" ] && is_recent "$py" && { echo "$py"; exit 0; }
done < <(candidates)

echo "$MESSAGE" >&2
exit 2
