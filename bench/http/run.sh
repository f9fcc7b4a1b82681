#!/usr/bin/env bash
# Requests/s and latency of a small JSON route at 100 keep-alive connections
# (wrk), then the memory per idle connection with 5,000 idle connections.
# Usage: bench/http/run.sh [build-dir]   (a RelWithDebInfo build without sanitizers)
set -euo pipefail
build=${1:-build-rel}
bin="$build/bench/http/nvr_http_bench_server"
ulimit -n 20000
coproc SRV { exec "$bin"; }
read -r port <&"${SRV[0]}"
pid=$SRV_PID
echo "server pid $pid port $port"
wrk -t4 -c100 -d10s --latency "http://127.0.0.1:$port/json" | sed -n '1,20p'
rss() { awk '/VmRSS/ {print $2}' "/proc/$pid/status"; }
before=$(rss)
coproc IDLE { exec /usr/bin/python3 "$(dirname "$0")/idle_conns.py" "$port" 5000; }
read -r line <&"${IDLE[0]}"
sleep 1
after=$(rss)
echo "$line; RSS before ${before} KiB, after ${after} KiB: $(( (after - before) * 1024 / 5000 )) bytes per idle connection"
threads=$(ls /proc/$pid/task | wc -l)
echo "server threads with 5000 idle connections: $threads"
kill "$IDLE_PID" 2>/dev/null || true
exec {SRV[1]}>&-
wait "$pid" || true
