#!/usr/bin/env bash
# scripts/check-layers passes on this checkout, and on a planted tree passes
# the includes that point down and fails each one that points up; between
# folders of server/internal it passes a face and fails any other header.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
check="$here/scripts/check-layers"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

expect() {  # expect pass|fail name root
  local want=$1 name=$2 root=$3 got=pass
  bash "$check" "$root" 2>"$tmp/err" || got=fail
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: want $want, got $got"
    cat "$tmp/err"
    failures=$((failures + 1))
  fi
}

expect pass "this checkout" "$here"

# One case per line: the including file, the included header, the outcome.
while read -r from to want; do
  tree="$tmp/tree"
  rm -rf "$tree"
  mkdir -p "$tree/$(dirname "$from")"
  printf '#pragma once\n#include <string>\n#include "%s"\n' "$to" >"$tree/$from"
  expect "$want" "$from includes $to" "$tree"
done <<'CASES'
server/platform/http/a.h      server/platform/core/error.h    pass
server/pkg/logger/a.cpp       server/platform/core/error.h    pass
server/internal/capture/a.h   server/pkg/media/hub.h          pass
server/cmd/node/wiring.cpp    server/internal/storage/db.h    pass
server/platform/http/a.cpp    server/pkg/logger/logger.h      fail
server/platform/core/a.h      server/internal/storage/db.h    fail
server/platform/rtsp/a.cpp    server/cmd/node/run.h           fail
server/pkg/models/a.h         server/internal/storage/db.h    fail
server/pkg/logger/a.cpp       server/cmd/node/config.h        fail
server/internal/capture/a.h   server/cmd/node/wiring.h        fail
server/internal/capture/a.cpp         server/internal/capture/session.h           pass
server/internal/api/a.cpp             server/internal/capture/capturer.h          pass
server/internal/api/a.cpp             server/internal/capture/session.h           fail
server/internal/streaming/a.h         server/internal/capture/recording_sink.h    fail
server/internal/streaming/a.cpp       server/internal/capture/manager.h           fail
server/internal/streaming/a_ptest.cpp server/internal/capture/manager.h           pass
server/internal/streaming/a_test.cpp  server/internal/capture/session_test_util.h pass
server/internal/streaming/a_test.cpp  server/internal/capture/session.h           fail
server/internal/incident/a.h          server/internal/incident/incidents.h        pass
server/internal/incident/a.h          server/internal/api/services.h              fail
server/internal/incident/a_itest.cpp  server/internal/api/http/server.h           fail
server/internal/incident/a_itest.cpp  server/internal/api/api_testing.h           fail
server/internal/api/push/a.cpp        server/internal/api/http/reply.h            pass
server/internal/vision/a.cpp          server/internal/storage/store_codec.h       fail
server/internal/api/a.h               server/internal/discovery/discovery.h       pass
server/internal/api/a.h               server/internal/discovery/discoverer.h      fail
server/internal/api/a.h               server/internal/timesync/clock_sync.h       pass
server/internal/api/a.cpp             server/internal/timesync/timesync.h         fail
server/internal/api/a_ptest.cpp       server/internal/timesync/timesync.h         pass
CASES

# The failure names the file, the line and the include.
mkdir -p "$tmp/named/server/pkg/x"
printf '\n  #  include "server/internal/y/z.h"\n' >"$tmp/named/server/pkg/x/x.cpp"
if bash "$check" "$tmp/named" 2>"$tmp/err" ||
  ! grep -q 'server/pkg/x/x.cpp:2: pkg must not include internal' "$tmp/err"; then
  echo "FAIL the report names the place"
  cat "$tmp/err"
  failures=$((failures + 1))
fi

# A sideways failure names the place and the folder whose face was passed.
mkdir -p "$tmp/side/server/internal/api"
printf '#pragma once\n#include "server/internal/capture/session.h"\n' \
  >"$tmp/side/server/internal/api/x.h"
if bash "$check" "$tmp/side" 2>"$tmp/err" ||
  ! grep -q 'server/internal/api/x.h:2: api must include only the faces of capture' "$tmp/err"; then
  echo "FAIL the sideways report names the place"
  cat "$tmp/err"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
