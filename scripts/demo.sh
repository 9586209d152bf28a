#!/usr/bin/env bash
# The main job: a producer (vantrel gen) streams a multi-tone IQ test signal through a
# local NATS server to a native consumer, which reports progress every second
# and a summary at the end. Installs and builds what is missing first.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<USAGE
usage: scripts/demo.sh [--server nats://HOST:PORT] [--name NAME] [--seconds S]
                       [--rate HZ] [--type ci16|ci8|ci32|cf32|cf64] [--block N]
                       [--consumer native|python]
Without --server a NATS server with JetStream is started on a free loopback
port with a temporary store, and stopped again at the end.
USAGE
}

server_url="" name="radio1" seconds=5 rate=4e6 type=ci16 block=262144 consumer=native
while [ $# -gt 0 ]; do
  case $1 in
    --server) server_url=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --type) type=$2; shift 2 ;;
    --block) block=$2; shift 2 ;;
    --consumer) consumer=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

./scripts/setup.sh
./scripts/build.sh
BUILD_DIR=${DP_BUILD_DIR:-build/main}

work=$(mktemp -d /tmp/vantrel-demo-XXXXXX)
server_pid="" consumer_pid=""
cleanup() {
  [ -n "$consumer_pid" ] && kill -TERM "$consumer_pid" 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -z "$server_url" ]; then
  mkdir -p "$work/ports"
  # In a session of its own, so that Ctrl-C reaches producer and consumer but
  # not the server: they end the stream while the server is still up.
  setsid nats-server -a 127.0.0.1 -p -1 --ports_file_dir "$work/ports" -js -sd "$work/store" \
    -l "$work/server.log" </dev/null >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    f="$work/ports/nats-server_$server_pid.ports"
    [ -s "$f" ] && server_url=$(grep -o 'nats://127.0.0.1:[0-9]*' "$f" | head -1) && break
    sleep 0.05
  done
  [ -n "$server_url" ] || { echo "demo: nats-server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
  echo "demo: started nats-server at $server_url (JetStream store in $work/store)"
fi
endpoint="$server_url/$name"

# The consumer subscribes before the producer starts, so no block is missed
# (core NATS subjects keep nothing for late subscribers).
case $consumer in
  native) "$BUILD_DIR/examples/iq_consumer" "$endpoint" 30 "$work/consumer.ready" & ;;
  python) .venv/bin/python examples/iq_consumer.py "$endpoint" --idle 30 \
            --ready-file "$work/consumer.ready" & ;;
  *) usage >&2; exit 2 ;;
esac
consumer_pid=$!
for _ in $(seq 200); do
  [ -e "$work/consumer.ready" ] && break
  kill -0 "$consumer_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -e "$work/consumer.ready" ]; then
  echo "demo: the consumer did not become ready at $endpoint (see its messages above)" >&2
  exit 1
fi

set +e
.venv/bin/vantrel gen "$endpoint" --type "$type" --rate "$rate" --fc 100e6 --duration "$seconds" \
  --block "$block" --tone 100k:-10 --tone=-250k:-14 --noise -40
producer_rc=$?
wait "$consumer_pid"
consumer_rc=$?
set -e
consumer_pid=""
if [ $consumer_rc -eq 130 ]; then
  echo "demo: interrupted"
  exit 130
fi
if [ $producer_rc -ne 0 ] || [ $consumer_rc -ne 0 ]; then
  echo "demo: producer exit $producer_rc, consumer exit $consumer_rc" >&2
  exit 1
fi
echo "demo: done"
