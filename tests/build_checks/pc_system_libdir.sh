#!/bin/sh
# Configures the project for --prefix=/usr, where the library goes into a
# directory the linker searches anyway, and checks that the pkg-config file
# made for installing gives no -L: one of a system directory would come
# before a program's own -L flags. (The /usr/local build of the other checks
# keeps its -L.)
#
#   pc_system_libdir.sh MESON SOURCE
set -eu
meson=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! "$meson" setup "$work/build" "$source" --prefix=/usr -Dtests=false -Dexamples=false \
    -Dintrospection=false -Dman=disabled >"$work/setup.log" 2>&1; then
  cat "$work/setup.log" >&2
  echo "pc_system_libdir: meson setup failed" >&2
  exit 1
fi
pc_dir="$work/build/data"
[ -f "$pc_dir/zuzodivizezi_kelvane.pc" ] || { echo "pc_system_libdir: no pkg-config file" >&2; exit 1; }
libs=$(PKG_CONFIG_DISABLE_UNINSTALLED=1 PKG_CONFIG_PATH=$pc_dir pkg-config --libs zuzodivizezi_kelvane)
case " $libs " in
  *" -lzuzodivizezi_kelvane "*) ;;
  *) echo "pc_system_libdir: the flags \"$libs\" do not link the library" >&2; exit 1 ;;
esac
only_l=$(PKG_CONFIG_DISABLE_UNINSTALLED=1 PKG_CONFIG_PATH=$pc_dir pkg-config --libs-only-L zuzodivizezi_kelvane)
if [ -n "$only_l" ]; then
  echo "pc_system_libdir: the installed file for --prefix=/usr gives \"$only_l\"" >&2
  exit 1
fi
