#!/usr/bin/env bash
# Where scripts/find_python.sh looks for Python >= 3.12, run in an empty
# environment of its own per case: a PATH of basic tools, a HOME without
# pyenv, and only the interpreters the case puts there. A machine whose
# system python3 is already 3.12 or newer runs the cases without it.
#
#   test_find_python.sh SOURCE_DIR [PYTHON_3_12_OR_NEWER]
set -uo pipefail
src=$1 recent=${2:-}
work=$(mktemp -d /tmp/vantrel-find-python-XXXXXX)
trap 'rm -rf "$work"' EXIT
message="vantrel needs Python >= 3.12: install pyenv's 3.12 or Debian 13's python3"

# The system's python3 when it is older than 3.12: the interpreter that must
# be passed over.
old=""
if [ -x /usr/bin/python3 ] && ! /usr/bin/python3 -c 'import sys; sys.exit(sys.version_info >= (3, 12))'; then
  old=/usr/bin/python3
fi
if [ -n "$recent" ]; then
  recent=$("$recent" -c 'import sys; print(sys._base_executable)') || { echo "cannot run $recent"; exit 1; }
fi

tools=$work/tools
mkdir -p "$tools"
for t in bash env sh ls sort dirname basename cat grep sed head id dpkg-query mktemp rm; do
  p=$(command -v "$t") && ln -s "$p" "$tools/$t"
done

failures=0
# run_case NAME EXPECTED_STATUS EXPECTED_OUTPUT SETUP...: SETUP lines (run with
# $case as the case's directory) place interpreters in $case/bin or a pyenv
# tree in $case/home/.pyenv.
run_case() {
  local name=$1 want_status=$2 want=$3; shift 3
  local case=$work/$name
  want=${want//CASE/$case}
  mkdir -p "$case/bin" "$case/home"
  local line
  for line in "$@"; do eval "$line" || { echo "FAIL $name: setup '$line' failed"; failures=$((failures + 1)); return; }; done
  local out status
  out=$(env -i HOME="$case/home" PATH="$case/bin:$tools" bash "$src/scripts/find_python.sh" 2>&1)
  status=$?
  if [ "$status" -ne "$want_status" ] || [ "$out" != "$want" ]; then
    echo "FAIL $name: exit $status, output '$out'; expected exit $want_status, '$want'"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

link_old='[ -z "$old" ] || ln -s "$old" "$case/bin/python3"'
run_case nothing_recent 2 "$message" "$link_old"
# A pyenv tree that holds only an old version, and a stale python3.12 shim
# that fails when run, are both passed over.
run_case stale_shim_and_old_pyenv 2 "$message" "$link_old" \
  'printf "#!/bin/sh\necho \"pyenv: python3.12: command not found\" >&2\nexit 127\n" >"$case/bin/python3.12"; chmod +x "$case/bin/python3.12"' \
  '[ -z "$old" ] || { mkdir -p "$case/home/.pyenv/versions/3.11.9/bin"; ln -s "$old" "$case/home/.pyenv/versions/3.11.9/bin/python3.11"; }'

if [ -n "$recent" ]; then
  run_case python312_on_path 0 "CASE/bin/python3.12" "$link_old" 'ln -s "$recent" "$case/bin/python3.12"'
  run_case python3_is_recent 0 "CASE/bin/python3" 'ln -s "$recent" "$case/bin/python3"'
  run_case pyenv_version_before_path 0 "CASE/home/.pyenv/versions/3.12.7/bin/python3.12" "$link_old" \
    'mkdir -p "$case/home/.pyenv/versions/3.12.7/bin"; ln -s "$recent" "$case/home/.pyenv/versions/3.12.7/bin/python3.12"; ln -s "$recent" "$case/bin/python3.13"'
else
  echo "skip the cases that need an interpreter >= 3.12 (none given)"
fi

# setup.sh itself stops with the same message and status before installing anything.
case=$work/setup_without_python
mkdir -p "$case/home"
out=$(env -i HOME="$case/home" PATH="$tools" bash "$src/scripts/setup.sh" 2>&1)
status=$?
if [ "$status" -ne 2 ] || [ "$out" != "$message" ]; then
  echo "FAIL setup_without_python: exit $status, output '$out'"
  failures=$((failures + 1))
else
  echo "ok   setup_without_python"
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
