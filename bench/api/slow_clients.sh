#!/usr/bin/env bash
# The node's API server (bench_server.cpp) under 5,000 slow clients without a
# token (slow_clients.py, reopened whenever the node closes them): /health
# latency on fresh connections while they are held, and the server's memory
# and threads before and during the load.
# Usage: bench/api/slow_clients.sh [build-dir | server binary] [clients] [seconds]
set -euo pipefail
here=$(dirname "$0")
target=${1:-build-bench}
bin=$target
[[ -d $target ]] && bin="$target/bench/api/nvr_api_bench_server"
clients=${2:-5000} seconds=${3:-60} sources=${SOURCES:-50}
ulimit -n 20000
coproc SRV { exec "$bin"; }
read -r port _token <&"${SRV[0]}"
pid=$SRV_PID
status() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$pid/status"; }
echo "server pid $pid port $port; idle: RSS $(status VmRSS) KiB, $(status Threads) threads"
/usr/bin/python3 "$here/health_probe.py" "$port" 5
coproc SLOW { exec /usr/bin/python3 "$here/slow_clients.py" "$port" "$clients" "$sources"; }
read -r line <&"${SLOW[0]}"
echo "$line slow clients from $sources addresses"
peak_rss=0 peak_threads=0
sample() {
  local r t
  r=$(status VmRSS) t=$(status Threads)
  ((r > peak_rss)) && peak_rss=$r
  ((t > peak_threads)) && peak_threads=$t
  return 0
}
/usr/bin/python3 "$here/health_probe.py" "$port" "$seconds" &
probe=$!
while kill -0 "$probe" 2>/dev/null; do
  sample
  sleep 1
done
wait "$probe" || true
echo "under load: peak RSS $peak_rss KiB, peak $peak_threads threads"
timeout 2 head -n 1 <&"${SLOW[0]}" || true
eval "exec ${SLOW[1]}>&-"
wait "$SLOW_PID" || true
eval "exec ${SRV[1]}>&-"
wait "$pid" || true
