#!/usr/bin/env bash
# Runs a command with a DNS-SD daemon of its own: private network, mount and process
# namespaces with their own loopback, system D-Bus and avahi-daemon (serving lo only). What the
# machine already runs (a desktop's dbus and avahi-daemon, other announcements) can't reach the
# command, and every process started inside ends with the namespace. Needs root.
#
#   scripts/private-avahi.sh <command> [arguments...]
set -euo pipefail

if [ -z "${MVX_PRIVATE_AVAHI:-}" ]; then
    export MVX_PRIVATE_AVAHI=1
    exec unshare --pid --fork --mount-proc --net --mount --kill-child -- "$0" "$@"
fi

# The bus of this namespace is at its standard place, whatever the caller pointed to.
unset DBUS_SYSTEM_BUS_ADDRESS
state=$(mktemp -d /tmp/mvx-avahi-XXXXXX)
stop()
{
    [ -f /run/avahi-daemon/pid ] && kill "$(cat /run/avahi-daemon/pid)" 2>/dev/null || true
    [ -f "$state/dbus.pid" ] && kill "$(cat "$state/dbus.pid")" 2>/dev/null || true
    rm -rf "$state"
}
trap stop EXIT

wait_for()
{
    for _ in $(seq 50); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    return 1
}

ip link set lo up
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
dbus-daemon --system --fork --print-pid >"$state/dbus.pid"
cat >"$state/avahi-daemon.conf" <<'CONF'
[server]
allow-interfaces=lo
use-ipv4=yes
use-ipv6=no
enable-dbus=yes

[wide-area]
enable-wide-area=no

[publish]
publish-workstation=no
publish-hinfo=no
publish-domain=no

[reflector]
enable-reflector=no
CONF
avahi-daemon --no-drop-root --no-chroot -D -f "$state/avahi-daemon.conf" || { echo "private-avahi: avahi-daemon did not start" >&2; exit 1; }
wait_for dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetVersionString \
    || { echo "private-avahi: avahi-daemon did not start" >&2; exit 1; }

export AVAHI_COMPAT_NOWARN=1
"$@"
