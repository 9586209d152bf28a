#!/usr/bin/env bash
# Regenerate docs/img/spectrum.png, the picture in the README's Tools section:
# vantrel gen streams three tones and noise through a local nats-server and
# vantrel spectrum draws the live stream. Needs the built package (.venv).
#
#   scripts/spectrum_picture.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/img/spectrum.png}
vantrel=.venv/bin/vantrel
[ -x "$vantrel" ] || { echo "spectrum_picture: $vantrel missing: run scripts/build.sh first" >&2; exit 1; }

work=$(mktemp -d /tmp/vantrel-picture-XXXXXX)
server_pid="" spectrum_pid=""
cleanup() {
  [ -n "$spectrum_pid" ] && kill "$spectrum_pid" 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/ports"
nats-server -a 127.0.0.1 -p -1 --ports_file_dir "$work/ports" -l "$work/server.log" </dev/null >/dev/null 2>&1 &
server_pid=$!
url=""
for _ in $(seq 100); do
  f="$work/ports/nats-server_$server_pid.ports"
  [ -s "$f" ] && url=$(grep -o 'nats://127.0.0.1:[0-9]*' "$f" | head -1) && break
  sleep 0.05
done
[ -n "$url" ] || { echo "spectrum_picture: nats-server did not start" >&2; exit 1; }

mkdir -p "$(dirname "$out")"
"$vantrel" spectrum "$url/picture" --out "$out" --fft 2048 --duration 2 2>"$work/spectrum.err" &
spectrum_pid=$!
for _ in $(seq 200); do grep -q reading "$work/spectrum.err" 2>/dev/null && break; sleep 0.05; done
"$vantrel" gen "$url/picture" --rate 2.4M --fc 433.92M --tone 125k:-20 --tone=-300k:-35 --tone 700k:-50 \
  --noise -75 --duration 2.2 --fast
status=0
wait "$spectrum_pid" || status=$?
spectrum_pid=""
cat "$work/spectrum.err" >&2
[ $status -eq 0 ] || exit $status
echo "spectrum_picture: wrote $out"
