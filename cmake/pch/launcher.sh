#!/usr/bin/env bash
# Compiler launcher of the precompiled-header targets:
#   launcher.sh <source dir> <build dir> <ccache> <compiler> <args...>
# Compiles through ccache, then writes <out>.gch.sum, which ccache hashes in
# place of the .gch for every unit that uses it (pch_external_checksum).
#
# GCC writes a different .gch each time it compiles the same header. Were the
# .gch itself hashed, a unit would hit only with the very .gch it was cached
# with, and every unit of a checkout would miss once its .gch was compiled
# again (another checkout's build of the same header replacing the cache
# entry, or the entry evicted). The sum is what the .gch is made of instead:
# the arguments, without the checkout's paths, and the preprocessed headers.
set -euo pipefail
source_dir=$1 build_dir=$2
shift 2

out=""
prev=""
for arg in "$@"; do
  [[ $prev == -o ]] && out=$arg
  prev=$arg
done
if [[ $out != *.gch ]]; then
  exec "$@"
fi

rm -f "$out.sum"
"$@"

shift  # ccache
preprocess=()
skip_next=false
for arg in "$@"; do
  if $skip_next; then
    skip_next=false
  elif [[ $arg == -o || $arg == -MF || $arg == -MT ]]; then
    skip_next=true
  elif [[ $arg != -MD && $arg != -c && $arg != -fpch-preprocess ]]; then
    preprocess+=("$arg")
  fi
done
{
  for arg in "$@"; do
    arg=${arg//$build_dir/<build>}
    printf '%s\n' "${arg//$source_dir/<source>}"
  done
  "${preprocess[@]}" -E -P
} | sha256sum >"$out.sum.tmp"
mv "$out.sum.tmp" "$out.sum"
