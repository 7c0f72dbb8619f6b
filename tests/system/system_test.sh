#!/usr/bin/env bash
# Installs the Debian packages in a throw-away Debian 12 booted with systemd
# and checks the service as an administrator gets it: bus activation through
# the unit, the sandbox on the running process, the store, who may write,
# polkit, reloading, a reboot, removal and purge; then, in a chroot of the
# same tree with a bus started by hand and no systemd, what the package's
# scripts do without it: an upgrade, removal and purge.
#
#   tests/system/system_test.sh PACKAGE_DIR
#
# PACKAGE_DIR holds the .deb files (./run package). Runs as root. The root
# file system comes from rootfs.sh and is never written: the container boots
# from an overlay whose upper directory lives in a temporary directory, kept
# across the reboot and removed at the end with everything else this run
# made (cgroups, mounts, nspawn's propagation directory), also on failure.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
package_dir="$(cd "${1:?usage: system_test.sh PACKAGE_DIR}" && pwd)"
mapfile -t debs < <(cd "$package_dir" && ls -- *.deb | grep -v -- '-dbgsym_')
[ ${#debs[@]} -gt 0 ] || { echo "system test: no .deb files in $package_dir" >&2; exit 1; }

root="$("$here/rootfs.sh")"
# Unique per run, so that runs side by side share no machine, cgroup or
# directory.
name="kelvane-st-$$-$RANDOM"
work="$(mktemp -d "${TMPDIR:-/tmp}/kelvane-system-test.XXXXXX")"
merged="$work/merged"
# The host has both cgroup hierarchies (v1 "systemd" and v2 "unified"); a
# subtree of each keeps this container apart from any other.
cgroups=(/sys/fs/cgroup/unified/"nspawn-$name" /sys/fs/cgroup/systemd/"nspawn-$name")
nspawn_pid=""
leader=""
checks=0

cleanup() {
  local status=$?
  set +e
  stop_chroot
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    wait_gone "$nspawn_pid" 30 || kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  mountpoint -q "$merged" && umount "$merged"
  for cgroup in "${cgroups[@]}"; do
    [ -d "$cgroup" ] && find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null
  done
  rm -rf "/run/systemd/nspawn/propagate/$name"
  rm -rf --one-file-system "$work"
  if [ "$status" -eq 0 ]; then
    echo "system test: $checks checks passed"
  else
    echo "system test: FAILED after $checks checks passed" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The chroot without systemd: its processes (the bus, kelvaned) are ended
# by their root directory, then its mounts go.
chroot_root="$work/chroot"
stop_chroot() {
  local pid
  [ -d "$chroot_root" ] || return 0
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$chroot_root" ] && kill -KILL "$pid" 2>/dev/null
  done
  awk -v w="$chroot_root" '$2 == w || index($2, w "/") == 1 { print $2 }' /proc/mounts | sort -r |
    xargs -r umount -l
}

ok() {
  checks=$((checks + 1))
  echo "ok $checks - $*"
}

# Prints what was checked and the evidence, then stops the run.
fail() {
  echo "FAIL - $1" >&2
  shift
  [ $# -gt 0 ] && printf '%s\n' "$@" | sed 's/^/    /' >&2
  exit 1
}

# True once process $1 has gone, false after $2 seconds.
wait_gone() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# Runs a command in the container, in every namespace of its PID 1.
inside() { nsenter -t "$leader" -a "$@"; }

# Waits until the container's journal of this boot has a line with the
# fixed string $1; a bound of 30 s only catches a line that never comes.
wait_journal() {
  local deadline=$((SECONDS + 30))
  until inside journalctl -b -o cat --no-pager | grep -qF -- "$1"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "the journal never shows: $1" \
      "$(inside journalctl -b -o short --no-pager | tail -n 20)"
    sleep 0.05
  done
}

boot() {
  mkdir -p "$merged"
  mountpoint -q "$merged" ||
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay-work" "$merged"
  for cgroup in "${cgroups[@]}"; do mkdir -p "$cgroup"; done
  # --register=no --keep-unit: no machined or systemd on the host to talk
  # to; --system-call-filter=bpf lets the container's systemd attach the
  # unit's IP firewall.
  (
    for cgroup in "${cgroups[@]}"; do echo "$BASHPID" >"$cgroup/cgroup.procs"; done
    exec systemd-nspawn -q -D "$merged" -M "$name" -b --register=no --keep-unit \
      --console=pipe --system-call-filter=bpf --bind-ro="$package_dir:/srv/debs" \
      </dev/null >>"$work/console.log" 2>&1
  ) &
  nspawn_pid=$!
  local deadline=$((SECONDS + 30)) pid
  leader=""
  while [ -z "$leader" ]; do
    for pid in $(pgrep -P "$nspawn_pid" || true); do
      [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && leader=$pid
    done
    kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn exited" "$(tail -n 20 "$work/console.log")"
    [ -n "$leader" ] || [ "$SECONDS" -lt "$deadline" ] || fail "no systemd inside the container after 30 s"
    [ -n "$leader" ] || sleep 0.05
  done
  # PID 1 answers once its bus socket is up, then waits for the boot to end.
  # Until then systemctl says "offline" and why, with an exit status that
  # depends on how far PID 1 got: the text tells, not the status. The bound
  # only catches a boot that never ends; a loaded machine stretches it.
  local state
  deadline=$((SECONDS + 120))
  while state="$(timeout 120 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1)"; [ "$state" != running ] &&
    grep -q 'Failed to connect to bus' <<<"$state" && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 0.05
  done
  [ "$state" = running ] ||
    fail "the container boots to running" "state: $state" "$(inside systemctl --failed --no-pager 2>&1)"
}

# SIGTERM to nspawn is a clean poweroff of the container.
poweroff() {
  kill -TERM "$nspawn_pid"
  wait_gone "$nspawn_pid" 60 || fail "the container powers off within 60 s" "$(tail -n 20 "$work/console.log")"
  wait "$nspawn_pid" || fail "systemd-nspawn exits 0 after the poweroff" "$(tail -n 20 "$work/console.log")"
  nspawn_pid=""
}

# Runs kelvanectl as $1 (a user of the container, with that user's groups).
as_user() {
  local user=$1
  shift
  inside setpriv --reuid="$user" --regid="$(inside id -g "$user")" --init-groups kelvanectl --no-ask-password "$@"
}

expect_value() {
  local got
  got="$(inside kelvanectl get "$1" 2>&1)" || fail "kelvanectl get $1" "$got"
  [ "$got" = "$2" ] || fail "$1 is “$2”" "got: $got"
}

mkdir -p "$work/upper" "$work/overlay-work"
boot
ok "Debian 12 boots to running in the container ($name)"

install_log="$(inside env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  "${debs[@]/#//srv/debs/}" 2>&1)" || fail "apt-get install of the packages" "$install_log"
for deb in "${debs[@]}"; do
  package="${deb%%_*}"
  inside dpkg-query -W -f='${Status}' "$package" | grep -q 'install ok installed' ||
    fail "$package is installed" "$install_log"
done
ok "apt-get install ${debs[*]} (from the rootfs's own packages, no network)"

inside getent group kelvane >/dev/null || fail "systemd-sysusers made the group kelvane" "$install_log"
[ "$(inside stat -c '%a %U' /var/lib/kelvane)" = "700 root" ] ||
  fail "systemd-tmpfiles made /var/lib/kelvane 0700 root" "$(inside ls -ld /var/lib/kelvane)"
[ "$(inside systemctl is-active kelvaned)" != active ] || fail "installing does not start kelvaned"
ok "installing made the group kelvane and /var/lib/kelvane (0700) and left kelvaned stopped"

inside sh -c 'printf "[parameters]\nsite.name=container\n" >/etc/kelvane/defaults.d/10-site.conf'
expect_value site.name container
wait_journal "Activating via systemd: service name='com.zolt.PolicyKitKelvane' unit='kelvaned.service'"
wait_journal "Started kelvaned.service"
ok "the first kelvanectl get as root bus-activated kelvaned through systemd"

pid="$(inside systemctl show -P MainPID kelvaned)"
[ "$pid" -gt 0 ] || fail "kelvaned runs" "$(inside systemctl status kelvaned --no-pager 2>&1)"
# The unit sets what kelvaned would otherwise start itself again for, so the
# process keeps its own name in ps and the journal.
[ "$(inside cat /run/kelvane/kelvaned.pid)" = "$pid" ] ||
  fail "the unit's kelvaned keeps its pid in /run/kelvane/kelvaned.pid" "$(inside ls -la /run/kelvane 2>&1)"
comm="$(inside cat "/proc/$pid/comm")"
[ "$comm" = kelvaned ] || fail "kelvaned runs under its own name" "/proc/$pid/comm: $comm"
status="$(inside cat "/proc/$pid/status")"
for field in 'NoNewPrivs:	1' 'Seccomp:	2' 'CapPrm:	0000000000000000' 'CapEff:	0000000000000000' \
  'CapBnd:	0000000000000000' 'CapAmb:	0000000000000000'; do
  grep -qF "$field" <<<"$status" || fail "kelvaned's /proc/$pid/status has “$field”" "$status"
done
ok "kelvaned runs with no new privileges, a seccomp filter and no capabilities"

[ "$(inside readlink "/proc/$pid/ns/user")" != "$(inside readlink /proc/1/ns/user)" ] ||
  fail "kelvaned has its own user namespace" "$(inside ls -l "/proc/$pid/ns/")"
touch_out="$(inside nsenter -t "$pid" -m touch /etc/kelvane/probe 2>&1)" &&
  fail "/etc is read-only for kelvaned" "touch /etc/kelvane/probe inside its mount namespace succeeded"
grep -q 'Read-only file system' <<<"$touch_out" || fail "/etc is read-only for kelvaned" "$touch_out"
ok "kelvaned has its own user namespace and sees /etc read-only"

interfaces="$(inside sed -n 's/^ *\([^:]*\):.*/\1/p' "/proc/$pid/net/dev")"
[ "$interfaces" = lo ] || fail "kelvaned's network namespace has only lo" "$interfaces"
cgroup="$(inside systemctl show -P ControlGroup kelvaned)"
hierarchy=/sys/fs/cgroup
inside test -e "$hierarchy/cgroup.controllers" || hierarchy=/sys/fs/cgroup/unified
firewall="$(inside bpftool cgroup show "$hierarchy$cgroup" 2>&1)"
grep -q 'cgroup_inet_ingress.*sd_fw_ingress' <<<"$firewall" && grep -q 'cgroup_inet_egress.*sd_fw_egress' <<<"$firewall" ||
  fail "systemd's IP firewall is attached to $cgroup" "$firewall"
ok "kelvaned's network namespace has only lo, and the BPF firewall is attached to $cgroup"

# A socket(AF_INET) from inside the running service cannot be asked for, so
# a probe runs under the shipped unit's own sandbox, with only the command
# and what it needs to start (no bus name, no state directory) changed.
inside sh -c 'sed -e "s/^Type=dbus/Type=oneshot/" -e "/^BusName=/d" -e "/^ExecReload=/d" -e "/^Restart=/d" \
  -e "/^StateDirectory/d" -e "s|^ExecStart=.*|ExecStart=/bin/bash -c \"exec 3<>/dev/tcp/127.0.0.1/9\"|" \
  /lib/systemd/system/kelvaned.service >/run/systemd/system/kelvane-inet-probe.service && systemctl daemon-reload'
inside systemctl start kelvane-inet-probe.service 2>/dev/null && fail "the probe under kelvaned's sandbox cannot open an AF_INET socket"
wait_journal "/dev/tcp/127.0.0.1/9: Address family not supported by protocol"
inside sh -c 'rm /run/systemd/system/kelvane-inet-probe.service && systemctl daemon-reload && systemctl reset-failed'
ok "kelvaned's sandbox refuses AF_INET sockets (socket: Address family not supported by protocol)"

security="$(inside systemd-analyze security kelvaned --no-pager 2>&1 | sed -n 's/.*Overall exposure level for kelvaned.service: \([0-9.]*\).*/\1/p')"
[ -n "$security" ] && awk -v s="$security" 'BEGIN { exit !(s <= 1.0) }' ||
  fail "systemd-analyze security kelvaned is at most 1.0" "$(inside systemd-analyze security kelvaned --no-pager 2>&1 | tail -n 3)"
ok "systemd-analyze security kelvaned: $security"

marker="kelvane-secret-$RANDOM$RANDOM"
inside kelvanectl set display.brightness 80 >/dev/null
inside kelvanectl set audit.marker "$marker" >/dev/null
inside kelvanectl sync >/dev/null
modes="$(inside stat -c '%a %U %n' /var/lib/kelvane /var/lib/kelvane/parameters)"
[ "$modes" = "700 root /var/lib/kelvane
600 root /var/lib/kelvane/parameters" ] || fail "the store is /var/lib/kelvane/parameters, 0700/0600 root" "$modes"
inside grep -qxF "audit.marker=$marker" /var/lib/kelvane/parameters ||
  fail "the store holds what was set" "$(inside cat /var/lib/kelvane/parameters)"
ok "the store is /var/lib/kelvane/parameters, directory 0700 and file 0600, owned by root"

inside useradd --no-create-home --groups kelvane kvwriter
writer_uid="$(inside id -u kvwriter)"
out="$(as_user kvwriter set team.size 4 2>&1)" || fail "a member of kelvane may write" "$out"
expect_value team.size 4
out="$(as_user nobody set team.size 5 2>&1)" && fail "nobody may not write" "$out"
grep -q 'team.size' <<<"$out" || fail "the refusal names the parameter" "$out"
expect_value team.size 4
ok "kvwriter (group kelvane) writes; nobody is refused: $out"

# polkitd reads its rules when it starts; restarting it makes the new rule
# count from the next question on.
inside sh -c 'cat >/etc/polkit-1/rules.d/50-kelvane-system-test.rules' <<'EOF'
polkit.addRule(function(action, subject) {
    if (action.id == "com.zolt.PolicyKitKelvane.set-parameter" &&
        action.lookup("parameter").indexOf("guest.") == 0 && subject.user == "nobody") {
        return polkit.Result.YES;
    }
});
EOF
inside systemctl restart polkit
out="$(as_user nobody set guest.colour blue 2>&1)" || fail "the polkit rule lets nobody write under guest." "$out"
expect_value guest.colour blue
out="$(as_user nobody set team.size 6 2>&1)" && fail "the rule grants nobody nothing outside guest." "$out"
expect_value team.size 4
ok "a rule in /etc/polkit-1/rules.d lets nobody write guest.* through the container's polkitd, nothing else"

before="$(inside kelvanectl list)"
inside sh -c 'printf "[parameters]\nsite.motd=hello\n" >/etc/kelvane/defaults.d/50-motd.conf'
inside systemctl reload kelvaned ||
  fail "systemctl reload kelvaned" "$(inside journalctl -b -u kelvaned -o short --no-pager | tail -n 15)"
wait_journal "1 defaults added (site.motd)"
expect_value site.motd hello
after="$(inside kelvanectl list | grep -v '^site.motd=')"
[ "$after" = "$before" ] || fail "the reload keeps every value" "before:" "$before" "after:" "$after"
[ "$(inside systemctl show -P MainPID kelvaned)" = "$pid" ] || fail "the reload does not restart kelvaned"
ok "systemctl reload kelvaned picks up a new defaults file and keeps every value"

journal="$(inside journalctl -b -o verbose --no-pager)"
for line in "Accepted SetParameter of “team.size” from uid $writer_uid" \
  "Accepted SetParameter of “guest.colour” from uid 65534" "Refused SetParameter of “team.size” from uid 65534"; do
  grep -qF "$line" <<<"$journal" || fail "the journal has “$line”" "$(inside journalctl -b -u kelvaned -o cat --no-pager)"
done
grep -qF "$marker" <<<"$journal" && fail "no value reaches the journal" "$(grep -F "$marker" <<<"$journal")"
ok "the journal has the audit lines of accepted and refused writes, and no value"

inside kelvanectl set reboot.survivor yes >/dev/null
poweroff
boot
expect_value reboot.survivor yes
expect_value team.size 4
ok "a value set without a sync is still there after a poweroff and a new boot"

out="$(inside python3 -c 'import gi; gi.require_version("Kelvane", "1.0"); from gi.repository import Kelvane; print(Kelvane.get_param("guest.colour"))' 2>&1)"
[ "$out" = blue ] || fail "the typelib works from Python" "$out"
# The pkg-config file names its directories relative to its own place.
out="$(inside sh -c 'cd "$(pkg-config --variable=includedir zuzodivizezi_kelvane)" && realpath zuzodivizezi_kelvane/parameter_client.h &&
  cd "$(pkg-config --variable=libdir zuzodivizezi_kelvane)" && realpath libzuzodivizezi_kelvane.so' 2>&1)"
[ "$out" = "/usr/include/zuzodivizezi_kelvane/parameter_client.h
$(inside sh -c 'realpath /usr/lib/*/libzuzodivizezi_kelvane.so')" ] || fail "pkg-config names the installed headers and library" "$out"
ok "the typelib answers from Python (Kelvane.get_param) and pkg-config names the installed headers"

out="$(inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y kelvaned 2>&1)" || fail "apt-get remove kelvaned" "$out"
state="$(inside systemctl is-active kelvaned || true)"
[ "$state" = inactive ] || fail "removing kelvaned stops the service" "state: $state"
left="$(inside sh -c 'for p in /proc/[0-9]*; do readlink "$p/exe"; done' 2>/dev/null | grep kelvaned || true)"
[ -z "$left" ] || fail "no kelvaned process is left" "$left"
inside grep -qxF "reboot.survivor=yes" /var/lib/kelvane/parameters ||
  fail "removing keeps the store" "$(inside ls -la /var/lib/kelvane 2>&1)"
inside test -f /etc/kelvane/kelvaned.conf || fail "removing keeps the configuration"
ok "apt-get remove kelvaned stops the service and keeps the store and /etc/kelvane"

out="$(inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y kelvaned 2>&1)" || fail "apt-get purge kelvaned" "$out"
inside test -e /var/lib/kelvane && fail "purging deletes /var/lib/kelvane" "$(inside ls -la /var/lib/kelvane)"
inside test -e /etc/kelvane && fail "purging deletes /etc/kelvane" "$(inside ls -laR /etc/kelvane)"
ok "apt-get purge kelvaned deletes /var/lib/kelvane and /etc/kelvane"

poweroff
ok "the container powers off cleanly"

# The same tree as a chroot: no systemd runs there (no /run/systemd/system),
# as on a machine without it, and the system bus is started by hand; the
# bus starts kelvaned itself through its activation helper.
mkdir -p "$chroot_root" "$work/chroot-upper" "$work/chroot-work"
mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/chroot-upper,workdir=$work/chroot-work" "$chroot_root"
mount -t proc proc "$chroot_root/proc"
# A /dev of its own, without the host's /dev/log: no syslog either.
mount -t tmpfs -o mode=0755 tmpfs "$chroot_root/dev"
for node in null zero full random urandom tty; do
  touch "$chroot_root/dev/$node"
  mount --bind "/dev/$node" "$chroot_root/dev/$node"
done
mount -t tmpfs tmpfs "$chroot_root/run"
mount -t tmpfs tmpfs "$chroot_root/tmp"
mkdir -p "$chroot_root/srv/debs"
mount --bind -o ro "$package_dir" "$chroot_root/srv/debs"
in_chroot() { chroot "$chroot_root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }
apt_in_chroot() { in_chroot env DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>&1; }
kelvaned_deb="$(cd "$package_dir" && ls -- kelvaned_*.deb)"
# The pid in the chroot's pid file, once it names a running kelvaned.
running_pid() {
  local pid
  pid="$(cat "$chroot_root/run/kelvane/kelvaned.pid" 2>/dev/null)" || return 1
  [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$chroot_root" ] &&
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = kelvaned ] && echo "$pid"
}
chroot_value() { in_chroot kelvanectl get "$1" 2>&1; }

out="$(apt_in_chroot install -y --no-install-recommends "${debs[@]/#//srv/debs/}")" ||
  fail "apt-get install of the packages in the chroot" "$out"
mkdir -p "$chroot_root/run/dbus"
out="$(in_chroot dbus-daemon --system --fork 2>&1)" || fail "the chroot's system bus starts" "$out"
out="$(in_chroot kelvanectl set keep.me 1 2>&1)" || fail "kelvanectl set in the chroot bus-activates kelvaned" "$out"
first="$(running_pid)" || fail "kelvaned's pid file /run/kelvane/kelvaned.pid names it" \
  "$(ls -la "$chroot_root/run/kelvane" 2>&1)"
# Started by the bus's helper without G_SLICE it starts itself again, and
# keeps its name: its pid file, comm and the log file show it.
grep -q "Acquired the name com.zolt.PolicyKitKelvane" "$chroot_root/var/log/kelvane/kelvaned.log" ||
  fail "without journal and syslog kelvaned logs to /var/log/kelvane/kelvaned.log" \
    "$(cat "$chroot_root/var/log/kelvane/kelvaned.log" 2>&1)"
in_chroot sh -c 'kill -HUP "$(cat /run/kelvane/kelvaned.pid)"'
deadline=$((SECONDS + 30))
until grep -q "Reloaded the configuration" "$chroot_root/var/log/kelvane/kelvaned.log"; do
  [ "$SECONDS" -lt "$deadline" ] || fail "kill -HUP of the pid file's kelvaned reloads it" \
    "$(tail -n 5 "$chroot_root/var/log/kelvane/kelvaned.log")"
  sleep 0.05
done
ok "without systemd the bus starts kelvaned (comm kelvaned, pid $first in /run/kelvane/kelvaned.pid, log in /var/log/kelvane, reloaded through the pid file)"

out="$(apt_in_chroot install -y --reinstall "/srv/debs/$kelvaned_deb")" || fail "reinstalling kelvaned in the chroot" "$out"
kill -0 "$first" 2>/dev/null && fail "the upgrade stops the old kelvaned" "$out"
second="$(running_pid)" || fail "the upgrade starts kelvaned again" "$out"
[ "$(chroot_value keep.me)" = 1 ] || fail "the restarted kelvaned has what the old one accepted" "$(chroot_value keep.me)"
ok "an upgrade without systemd stops the running kelvaned (pid $first) after its last write and starts the new one ($second)"

in_chroot kelvanectl set keep.me 2 >/dev/null
out="$(apt_in_chroot remove -y kelvaned)" || fail "apt-get remove kelvaned in the chroot" "$out"
kill -0 "$second" 2>/dev/null && fail "removing kelvaned without systemd stops it" "$out"
grep -qxF "keep.me=2" "$chroot_root/var/lib/kelvane/parameters" ||
  fail "the stopped kelvaned wrote its last change" "$(cat "$chroot_root/var/lib/kelvane/parameters" 2>&1)"
[ -e "$chroot_root/run/kelvane/kelvaned.pid" ] && fail "the stopped kelvaned removed its pid file"
ok "apt-get remove without systemd stops kelvaned, whose last change is in the store"

out="$(apt_in_chroot install -y "/srv/debs/$kelvaned_deb")" || fail "installing kelvaned again in the chroot" "$out"
in_chroot kelvanectl set keep.me 3 >/dev/null
third="$(running_pid)" || fail "kelvaned runs again"
out="$(apt_in_chroot purge -y kelvaned)" || fail "apt-get purge kelvaned in the chroot" "$out"
kill -0 "$third" 2>/dev/null && fail "purging kelvaned without systemd stops it" "$out"
[ -e "$chroot_root/var/lib/kelvane" ] && fail "purging deletes the store" "$(ls -laR "$chroot_root/var/lib/kelvane")"
out="$(apt_in_chroot install -y "/srv/debs/$kelvaned_deb")" || fail "installing kelvaned after the purge" "$out"
out="$(chroot_value keep.me)" && fail "no purged value comes back" "keep.me: $out"
ok "apt-get purge without systemd stops kelvaned before it deletes the store; no purged value comes back"
