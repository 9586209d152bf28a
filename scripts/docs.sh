#!/usr/bin/env bash
# Generate the API reference (HTML) from include/dataplane.h into build/docs/html.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v doxygen >/dev/null; then
  if [ "$(id -u)" -eq 0 ]; then apt-get install -y -qq doxygen >/dev/null
  else sudo apt-get install -y -qq doxygen >/dev/null; fi
fi
mkdir -p build/docs
doxygen Doxyfile
echo "docs: build/docs/html/index.html"
