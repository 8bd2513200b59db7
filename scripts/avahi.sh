#!/usr/bin/env bash
# Starts the system D-Bus and an avahi-daemon that serves the loopback interface only, for the
# DNS-SD tests and demos. Each is started only when it is not already running; `stop` ends only
# what `start` started. Nothing is announced on any other interface.
#
#   scripts/avahi.sh start | stop | status
set -euo pipefail

state=${MVX_AVAHI_STATE:-/tmp/moravex-avahi}
conf="$state/avahi-daemon.conf"

dbus_running() {
    dbus-send --system --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null 2>&1
}

avahi_running() {
    dbus-send --system --print-reply --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetVersionString >/dev/null 2>&1
}

# Waits up to 5 s for a check to pass.
wait_for() {
    for _ in $(seq 50); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

start() {
    mkdir -p "$state"

    if ! dbus_running; then
        mkdir -p /run/dbus
        rm -f /run/dbus/pid
        dbus-daemon --system --fork --print-pid >"$state/dbus.pid"
        wait_for dbus_running || { echo "avahi.sh: the system D-Bus did not start" >&2; exit 1; }
        echo "avahi.sh: started the system D-Bus (pid $(cat "$state/dbus.pid"))"
    fi

    if ! avahi_running; then
        cat >"$conf" <<'CONF'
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
        avahi-daemon --no-drop-root --no-chroot -D -f "$conf"
        wait_for avahi_running || { echo "avahi.sh: avahi-daemon did not start" >&2; exit 1; }
        cat /run/avahi-daemon/pid >"$state/avahi.pid"
        echo "avahi.sh: started avahi-daemon on lo (pid $(cat "$state/avahi.pid"))"
    fi
}

stop_pid() {
    local file=$1 name=$2
    [ -f "$file" ] || return 0
    local pid
    pid=$(cat "$file")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        wait_for bash -c "! kill -0 $pid 2>/dev/null" || kill -9 "$pid" 2>/dev/null || true
        echo "avahi.sh: stopped $name (pid $pid)"
    fi
    rm -f "$file"
}

stop() {
    stop_pid "$state/avahi.pid" avahi-daemon
    stop_pid "$state/dbus.pid" "the system D-Bus"
}

status() {
    dbus_running && echo "system D-Bus: running" || echo "system D-Bus: not running"
    avahi_running && echo "avahi-daemon: running" || echo "avahi-daemon: not running"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
