#!/usr/bin/env bash
# Runs a command with a DNS-SD daemon of its own: private network, mount and process
# namespaces with their own loopback, system D-Bus and avahi-daemon (serving lo only, started
# by scripts/avahi.sh, which the command may use to stop and restart them). What the machine
# already runs (a desktop's dbus and avahi-daemon, other announcements) can't reach the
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
MVX_AVAHI_STATE=$(mktemp -d /tmp/mvx-avahi-XXXXXX)
export MVX_AVAHI_STATE
avahi=$(dirname "$0")/avahi.sh
trap '"$avahi" stop >/dev/null; rm -rf "$MVX_AVAHI_STATE"' EXIT

ip link set lo up
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
"$avahi" start >/dev/null

export AVAHI_COMPAT_NOWARN=1
# Not exec'd: this shell is the namespace's first process and reaps the daemons the command stops.
"$@"
