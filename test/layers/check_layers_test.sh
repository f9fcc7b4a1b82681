#!/usr/bin/env bash
# scripts/check-layers passes on this checkout, and on a planted tree passes
# the includes that point down and fails each one that points up.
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

[ "$failures" -eq 0 ]
