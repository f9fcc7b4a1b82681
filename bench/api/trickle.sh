#!/usr/bin/env bash
# A node that records a camera, started with the soft limit of open files a
# plain service unit gives (1,024), under clients from one address that each
# send a login head with "Content-Length: 1000" and then a byte of body every
# 10 s (slow_clients.py, reopened whenever the node closes them): /health
# latency from another address while they are held, the node's descriptors,
# and the gaps in the camera's recording over the whole run.
# Usage: bench/api/trickle.sh [build-dir] [clients] [seconds]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
clients=${2:-1100} seconds=${3:-60}
node=$(realpath "$build/server/cmd/node/node")
dir=$(mktemp -d /tmp/nvr-trickle-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
ulimit -n 20000  # the clients'; the node gets its own below

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
json() { /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
now() { date -u +%Y-%m-%dT%H:%M:%SZ; }

/usr/bin/python3 "$here/../../test/peers/fake_camera.py" --mount /cam=h264 >"$dir/camera.out" &
pids+=($!)
until grep -q READY "$dir/camera.out" 2>/dev/null; do sleep 0.2; done
cam_port=$(awk '/READY/ {print $2}' "$dir/camera.out")

api_port=$(free_port)
api=http://127.0.0.1:$api_port
mkdir -p "$dir/disk"
env -i PATH="$PATH" LOCALAPPDATA="$dir" NVR_STORAGE_PATH="$dir/disk" \
  NVR_API_ADDR="127.0.0.1:$api_port" NVR_RTSP_RELAY_ADDR="127.0.0.1:$(free_port)" \
  NVR_GOSSIP_BIND=127.0.0.1 \
  prlimit --nofile=1024:1024 -- "$node" 2>"$dir/node.err" &
node_pid=$!
pids+=($node_pid)
log="$dir/nvr/logs/nvr.log"
until grep -q '"node started"' "$log" 2>/dev/null; do
  kill -0 "$node_pid" || { cat "$dir/node.err"; exit 1; }
  sleep 0.2
done
grep '"node started"' "$log" | /usr/bin/python3 -c \
  'import json,sys; r=json.loads(sys.stdin.readline()); print("node pid", '"$node_pid"', "open files", r.get("open_files"), "hard", r.get("open_files_hard"))'

curl -sf "$api/client-api/auth/setup" -d '{"login":"admin","password":"bench-password-1"}' >/dev/null
token=$(curl -sf "$api/client-api/auth/login" -d '{"login":"admin","password":"bench-password-1"}' | json '["access_token"]')
auth=(-H "Authorization: Bearer $token")
camera=$(curl -sf "${auth[@]}" "$api/client-api/cameras" \
  -d "{\"name\":\"bench\",\"enabled\":true,\"streams\":[{\"url\":\"rtsp://127.0.0.1:$cam_port/cam\",\"role\":\"main\"}]}" |
  json '["id"]')
from=$(now)
segments() {
  curl -sf "${auth[@]}" "$api/client-api/cameras/$camera/segments?from=$from&to=$(now)"
}
until segments | grep -q start_time; do sleep 1; done
echo "camera $camera recording"

coproc SLOW { exec /usr/bin/python3 "$here/slow_clients.py" "$api_port" "$clients" 1 "trickle body"; }
read -r line <&"${SLOW[0]}"
echo "$line trickling clients from 127.0.0.2"
peak_fds=0
/usr/bin/python3 "$here/health_probe.py" "$api_port" "$seconds" 127.0.0.3 &
probe=$!
while kill -0 "$probe" 2>/dev/null; do
  fds=$(ls "/proc/$node_pid/fd" | wc -l)
  ((fds > peak_fds)) && peak_fds=$fds
  sleep 1
done
wait "$probe" || true
echo "node: peak $peak_fds descriptors of 1024"
timeout 2 head -n 1 <&"${SLOW[0]}" || true
eval "exec ${SLOW[1]}>&-"
wait "$SLOW_PID" || true

sleep 12  # the segment open at the end of the load closes
segments | /usr/bin/python3 -c '
import datetime, json, sys
def t(s): return datetime.datetime.fromisoformat(s.replace("Z", "+00:00"))
reply = json.load(sys.stdin)
segs = reply if isinstance(reply, list) else reply.get("segments", [])
segs = sorted(segs, key=lambda s: t(s["start_time"]))
gaps = [(t(b["start_time"]) - t(a["end_time"])).total_seconds() for a, b in zip(segs, segs[1:])]
span = (t(segs[-1]["end_time"]) - t(segs[0]["start_time"])).total_seconds() if segs else 0
print("recording: %d segments over %.1f s, largest gap %.2f s" % (len(segs), span, max(gaps, default=0)))
'
echo "log: $(grep -c 'Too many open files' "$log" || true) lines with \"Too many open files\""
