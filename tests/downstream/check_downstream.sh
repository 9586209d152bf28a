#!/usr/bin/env bash
# Install BUILD into a fresh prefix, build the downstream project against it
# with find_package and with pkg-config, run both programs against a real
# nats-server, and check what they and the library need at run time.
#
#   check_downstream.sh BUILD_DIR PROJECT_DIR WORK_DIR CC CXX CXX_EXAMPLE
set -euo pipefail
build=$1 project=$2 work=$3 cc=$4 cxx=$5 cxx_example=$6

fail() { echo "downstream: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install failed (see $work/install.log)"

# What the install holds: the object once, its links, the headers, no Python.
lib=$prefix/lib/libvantrel.so
[ -L "$lib" ] && [ -L "$lib.0" ] || fail "libvantrel.so and libvantrel.so.0 must be links"
real=$(readlink -f "$lib")
case "$(basename "$real")" in libvantrel.so.[0-9]*.[0-9]*.[0-9]*) ;; *) fail "the object is $real" ;; esac
readelf -d "$real" | grep -q 'Library soname: \[libvantrel.so.0\]' || fail "SONAME of $real is not libvantrel.so.0"
for header in dataplane.h dataplane_version.h dataplane.hpp; do
  [ -f "$prefix/include/vantrel/$header" ] || fail "include/vantrel/$header is missing"
done
python_files=$(find "$prefix" \( -name 'wfm_sink*' -o -name '*.py' -o -path '*/vantrel/interrupt*' \) -print)
[ -z "$python_files" ] || fail "the native install holds Python files: $python_files"
! readelf -d "$real" | grep -q 'libpython' || fail "$real needs libpython"

# The programs the build made are in bin/ (the bridge always, the capture
# where SoapySDR was found), whichever build this is, and run on the
# prefix's object.
for tool in bridge/vantrel-bridge capture/vantrel-capture; do
  name=$(basename "$tool")
  if [ "$name" = vantrel-bridge ] || [ -x "$build/tools/$tool" ]; then
    installed=$prefix/bin/$name
    [ -x "$installed" ] || fail "bin/$name is missing"
    resolved=$(ldd "$installed" | awk '$1 == "libvantrel.so.0" {print $3}')
    [ "$(readlink -f "$resolved")" = "$real" ] || fail "bin/$name loads libvantrel.so.0 from '$resolved', not the prefix"
    "$installed" --help >/dev/null || fail "bin/$name --help failed"
  fi
done

# Consumer 1: find_package(vantrel CONFIG REQUIRED) in a project of its own.
CC=$cc CXX=$cxx cmake -S "$project" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DDOWNSTREAM_CXX_SOURCE="$cxx_example" \
  >"$work/cmake-configure.log" 2>&1 || { cat "$work/cmake-configure.log" >&2; fail "find_package configure failed"; }
cmake --build "$work/cmake-build" >"$work/cmake-build.log" 2>&1 \
  || { cat "$work/cmake-build.log" >&2; fail "find_package build failed"; }

# Consumer 2: plain compiler lines from pkg-config, #include <dataplane.h>.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cflags=$(pkg-config --cflags vantrel) || fail "pkg-config --cflags vantrel failed"
libs=$(pkg-config --libs vantrel) || fail "pkg-config --libs vantrel failed"
libdir=$(pkg-config --variable=libdir vantrel)
mkdir -p "$work/pc-build"
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic -DDOWNSTREAM_PLAIN_INCLUDE $cflags \
  "$project/round_trip.c" -o "$work/pc-build/downstream_c" $libs -Wl,-rpath,"$libdir" \
  || fail "pkg-config build failed"

programs=("$work/cmake-build/downstream_c" "$work/pc-build/downstream_c")
[ -x "$work/cmake-build/downstream_cxx" ] || fail "the C++ example did not build against the prefix"

# Each program takes the installed object and no interpreter.
for program in "${programs[@]}" "$work/cmake-build/downstream_cxx"; do
  readelf -d "$program" | grep -q 'Shared library: \[libvantrel.so.0\]' || fail "$program does not need libvantrel.so.0"
  resolved=$(ldd "$program" | awk '$1 == "libvantrel.so.0" {print $3}')
  [ "$(readlink -f "$resolved")" = "$real" ] || fail "$program loads libvantrel.so.0 from '$resolved', not the prefix"
  ! ldd "$program" | grep -q libpython || fail "$program loads libpython"
done

# A real server on a free loopback port.
mkdir -p "$work/ports"
nats-server -a 127.0.0.1 -p -1 --ports_file_dir "$work/ports" -l "$work/server.log" </dev/null >/dev/null 2>&1 &
server_pid=$!
url=""
for _ in $(seq 200); do
  f=$work/ports/nats-server_$server_pid.ports
  [ -s "$f" ] && url=$(grep -o 'nats://127.0.0.1:[0-9]*' "$f" | head -1) && break
  sleep 0.05
done
[ -n "$url" ] || fail "nats-server did not start"

n=0
for program in "${programs[@]}"; do
  n=$((n + 1))
  out=$("$program" "$url/downstream$n") || fail "$program failed: $out"
  grep -q "^downstream: 4096 cf32 samples out and back" <<<"$out" || fail "$program said: $out"
  echo "$out"
done
echo "downstream: find_package and pkg-config consumers pass"
