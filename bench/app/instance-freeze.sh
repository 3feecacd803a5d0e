#!/bin/sh
# A page's next through this instance to the new title of the other instance it directs, and the time
# from SIGSTOP of that other instance to an error in this instance's state message. Both instances take
# port 6123, so each runs in a network namespace of its own, joined by a veth pair (needs root).
# Run: bench/app/instance-freeze.sh build/bench/bench/bench_app [freezes] [commands]
set -eu
bench=$(realpath "$1")
freezes=${2:-3}
commands=${3:-30}
a=bxbench-player-$$
b=bxbench-other-$$
pidfile=$(mktemp -u /tmp/bxbench-pid.XXXXXX)
cleanup() { ip netns del "$a" 2>/dev/null || true; ip netns del "$b" 2>/dev/null || true; rm -f "$pidfile"; }
trap cleanup EXIT
ip netns add "$a"
ip netns add "$b"
ip link add bxa$$ type veth peer name bxb$$
ip link set bxa$$ netns "$a"
ip link set bxb$$ netns "$b"
ip -n "$a" addr add 10.251.0.1/24 dev bxa$$
ip -n "$b" addr add 10.251.0.2/24 dev bxb$$
for ns in "$a" "$b"; do ip -n "$ns" link set lo up; done
ip -n "$a" link set bxa$$ up
ip -n "$b" link set bxb$$ up
export QT_QPA_PLATFORM=offscreen
ip netns exec "$a" "$bench" player-instance "$pidfile" >/dev/null 2>&1 &
player=$!
ip netns exec "$b" "$bench" instance-freezes 10.251.0.1 "$pidfile" "$freezes" "$commands" 2>/dev/null
wait "$player"
