#!/usr/bin/env bash
# Requests/s and latency of the API server's whole chain under wrk at 100
# keep-alive connections: GET /health (open) and GET
# /client-api/groups/permissions (token check, permission gate, small JSON).
# Usage: bench/api/run.sh [build-dir]   (a Release build without sanitizers)
set -euo pipefail
build=${1:-build-bench}
bin="$build/bench/api/nvr_api_bench_server"
duration=${DURATION:-10s}
coproc SRV { exec "$bin"; }
read -r port token <&"${SRV[0]}"
echo "server pid $SRV_PID port $port"
echo "== GET /health"
wrk -t4 -c100 -d"$duration" --latency "http://127.0.0.1:$port/health" | sed -n '1,20p'
echo "== GET /client-api/groups/permissions (authenticated)"
wrk -t4 -c100 -d"$duration" --latency -H "Authorization: Bearer $token" \
  "http://127.0.0.1:$port/client-api/groups/permissions" | sed -n '1,20p'
exec {SRV[1]}>&-
wait "$SRV_PID" || true
