#!/usr/bin/env bash
# Prints the path of a Debian 12 root file system that can boot with
# systemd and install the project's packages without the network; makes it
# on the first run and keeps it in the cache for every later one.
#
#   tests/system/rootfs.sh
#
# The directory's name carries a hash of the mirror and the package list,
# so a change to either makes a new one instead of reusing a stale tree. It
# is built under a temporary name and renamed at the end: a run killed
# half-way leaves no tree that a later run would take for a whole one.
set -euo pipefail

cache="${KELVANE_ROOTFS_CACHE:-/var/cache/kelvane-system-test}"
suite=bookworm

# The archive that apt-get on this machine installs Debian 12 from, as apt
# itself reads its sources (sources.list and deb822 files in
# sources.list.d alike); KELVANE_MIRROR overrides it.
machine_mirror() {
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(TARGET_OF)' 2>/dev/null |
    awk -v suite="$suite" '$2 == suite && $3 == "main" && $4 == "deb" && $1 ~ /^(https?|file):/ {
      sub(/\/$/, "", $1); print $1; exit }'
}
mirror="${KELVANE_MIRROR:-$(machine_mirror)}"
if [ -z "$mirror" ]; then
  echo "rootfs: apt's sources on this machine name no $suite main archive over http, https or file;" \
    "set KELVANE_MIRROR to one" >&2
  exit 1
fi

# Everything the packages depend on, so that apt-get installs them from the
# local .deb files alone; bpftool shows the firewall attached to the
# service's cgroup, python3-gi loads the typelib.
include=(
  systemd systemd-sysv libpam-systemd dbus polkitd xml-core procps
  libglib2.0-0 libstdc++6 gir1.2-glib-2.0 libgirepository-1.0-1
  libglib2.0-dev pkg-config python3-gi bpftool
)

hash="$(printf '%s\n' "$suite" "$mirror" "${include[@]}" | sha256sum | cut -c1-12)"
root="$cache/$suite-$hash"
if [ -d "$root" ]; then
  echo "$root"
  exit 0
fi

mkdir -p "$cache"
work="$(mktemp -d "$cache/.$suite-$hash.XXXXXX")"
# debootstrap mounts /proc and more in the tree; a killed one leaves them.
cleanup() {
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | sort -r | xargs -r umount -l
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
echo "rootfs: debootstrap $suite from $mirror into $root (once per machine)" >&2
debootstrap --variant=minbase --include="$(IFS=,; echo "${include[*]}")" \
  "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 || {
  tail -n 30 "$work/debootstrap.log" >&2
  exit 1
}
# A machine id of its own for every container made from the tree,
# and no apt lists: apt-get install ./x.deb needs none.
: >"$work/root/etc/machine-id"
rm -rf "$work/root/var/lib/apt/lists/"* "$work/root/var/cache/apt/archives/"*.deb
# Another run may have finished the same tree first.
mv -T "$work/root" "$root" 2>/dev/null || [ -d "$root" ]
echo "$root"
