#!/usr/bin/env bash
# Two builds side by side under the same machine load: short wrk runs against
# the authenticated API route (bench/api) and the small JSON route (bench/http),
# alternating between the builds, with the load average of each run.
# Usage: bench/api/compare.sh <build-before> <build-after> [rounds]
set -euo pipefail
before=$1 after=$2 rounds=${3:-3}
figures() { awk '/Requests\/sec/ {r=$2} / 50%/ {p50=$2} / 99%/ {p99=$2} END {print r, p50, p99}'; }
for ((round = 1; round <= rounds; round++)); do
  for b in "$before" "$after"; do
    load=$(cut -d' ' -f1 /proc/loadavg)
    coproc API { exec "$b/bench/api/nvr_api_bench_server"; }
    read -r port token <&"${API[0]}"
    auth=$(wrk -t4 -c100 -d5s --latency -H "Authorization: Bearer $token" \
      "http://127.0.0.1:$port/client-api/groups/permissions" | figures)
    eval "exec ${API[1]}>&-"
    wait "$API_PID" || true
    coproc HTTP { exec "$b/bench/http/nvr_http_bench_server"; }
    read -r hport <&"${HTTP[0]}"
    json=$(wrk -t4 -c100 -d5s --latency "http://127.0.0.1:$hport/json" | figures)
    eval "exec ${HTTP[1]}>&-"
    wait "$HTTP_PID" || true
    echo "round $round $b load $load | auth req/s p50 p99: $auth | /json req/s p50 p99: $json"
  done
done
