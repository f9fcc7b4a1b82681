#!/usr/bin/env bash
# A node that records a camera (the fake camera's test pattern at 500 kbit/s;
# for the downloads, noise at 4 Mbit/s), started with the soft limit of open
# files a plain service unit gives (1,024), under one load per row
# (slow_clients.py, every connection reopened a second after the node closes
# it):
#   trickle   1,100 tokenless login heads with "Content-Length: 1000" and a
#             byte of body every 10 s, from 127.0.0.2
#   ws        1,000 /client-api/ws sockets of one logged-in user, held, from
#             127.0.0.2
#   idle      1,250 tokenless keep-alives from 127.0.0.10-59: GET /health
#             answered, then idle, touched with another every 50 s
#   body5     the trickle of the first row from 5 addresses (127.0.0.5-9)
#   download  495 downloads of the largest recorded segment with a token,
#             never read, from 127.0.0.60-64
#   relay     256 silent connections to the RTSP relay from 127.0.0.2
#   relay32   512 silent connections to the RTSP relay from 127.0.0.70-101,
#             16 an address, four times the relay's share for them
#   webrtc    WebRTC offers of one logged-in user, 10 in flight, from
#             127.0.0.2, of viewers that never connect (webrtc_offers.py):
#             each session held until its ICE timeout
#   ws10      600 /client-api/ws sockets of 10 live_view users, each from an
#             address of its own (127.0.0.10-19), held
#   relay300  300 relay readers with the credentials of stream-url from
#             127.0.0.2, each playing the stream
#   burst     200 keep-alive connections with the token from 127.0.0.2,
#             opened at once, 3 requests each, then again a second later
# Each row gets a fresh camera and node, so nothing one load leaves behind
# meets the next. While a load is held (5 s after its clients connected, for
# `seconds`): /health from 127.0.0.3 every 50 ms; a request
# with the token (GET /client-api/cameras) from 127.0.0.4 and from the load's
# first address every 250 ms, as a user apart from the load and one behind
# the same address; a relay reader with the credentials of stream-url
# (ffprobe) every 5 s; the node's descriptors. Then the recording over the
# load's window and the log's "Too many open files" lines; a summary row per
# load, and the table of them at the end.
# Usage: bench/api/trickle.sh [build-dir] [seconds] [row ...]   (all rows by default;
# KEEP=1 keeps the nodes' logs and the probes' output)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-bench}
seconds=${2:-60}
rows=("${@:3}")
((${#rows[@]})) || rows=(trickle ws idle body5 download relay relay32 webrtc ws10 relay300 burst)
node=$(realpath "$build/server/cmd/node/node")
dir=$(mktemp -d /tmp/nvr-trickle-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ -n ${KEEP:-} ]]; then echo "kept $dir"; else rm -rf "$dir"; fi
}
trap cleanup EXIT
ulimit -n 20000  # the clients'; the node gets its own below

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
json() { /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin)$1)"; }
now() { date -u +%Y-%m-%dT%H:%M:%SZ; }

# start_node NAME [camera options]: a fresh camera and a fresh node that
# records it; sets api_port, relay_port, node_pid, log, token, camera,
# stream_url, started.
start_node() {
  ndir="$dir/$1"
  shift
  mkdir -p "$ndir/disk"
  /usr/bin/python3 "$here/../../test/peers/fake_camera.py" --mount /cam=h264 "$@" >"$ndir/camera.out" &
  cam_pid=$!
  pids+=($cam_pid)
  until grep -q READY "$ndir/camera.out" 2>/dev/null; do sleep 0.2; done
  local cam_port=$(awk '/READY/ {print $2}' "$ndir/camera.out")
  api_port=$(free_port) relay_port=$(free_port)
  api=http://127.0.0.1:$api_port
  # Gossip on an address of its own: another node on this machine may hold
  # the gossip port on 127.0.0.1.
  env -i PATH="$PATH" LOCALAPPDATA="$ndir" NVR_STORAGE_PATH="$ndir/disk" \
    NVR_API_ADDR="127.0.0.1:$api_port" NVR_RTSP_RELAY_ADDR="127.0.0.1:$relay_port" \
    NVR_GOSSIP_BIND="127.$((RANDOM % 90 + 2)).$((RANDOM % 254 + 1)).$((RANDOM % 254 + 1))" \
    prlimit --nofile=1024:1024 -- "$node" 2>"$ndir/node.err" &
  node_pid=$!
  pids+=($node_pid)
  log="$ndir/nvr/logs/nvr.log"
  until grep -q '"node started"' "$log" 2>/dev/null; do
    kill -0 "$node_pid" || { cat "$ndir/node.err"; exit 1; }
    sleep 0.2
  done
  grep '"node started"' "$log" | /usr/bin/python3 -c \
    'import json,sys; r=json.loads(sys.stdin.readline()); print("node pid", '"$node_pid"', "open files", r.get("open_files"), "hard", r.get("open_files_hard"))'
  started=$(now)
  curl -sf "$api/client-api/auth/setup" -d '{"login":"admin","password":"bench-password-1"}' >/dev/null
  token=$(curl -sf "$api/client-api/auth/login" -d '{"login":"admin","password":"bench-password-1"}' | json '["access_token"]')
  auth=(-H "Authorization: Bearer $token")
  camera=$(curl -sf "${auth[@]}" "$api/client-api/cameras" \
    -d "{\"name\":\"bench\",\"enabled\":true,\"streams\":[{\"url\":\"rtsp://127.0.0.1:$cam_port/cam\",\"role\":\"main\"}]}" |
    json '["id"]')
  stream_url=$(curl -sf "${auth[@]}" "$api/client-api/cameras/$camera/stream-url" | json '["url"]')
  until segments "$started" | grep -q start_time; do sleep 1; done
  echo "camera $camera recording"
}

# user_tokens N: N new live_view users, logged in; their tokens, comma-separated.
user_tokens() {
  local group tokens=() i
  group=$(curl -sf "${auth[@]}" "$api/client-api/groups" \
    -d "{\"name\":\"viewers-$RANDOM\",\"permissions\":[\"live_view\"]}" | json '["id"]')
  for ((i = 1; i <= $1; i++)); do
    curl -sf "${auth[@]}" "$api/client-api/client-users" \
      -d "{\"login\":\"viewer$i\",\"password\":\"bench-password-1\",\"group_id\":\"$group\"}" >/dev/null
    tokens+=("$(curl -sf "$api/client-api/auth/login" -d "{\"login\":\"viewer$i\",\"password\":\"bench-password-1\"}" | json '["access_token"]')")
  done
  (IFS=,; echo "${tokens[*]}")
}

stop_node() {
  kill "$node_pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$node_pid" 2>/dev/null || break; sleep 0.2; done
  kill -9 "$node_pid" 2>/dev/null || true
  kill "$cam_pid" 2>/dev/null || true
  wait "$node_pid" "$cam_pid" 2>/dev/null || true
}

segments() { curl -sf -m 10 "${auth[@]}" "$api/client-api/cameras/$camera/segments?from=$1&to=$(now)"; }

# Reads a segment list: "largest" prints the id and size of the largest
# segment; "window START END" (epoch seconds; START "-" for the first
# segment's start) the segments over that window and its largest stretch
# without footage, those at either end included.
segment_report() {
  /usr/bin/python3 -c '
import datetime, json, sys
def t(s): return datetime.datetime.fromisoformat(s.replace("Z", "+00:00")).timestamp()
reply = json.load(sys.stdin)
segs = sorted(reply if isinstance(reply, list) else reply.get("segments", []), key=lambda s: t(s["start_time"]))
if sys.argv[1] == "largest":
    s = max(segs, key=lambda s: s["file_size"])
    print(s["id"], s["file_size"])
    sys.exit()
start = t(segs[0]["start_time"]) if sys.argv[2] == "-" else float(sys.argv[2])
end = float(sys.argv[3])
inside = [s for s in segs if t(s["end_time"]) > start and t(s["start_time"]) < end]
cursor, gap = start, 0.0
for s in inside:
    gap = max(gap, t(s["start_time"]) - cursor)
    cursor = max(cursor, t(s["end_time"]))
gap = max(gap, end - cursor)
print(len(inside), "%.2f" % gap)
' "$@"
}

# "...: N answered, M failed; ..." (or "served") as "N/total".
ratio() { sed -E "s/.*: ([0-9]+) $2, ([0-9]+) failed.*/\\1 \\2/" "$1" | awk '{printf "%d/%d", $1, $1 + $2}'; }

relay_reader() {
  local served=0 failed=0 out end=$((SECONDS + seconds))
  while ((SECONDS < end)); do
    out=$(timeout 10 ffprobe -v error -rtsp_transport tcp -show_streams "$stream_url" 2>/dev/null || true)
    if [[ $out == *codec_type=video* ]]; then served=$((served + 1)); else failed=$((failed + 1)); fi
    sleep 5
  done
  echo "relay reader: $served served, $failed failed"
}

summary=("| row | load avg | /health from .3 | p50/p99/max ms | token from .4 | token from the load's address | relay reader | peak fds | segments | largest gap s (before the load) | EMFILE lines | load: node closed, refused, answers |"
         "|---|---|---|---|---|---|---|---|---|---|---|---|")

# run_row NAME PORT COUNT SOURCES KIND [slow_clients options]: the load held for
# `seconds` with the probes beside it, then its summary row.
run_row() {
  local name=$1 port=$2 count=$3 sources=$4 kind=$5
  shift 5
  local out="$ndir/out"
  # The load's addresses as slow_clients.py reads them; the first is the
  # stranger's, where a user behind the same address asks too.
  local first=${sources%-*} last=${sources#*-}
  [[ $sources == *-* ]] || first=2 last=$((1 + sources))
  local stranger=127.0.0.$first addresses=127.0.0.$first
  ((last > first)) && addresses+="-$last"
  mkdir -p "$out"
  local window_start=$(date +%s.%N)
  mkfifo "$out/load.in"
  /usr/bin/python3 "$here/${load_script:-slow_clients.py}" "$port" "$count" "$sources" "$kind" "$@" <"$out/load.in" >"$out/load.txt" &
  local load_pid=$!
  exec {load_in}>"$out/load.in"
  until grep -q held "$out/load.txt"; do kill -0 "$load_pid"; sleep 0.2; done
  echo "$(head -n 1 "$out/load.txt") $kind clients from $addresses to port $port"
  sleep 5  # the load's connections in place before the probes begin

  /usr/bin/python3 "$here/health_probe.py" "$api_port" "$seconds" 127.0.0.3 >"$out/health.txt" &
  local probe=$!
  local token_probe=(--path /client-api/cameras --header "Authorization: Bearer $token" --every 0.25)
  /usr/bin/python3 "$here/health_probe.py" "$api_port" "$seconds" 127.0.0.4 "${token_probe[@]}" >"$out/token.txt" &
  local others=($!)
  /usr/bin/python3 "$here/health_probe.py" "$api_port" "$seconds" "$stranger" "${token_probe[@]}" >"$out/stranger.txt" &
  others+=($!)
  relay_reader >"$out/relay.txt" &
  others+=($!)
  local peak_fds=0 fds
  while kill -0 "$probe" 2>/dev/null; do
    fds=$(ls "/proc/$node_pid/fd" 2>/dev/null | wc -l || true)
    ((fds > peak_fds)) && peak_fds=$fds
    sleep 1
  done
  wait "$probe" "${others[@]}" || true
  local load_avg=$(cut -d' ' -f1 /proc/loadavg)
  exec {load_in}>&-
  wait "$load_pid" || true
  local window_end=$(date +%s.%N)
  cat "$out/health.txt" "$out/token.txt" "$out/stranger.txt" "$out/relay.txt"
  echo "node: peak $peak_fds descriptors of 1024; load generator at the end: $(tail -n 1 "$out/load.txt")"

  sleep 12  # the segment open at the end of the load closes
  local list segs gap before
  list=$(segments "$started" || true)
  read -r segs gap <<<"$(segment_report window "$window_start" "$window_end" <<<"$list" || echo "? ?")"
  # A gap before the load is the machine's or the node's own, not the load's.
  read -r _ before <<<"$(segment_report window - "$window_start" <<<"$list" || echo "? ?")"
  echo "recording: $segs segments over the load's $(awk "BEGIN {printf \"%.0f\", $window_end - $window_start}") s," \
    "largest gap $gap s (before the load: $before s)"
  local emfile=$(grep -c 'Too many open files' "$log" || true)
  echo "log: $emfile lines with \"Too many open files\""
  local health=$(sed -E 's/.*p50 ([^ ]+) ms, p99 ([^ ]+) ms, max ([^ ]+) ms/\1\/\2\/\3/' "$out/health.txt")
  local load=$(tail -n 1 "$out/load.txt" | sed -E 's/.*closed by node ([0-9]+) refused ([0-9]+) (.*)/\1, \2, \3/')
  summary+=("| $name | $load_avg | $(ratio "$out/health.txt" answered) | $health | $(ratio "$out/token.txt" answered) | $(ratio "$out/stranger.txt" answered) ($stranger) | $(ratio "$out/relay.txt" served) | $peak_fds | $segs | $gap ($before) | $emfile | $load |")
  echo "${summary[-1]}"
}

for i in "${!rows[@]}"; do
  row=${rows[i]}
  echo "== $row ($(uptime | sed 's/.*load/load/'))"
  camera_options=()
  # A download must be larger than what a never-read connection's socket
  # buffers take in (about 4 MB on loopback), or the node writes it all and
  # closes the file: noise at 4 Mbit/s gives 10 s segments of about 5 MB.
  [[ $row == download ]] && camera_options=(--pattern snow --bitrate 4000)
  start_node "$i-$row" "${camera_options[@]}"
  case $row in
    trickle) run_row trickle "$api_port" 1100 1 "trickle body" ;;
    ws) run_row ws "$api_port" 1000 1 websocket --token "$token" ;;
    idle) run_row idle "$api_port" 1250 10-59 "idle keepalive" ;;
    body5) run_row body5 "$api_port" 1100 5-9 "trickle body" ;;
    download)
      # Recorded long enough that the largest segment is a whole one.
      until (($(segments "$started" | grep -o start_time | wc -l) >= 3)); do sleep 2; done
      read -r segment size <<<"$(segments "$started" | segment_report largest)"
      echo "downloads of segment $segment, $size bytes"
      run_row download "$api_port" 495 60-64 download --token "$token" --segment "$segment"
      ;;
    relay) run_row relay "$relay_port" 256 1 silent ;;
    relay32) run_row relay32 "$relay_port" 512 70-101 silent ;;
    webrtc)
      load_script=webrtc_offers.py run_row webrtc "$api_port" 10 1 webrtc --token "$token" --camera "$camera"
      ;;
    ws10) run_row ws10 "$api_port" 600 10-19 websocket --token "$(user_tokens 10)" ;;
    relay300) run_row relay300 "$relay_port" 300 1 "relay reader" --url "$stream_url" ;;
    burst) run_row burst "$api_port" 200 1 burst --token "$token" ;;
    *) echo "unknown row $row" >&2; exit 2 ;;
  esac
  stop_node
done
echo "== summary, $seconds s per row"
printf '%s\n' "${summary[@]}"
