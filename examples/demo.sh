#!/usr/bin/env bash
# A scripted session with kelvaned and kelvanectl on a private bus.
#
#   examples/demo.sh BUILD_DIR
#
# Starts a private bus that behaves like the system bus and kelvaned on a
# temporary store with the defaults in examples/demo-defaults.ini, then
# prints each command before its output. Cleans up on the way out.
set -euo pipefail

build_dir="$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kelvaned_bin="$build_dir/src/service/kelvaned"
kelvanectl_bin="$build_dir/src/cli/kelvanectl"
example_bin="$build_dir/examples/parameter_client_example"
for program in "$kelvaned_bin" "$kelvanectl_bin" "$example_bin"; do
  [ -x "$program" ] || { echo "demo: $program is missing; build first (./run build)" >&2; exit 1; }
done

# The programs print UTF-8 quotes; keep them readable in a plain C locale.
[ "$(locale charmap 2>/dev/null)" = UTF-8 ] || export LC_ALL=C.UTF-8

work="$(mktemp -d -t kelvane-demo.XXXXXX)"
bus_pid=""
service_pid=""
cleanup() {
  cd /
  if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; wait "$service_pid" 2>/dev/null || true; fi
  if [ -n "$bus_pid" ]; then kill "$bus_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The commands are shown as a user would type them.
kelvanectl() { "$kelvanectl_bin" "$@"; }
# Line-buffered, so that its output and the library's log lines keep their order.
parameter_client_example() { stdbuf -oL "$example_bin" "$@"; }

bold=""; plain=""
if [ -t 1 ]; then bold=$'\e[1m'; plain=$'\e[0m'; fi
say() { printf '\n%s# %s%s\n' "$bold" "$*" "$plain"; }
# Prints COMMAND, runs it, and shows its exit status when it is not 0; the
# status is left in $last_status for the narration.
last_status=0
step() {
  printf '%s$ %s%s\n' "$bold" "$1" "$plain"
  last_status=0
  eval "$1" || last_status=$?
  [ "$last_status" -eq 0 ] || echo "(exit status $last_status)"
}

start_service() {
  # A normal user may write too: the writer group is the user's own.
  "$kelvaned_bin" --system --store "$work/parameters" --defaults "$here/examples/demo-defaults.ini" \
    --writer-group "$(id -gn)" 2>>"$work/kelvaned.log" &
  service_pid=$!
  gdbus wait --system com.zolt.PolicyKitKelvane --timeout 10 >/dev/null
}

stop_service() {
  kill -TERM "$service_pid"
  wait "$service_pid" || true
  service_pid=""
}

# The store and the service's log live here; the session runs here too.
cd "$work"

# dbus-daemon prints its address and pid once it listens, then forks away.
{ read -r address; read -r bus_pid; } < <(dbus-daemon --config-file="$here/tests/data/system-bus.conf" \
  --fork --print-address=1 --print-pid=1 --nopidfile)
export DBUS_SYSTEM_BUS_ADDRESS="$address"
# Nothing in the demo may reach the user's own session bus.
export DBUS_SESSION_BUS_ADDRESS="$address"

say "kelvaned runs on a private bus in $work, store ./parameters, defaults examples/demo-defaults.ini"
start_service

say "The parameters: the defaults, one NAME=VALUE line each, sorted (a newline in a value shows as \\n)"
step 'kelvanectl list'

say "Set a parameter, then read one value (printed alone) and several (NAME=VALUE lines)"
step 'kelvanectl set display.brightness 80'
step 'kelvanectl get display.brightness'
step 'kelvanectl get display.brightness network.hostname motd'

say "A value from standard input, byte for byte, and JSON output for scripts"
step "printf 'line one\\nline two\\n' | kelvanectl set greeting -"
step 'kelvanectl --json get greeting display.brightness'

say "Errors: the service says what is wrong, and the exit status tells the kind of failure"
step "kelvanectl set 'bad name!' value"
refused_status=$last_status
step 'kelvanectl get no.such.parameter'
missing_status=$last_status
step 'kelvanectl frobnicate'
usage_status=$last_status
say "The exit statuses: $refused_status for a value the service refused, $missing_status for no such parameter, $usage_status for a usage error"

say "Synchronise: the service writes its store, a GLib key file (defaults are not copied into it)"
step 'kelvanectl sync'
step 'cat parameters'

say "Restart the service (SIGTERM, then a new process): the synchronised values are back"
stop_service
start_service
step 'kelvanectl get display.brightness greeting'

say "The C example: the four one-shot calls of parameter_client.h"
step 'parameter_client_example'
step 'kelvanectl --json list'

say "Stop the service: the one-shot calls log why they failed and return NULL or 0"
stop_service
step 'parameter_client_example 2>&1'

say "The service's log (names and counts, never a value)"
step 'cat kelvaned.log'

say "Done"
