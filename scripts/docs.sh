#!/usr/bin/env bash
# Generate the API reference (HTML) from include/dataplane.h into build/docs/html.
# Installs doxygen and graphviz (doxygen draws its graphs with dot) when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo "$@"
  else echo "docs: need root (or sudo) to run: $*" >&2; exit 1; fi
}
if ! command -v doxygen >/dev/null || ! command -v dot >/dev/null; then
  echo "docs: installing doxygen and graphviz" >&2
  as_root apt-get update -qq || { echo "docs: apt-get update failed" >&2; exit 1; }
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq doxygen graphviz >/dev/null \
    || { echo "docs: apt-get install doxygen graphviz failed" >&2; exit 1; }
fi
mkdir -p build/docs
doxygen Doxyfile
echo "docs: build/docs/html/index.html"
