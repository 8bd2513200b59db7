#!/usr/bin/env bash
# Runs a command beside a D-Bus and a loopback-only avahi-daemon of its own, in private network,
# PID and mount namespaces, so that it may stop and restart the daemon without touching the
# machine's: everything started here ends with the namespace.
#
#   tests/private-avahi.sh COMMAND [ARGS...]
set -euo pipefail

if [ "${MVX_INSIDE_PRIVATE_AVAHI:-}" != 1 ]; then
    export MVX_INSIDE_PRIVATE_AVAHI=1
    exec unshare --pid --fork --mount-proc --net --mount --kill-child "$0" "$@"
fi

# The bus of this namespace is at its standard place, whatever the caller pointed to.
unset DBUS_SYSTEM_BUS_ADDRESS
ip link set lo up
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon

MVX_AVAHI_STATE=$(mktemp -d /tmp/mvx-private-avahi.XXXXXX)
export MVX_AVAHI_STATE MVX_PRIVATE_AVAHI=1
trap 'rm -rf "$MVX_AVAHI_STATE"' EXIT
"$(dirname "$0")/../scripts/avahi.sh" start >/dev/null

# Not exec'd: this shell is the namespace's first process and reaps the daemons the command stops.
"$@"
