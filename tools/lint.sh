#!/usr/bin/env bash
# Formatting (clang-format) and static checks (clang-tidy) on the project's
# own sources. Fails on any difference or warning.
set -euo pipefail
build_dir="$1"
cd "$(dirname "${BASH_SOURCE[0]}")/.."

mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h' | grep -v '/corpus/')
status=0
if ! clang-format --dry-run --Werror "${sources[@]}"; then
  echo "lint: formatting differs; run clang-format -i on the files above" >&2
  status=1
fi

# The C++ sources of the library and its programs (the C headers and C
# examples keep C idioms that the modernize checks would flag).
mapfile -t tidy_sources < <(git ls-files 'src/*.cpp')
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
# One clang-tidy per core, a file at a time: each file's checks stand alone.
if ! printf '%s\0' "${tidy_sources[@]}" |
  xargs -0 -n 1 -P "$(nproc)" clang-tidy -p "$build_dir" --quiet >"$report" 2>/dev/null; then
  status=1
fi
if grep -q -E 'warning:|error:' "$report"; then
  grep -E -A3 'warning:|error:' "$report" >&2
  echo "lint: clang-tidy reported the warnings above" >&2
  status=1
fi
[ $status -eq 0 ] && echo "lint: clean (${#sources[@]} files formatted, ${#tidy_sources[@]} checked by clang-tidy)"
exit $status
