#!/bin/sh
# Runs the scan bench in an unprivileged namespace of its own: a veth pair
# whose far end has no address, so no host of 192.0.2.0/24 answers.
# Usage: bench/discovery/run.sh build-dir/bench/discovery/nvr_discovery_bench
set -e
bin=$(readlink -f "$1")
exec unshare -rn sh -c '
set -e
ip link set lo up
unshare -n sleep 600 >/dev/null 2>&1 & inner=$!
while [ "$(readlink /proc/$inner/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.05; done
ip link add nvr0 type veth peer name nvr1
ip link set nvr1 netns $inner
ip addr add 192.0.2.1/24 dev nvr0
ip link set nvr0 up
nsenter -t $inner -n --preserve-credentials ip link set nvr1 up
"$0" 192.0.2.0/24; rc=$?
kill $inner
exit $rc' "$bin"
