#!/usr/bin/env bash
# Starts a private bus with a small service built on the skeleton and runs
# the example program that uses the four one-shot calls.
set -euo pipefail
build_dir="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
bus_pid=""
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

dbus-daemon --config-file="$here/tests/data/system-bus.conf" --print-address=3 --nofork --nopidfile \
  3>"$work/address" 2>/dev/null &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/address" ] && break; sleep 0.05; done
export DBUS_SYSTEM_BUS_ADDRESS="$(head -n1 "$work/address")"

"$build_dir/examples/minimal_service" &
service_pid=$!
gdbus wait --system com.zolt.PolicyKitKelvane --timeout 10

echo "\$ parameter_client_example"
"$build_dir/examples/parameter_client_example"
