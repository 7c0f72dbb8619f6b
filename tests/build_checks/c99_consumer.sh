#!/bin/sh
# Installs the project into a scratch directory, checks that the installed
# pkg-config file names the staged headers (in their own directory) and
# library as it stands and under --define-prefix, builds the C99 consumer
# through it and runs it against the installed library.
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
pkgconf() {
  pkg-config "$@" zuzodivizezi_kelvane
}

[ "$(pkgconf --print-requires)" = "gio-2.0" ] || fail "the pkg-config file should require gio-2.0"
# The staged file's directories are right as they stand and under
# --define-prefix (whose guess at the prefix is LIBDIR's parent here).
for define_prefix in "" --define-prefix; do
  # shellcheck disable=SC2086 # an empty option is no option
  includedir=$(pkgconf $define_prefix --variable=includedir)
  # shellcheck disable=SC2086
  libdir=$(pkgconf $define_prefix --variable=libdir)
  case "$includedir:$libdir" in
  "$work/root"*:"$work/root"*) ;;
  *) fail "pkg-config ${define_prefix:-without options} names $includedir and $libdir, outside the staged tree" ;;
  esac
  for header in parameter_client.h policykit_kelvane_generated_dbus.h; do
    [ -f "$includedir/zuzodivizezi_kelvane/$header" ] || fail "$header is not installed in $includedir/zuzodivizezi_kelvane"
    [ ! -e "$includedir/$header" ] || fail "$header is installed at the top of $includedir"
  done
  [ -e "$libdir/libzuzodivizezi_kelvane.so.1" ] || fail "the library is not installed under its soname in $libdir"
  # shellcheck disable=SC2086
  pkgconf $define_prefix --cflags-only-I | grep -q -- "-I$includedir/zuzodivizezi_kelvane " ||
    fail "Cflags do not name $includedir/zuzodivizezi_kelvane"
done

# shellcheck disable=SC2046 # pkg-config's flags are meant to be split
"$cc" -std=c99 -Wall -Werror -pedantic -o "$work/consumer" "$source" $(pkgconf --cflags --libs) ||
  fail "the consumer does not build"

LD_LIBRARY_PATH=$libdir
export LD_LIBRARY_PATH
ldd "$work/consumer" | grep -q "$libdir/libzuzodivizezi_kelvane.so.1" ||
  fail "the consumer does not load the installed library"
"$work/consumer"
