#!/bin/sh
# Builds every C program of the README (its ```c blocks) as C99 through the
# build tree's pkg-config file, so that what a newcomer copies compiles.
#
#   readme_snippets.sh README CC PKG_CONFIG_DIR
set -eu
readme=$1
cc=$2
PKG_CONFIG_PATH=$3
export PKG_CONFIG_PATH

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v dir="$work" '
  /^```c$/ { n++; file = sprintf("%s/snippet%d.c", dir, n); inside = 1; next }
  /^```/ { inside = 0; next }
  inside { print > file }' "$readme"
set -- "$work"/snippet*.c
[ -e "$1" ] || { echo "readme_snippets: no C program in $readme" >&2; exit 1; }
status=0
for snippet in "$@"; do
  # shellcheck disable=SC2046 # pkg-config's flags are meant to be split
  if ! "$cc" -std=c99 -Wall -Werror -pedantic -o "${snippet%.c}" "$snippet" \
      $(pkg-config --cflags --libs zuzodivizezi_kelvane) 2>"$work/errors"; then
    echo "readme_snippets: the README's C program number $(basename "$snippet" .c | tr -dc 0-9) does not build:" >&2
    cat "$work/errors" >&2
    status=1
  fi
done
echo "built $# programs"
exit $status
