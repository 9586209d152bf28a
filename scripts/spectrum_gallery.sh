#!/usr/bin/env bash
# Regenerate the pictures of docs/gallery.md with the scenes and commands the
# spectrum tests run (tests/python/spectrum_scenes.py): a three-capture
# recording with annotations and --utc, narrow carriers at FFT 8192, and a
# live stream through a local nats-server. Needs the built package (.venv).
#
#   scripts/spectrum_gallery.sh [OUTDIR]     (default docs/img)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/img}
python=.venv/bin/python
[ -x "$python" ] || { echo "spectrum_gallery: $python missing: run scripts/build.sh first" >&2; exit 1; }
"$python" tests/python/spectrum_scenes.py "$out"
echo "spectrum_gallery: wrote $out/spectrum_three_captures.png, spectrum_narrow_carriers.png, spectrum_live.png"
