#!/bin/sh
# Installs the project into a scratch directory, builds the C99 consumer
# against the installed headers and library through the installed
# pkg-config file, and runs it against the installed library.
#
#   c99_consumer.sh MESON BUILD_ROOT SOURCE CC
set -eu
meson=$1
build_root=$2
source=$3
cc=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "c99_consumer: $*" >&2
  exit 1
}

if ! "$meson" install -C "$build_root" --no-rebuild --destdir "$work/root" >"$work/install.log" 2>&1; then
  cat "$work/install.log" >&2
  fail "meson install failed"
fi

pc=$(find "$work/root" -name zuzodivizezi_kelvane.pc | head -n 1)
[ -n "$pc" ] || fail "no zuzodivizezi_kelvane.pc was installed"
PKG_CONFIG_PATH=$(dirname "$pc")
export PKG_CONFIG_PATH
prefix=$(pkg-config --variable=prefix zuzodivizezi_kelvane)
# The file names its final prefix; relocate it to the scratch copy (only
# this file: --define-variable would move gio-2.0 as well).
sed -i "s|^prefix=.*|prefix=$work/root$prefix|" "$pc"
pkgconf() {
  pkg-config "$@" zuzodivizezi_kelvane
}

[ "$(pkgconf --print-requires)" = "gio-2.0" ] || fail "the pkg-config file should require gio-2.0"
includedir=$(pkgconf --variable=includedir)
libdir=$(pkgconf --variable=libdir)
for header in parameter_client.h policykit_kelvane_generated_dbus.h; do
  [ -f "$includedir/$header" ] || fail "$header is not installed in $includedir"
done
[ -e "$libdir/libzuzodivizezi_kelvane.so.1" ] || fail "the library is not installed under its soname"

# shellcheck disable=SC2046 # pkg-config's flags are meant to be split
"$cc" -std=c99 -Wall -Werror -pedantic -o "$work/consumer" "$source" $(pkgconf --cflags --libs) ||
  fail "the consumer does not build"

LD_LIBRARY_PATH=$libdir
export LD_LIBRARY_PATH
ldd "$work/consumer" | grep -q "$libdir/libzuzodivizezi_kelvane.so.1" ||
  fail "the consumer does not load the installed library"
"$work/consumer"
