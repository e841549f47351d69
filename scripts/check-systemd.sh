#!/usr/bin/env bash
# Checks velsor-busd under a real systemd: boots Debian 12 in a container
# (systemd-nspawn), installs the package there and runs the service on the
# simulated controller. It checks start and readiness, a port refused by the
# device policy (logged as refused), a serial device that appears after the
# start, reload, the MQTT password from a root-owned 0600 credential reaching
# a broker in the container, the push of the minutes from inside the unit to
# a VictoriaMetrics on the host, the watchdog restarting a hung service, a restart
# after kill -9, stop, a bad configuration staying down with status 2, the
# simulator stopping in bounds, and the unit's verify and security rating.
#
# The Debian root is made once with debootstrap and kept under
# $VELSOR_CHECK_CACHE (default /var/cache/velsor-bus-check); each run boots a
# copy of it, which it removes again. The mirror is $VELSOR_DEBIAN_MIRROR, or
# else the one this machine's apt uses (scripts/debian-mirror.sh). Needs root
# (or sudo), debootstrap and systemd-container.
# Usage: scripts/check-systemd.sh [deb]   (default: build it with scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
    exec sudo --preserve-env=VELSOR_CHECK_CACHE,VELSOR_DEBIAN_MIRROR bash "$0" "$@"
fi

cache="${VELSOR_CHECK_CACHE:-/var/cache/velsor-bus-check}"
base="$cache/root"
marker="$base/.velsor-bus-check-base"
suite=bookworm
# Asked before the long package build, so that a machine without a mirror
# stops at once; a cached root needs none.
mirror=""
if [ ! -e "$marker" ]; then
    mirror=$(bash scripts/debian-mirror.sh "$suite") || exit 1
fi

bash scripts/setup.sh >&2
deb="${1:-$(bash scripts/package.sh | tail -n 1)}"
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
started=$(date +%s)

# What the package needs, and the broker, already in the cached root: the
# check then needs no network inside the container.
include=systemd,systemd-sysv,dbus,mosquitto,mosquitto-clients
include+=,libqt5core5a,libqt5network5,libqt5serialport5,libqt5widgets5,libqt5gui5
include+=,libqt5printsupport5,libqcustomplot2.1,libmosquitto1,libsystemd0

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() {
    echo "== $*"
}

if [ ! -e "$marker" ]; then
    step "debootstrap $suite from $mirror into $base (once; later runs reuse it)"
    mkdir -p "$cache"
    rm -rf "$cache/root.new"
    debootstrap --variant=minbase --include="$include" "$suite" "$cache/root.new" "$mirror" \
        >"$cache/debootstrap.log" 2>&1 || {
        tail -n 30 "$cache/debootstrap.log" >&2
        fail "debootstrap failed; see $cache/debootstrap.log"
    }
    touch "$cache/root.new/.velsor-bus-check-base"
    rm -rf "$base"
    mv "$cache/root.new" "$base"
fi

work=$(mktemp -d /var/tmp/velsor-check-systemd.XXXXXX)
root="$work/root"
machine="velsor-check-$$"
nspawn=""
leader=""
vm=""
cleanup() {
    local status=$?
    if [ -n "$vm" ] && [ "$vm" -gt 0 ]; then
        kill "$vm" 2>/dev/null || true
        wait "$vm" 2>/dev/null || true
    fi
    if [ -n "$leader" ] && [ "$leader" -gt 0 ] && kill -0 "$leader" 2>/dev/null; then
        # systemd powers off on SIGRTMIN+4.
        kill -s RTMIN+4 "$leader" 2>/dev/null || true
    fi
    if [ -n "$nspawn" ] && [ "$nspawn" -gt 0 ]; then
        for _ in $(seq 1 120); do
            kill -0 "$nspawn" 2>/dev/null || break
            sleep 0.5
        done
        if kill -0 "$nspawn" 2>/dev/null; then
            echo "the container did not power off; killing it" >&2
            kill -KILL "$nspawn" 2>/dev/null || true
        fi
        wait "$nspawn" 2>/dev/null || true
    fi
    if [ "$status" -ne 0 ] && [ -f "$work/nspawn.log" ]; then
        echo "-- container console (last lines)" >&2
        tail -n 20 "$work/nspawn.log" >&2
    fi
    rm -rf "$work"
    echo "run time: $(($(date +%s) - started)) s"
}
trap cleanup EXIT

step "copy the Debian root"
cp -a --reflink=auto "$base" "$root"
install -m 644 "$deb" "$root/var/tmp/velsor-bus.deb"
# The container shares the host's network: the packaged broker must not take
# 1883 from the host, and the check's own broker listens on a port of its own.
ln -sf /dev/null "$root/etc/systemd/system/mosquitto.service"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mkdir -p "$root/etc/velsor-check"
mosquitto_passwd -b -c "$root/etc/velsor-check/passwords" velsor "$password" >/dev/null 2>&1 ||
    fail "mosquitto_passwd"
chmod 600 "$root/etc/velsor-check/passwords"

step "boot $machine"
SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 systemd-nspawn --quiet -D "$root" --boot --keep-unit \
    --register=no --capability=all --system-call-filter=bpf --console=passive \
    --machine="$machine" >"$work/nspawn.log" 2>&1 &
nspawn=$!
# The container's init: the child of systemd-nspawn once it runs systemd (a
# helper child comes and goes before it).
for _ in $(seq 1 300); do
    for child in $(cat /proc/"$nspawn"/task/*/children 2>/dev/null); do
        if [ "$(cat /proc/"$child"/comm 2>/dev/null)" = systemd ]; then
            leader=$child
        fi
    done
    [ -n "$leader" ] && break
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.1
done
[ -n "$leader" ] || fail "the container did not start"

# A command inside the container, bounded.
inside() {
    timeout 60 nsenter --target "$leader" --all --root --wd \
        env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local seconds=$1
    shift
    local end=$(($(date +%s) + seconds))
    while ! "$@" >/dev/null 2>&1; do
        [ "$(date +%s)" -lt "$end" ] || return 1
        sleep 0.3
    done
}
state() {
    inside systemctl show -p "$1" --value velsor-busd.service
}
main_pid() {
    state MainPID
}
# The service's journal since the cursor.
cursor=""
mark() {
    cursor=$(inside journalctl -n 0 --show-cursor --no-pager -q | sed -n 's/^-- cursor: //p')
}
journal() {
    inside journalctl --no-pager -q -o cat -u velsor-busd.service --after-cursor="$cursor"
}
logged() {
    journal | grep -qF -- "$1"
}
expect_logged() {
    wait_for "$2" logged "$1" || {
        journal | tail -n 20 >&2
        fail "no log line with \"$1\" within $2 s"
    }
}
# The service runs under another main process than $1.
replaced() {
    local now
    now=$(main_pid)
    [ "$now" != "$1" ] && [ "$now" != 0 ]
}
active() {
    [ "$(inside systemctl is-active velsor-busd.service)" = active ]
}

wait_for 90 inside systemctl is-system-running --wait ||
    inside systemctl --failed --no-pager >&2 || true
echo "systemd $(inside systemctl --version | awk 'NR == 1 { print $2 }') is up"

step "install the package"
inside apt-get install -y -q --no-install-recommends /var/tmp/velsor-bus.deb >"$work/apt.log" 2>&1 || {
    tail -n 20 "$work/apt.log" >&2
    fail "apt-get install"
}
[ "$(inside systemctl is-enabled velsor-busd.service || true)" = disabled ] ||
    fail "the service is enabled by the installation"
# No man-db on a minimal system to look the manual page up with.
inside systemd-analyze verify --man=no velsor-busd.service || fail "systemd-analyze verify"
rating=$(inside systemd-analyze security velsor-busd.service --no-pager |
    sed -n 's/.*Overall exposure level for velsor-busd.service: \([0-9.]*\).*/\1/p')
echo "security rating: $rating"
awk -v r="$rating" 'BEGIN { exit !(r != "" && r <= 2.0) }' || fail "security rating $rating"

step "the check's broker and simulated controller"
broker_port=""
for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    cat >"$root/etc/velsor-check/mosquitto.conf" <<EOF
listener $port 127.0.0.1
allow_anonymous false
password_file /etc/velsor-check/passwords
persistence false
user root
EOF
    inside systemctl stop velsor-check-broker.service >/dev/null 2>&1 || true
    inside systemctl reset-failed velsor-check-broker.service >/dev/null 2>&1 || true
    inside systemd-run --quiet --unit=velsor-check-broker mosquitto -c /etc/velsor-check/mosquitto.conf
    if wait_for 10 inside mosquitto_pub -h 127.0.0.1 -p "$port" -u velsor -P "$password" \
        -t velsor-check/hello -m hello; then
        broker_port=$port
        break
    fi
done
[ -n "$broker_port" ] || fail "the broker did not start"
echo "broker on 127.0.0.1:$broker_port"
inside mkdir -p /run/velsor-check
inside systemd-run --quiet --unit=velsor-check-sim \
    --property=StandardOutput=file:/run/velsor-check/sim.out velsor-sim --pty
wait_for 20 inside test -s /run/velsor-check/sim.out || fail "the simulator announced no device"
pty=$(inside head -n 1 /run/velsor-check/sim.out)
# As a serial port is: the dialout group's, which the service's user is in.
inside chgrp dialout "$pty"
inside chmod 660 "$pty"
echo "simulator on $pty"

# The web server on a port of its own; on a clash the service tries again
# every 10 s, and the fetch below waits longer than that.
web_port=$((20000 + RANDOM % 40000))
cat >"$root/etc/velsor-bus/velsor-busd.ini" <<EOF
[System]
COMPort=/run/velsor-check/tty

[Recording]
Directory=/var/lib/velsor-busd
BaseName=velsor

[MQTT]
Activ=true
Host=127.0.0.1
Port=$broker_port
ClientId=velsor-check
User=velsor
Interval=0

[Web]
Activ=true
Port=$web_port
EOF

step "start with the port not there yet"
mark
inside systemctl start velsor-busd.service || fail "systemctl start"
active || fail "not active after the start"
expect_logged "serial port /run/velsor-check/tty is not there; waiting for it" 10
inside systemctl status --no-pager velsor-busd.service | grep -q "Status: \"waiting for" ||
    fail "no status text"

step "a device the device policy refuses is logged as refused"
# A device of a group the unit does not allow (misc, 10:200), under the
# configured name. /run is mounted nodev, so the node lives in /dev.
inside mknod -m 660 /dev/velsor-check-refused c 10 200
inside chgrp dialout /dev/velsor-check-refused
mark
inside ln -s /dev/velsor-check-refused /run/velsor-check/tty
expect_logged "serial port /run/velsor-check/tty refused: Operation not permitted" 20
if logged "is not there"; then
    fail "a refused port logged as missing"
fi
active || fail "the service ended on a refused port"

step "a serial device that appears after the start"
# The simulator's pseudo-terminal stands in for an adapter (systemd allows
# pseudo-terminals to every unit).
inside rm /run/velsor-check/tty /dev/velsor-check-refused
mark
inside systemctl restart velsor-busd.service || fail "systemctl restart"
expect_logged "is not there; waiting for it" 10
pid=$(main_pid)
inside ln -s "$pty" /run/velsor-check/tty
expect_logged "serial port /run/velsor-check/tty opened" 20
[ "$(main_pid)" = "$pid" ] || fail "the service was restarted to open the port"
wait_for 30 inside sh -c 'test "$(cat /var/lib/private/velsor-busd/velsor_*.CSV | wc -l)" -ge 3' ||
    fail "no rows recorded"
echo "rows recorded: $(inside sh -c 'cat /var/lib/private/velsor-busd/velsor_*.CSV | wc -l')"
echo "serial lock files: $(inside sh -c 'ls /run/lock | grep LCK || echo none')"
# No password yet: the service runs, and says why the broker turned it away.
expect_logged "not authorised" 30

step "reload"
mark
inside systemctl reload velsor-busd.service || fail "systemctl reload"
expect_logged "reopening the recording and debug files" 10
[ "$(main_pid)" = "$pid" ] || fail "reload restarted the service"

step "the MQTT password from a root-owned credential"
inside install -d -m 0700 /etc/credstore
printf '%s\n' "$password" | inside sh -c 'umask 077; cat >/etc/credstore/velsor-busd.mqtt-password'
[ "$(inside stat -c '%U %a' /etc/credstore/velsor-busd.mqtt-password)" = "root 600" ] ||
    fail "the credential is not root's with mode 600"
mark
inside systemctl restart velsor-busd.service || fail "restart with the credential"
expect_logged "MQTT broker connected" 30
inside mosquitto_sub -h 127.0.0.1 -p "$broker_port" -u velsor -P "$password" -C 1 -W 30 \
    -t velsor-bus/velsor-check/state >"$work/state.json" || fail "no state message on the broker"
grep -q '"TSA":' "$work/state.json" || fail "state message: $(cat "$work/state.json")"
echo "state message: $(head -c 80 "$work/state.json")..."
if inside journalctl --no-pager -q -o cat | grep -qF -- "$password"; then
    fail "the password is in the journal"
fi

step "the push to a VictoriaMetrics, from inside the unit"
# On the host: the container shares its network, as for the web page below.
vm_port=""
for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 12000))
    victoria-metrics -httpListenAddr "127.0.0.1:$port" -storageDataPath "$work/vm" \
        >"$work/vm.log" 2>&1 &
    vm=$!
    if wait_for 15 curl -sf "http://127.0.0.1:$port/health"; then
        vm_port=$port
        break
    fi
    kill "$vm" 2>/dev/null || true
    wait "$vm" 2>/dev/null || true
    vm=""
done
[ -n "$vm_port" ] || fail "victoria-metrics did not start: $(tail -n 3 "$work/vm.log")"
cat >>"$root/etc/velsor-bus/velsor-busd.ini" <<EOF

[Push]
Activ=true
URL=http://127.0.0.1:$vm_port/write
Site=velsor-check
IntervalSeconds=5
EOF
mark
inside systemctl restart velsor-busd.service || fail "restart with the push"
expect_logged "pushing the minutes to http://127.0.0.1:$vm_port/write" 30
exported() {
    curl -sf "http://127.0.0.1:$vm_port/internal/force_flush" >/dev/null &&
        curl -sf "http://127.0.0.1:$vm_port/api/v1/export" \
            -d 'match[]={__name__="velsor_rows",site="velsor-check"}'
}
pushed() {
    exported | grep -q '"values"'
}
# The first minute must finish before it can go.
wait_for 150 pushed || {
    journal | tail -n 20 >&2
    fail "no minute of the service reached victoria-metrics"
}
echo "minutes pushed: $(exported | grep -o '"timestamps":\[[^]]*' | tr ',' '\n' | wc -l)"

step "the page and the metrics under the unit's sandbox"
wait_for 30 sh -c "curl -sf http://127.0.0.1:$web_port/ | grep -q '<html'" ||
    fail "no page on 127.0.0.1:$web_port"
wait_for 30 sh -c "curl -sf http://127.0.0.1:$web_port/metrics | grep -qF 'velsor_temperature_celsius{sensor=\"TSA\"}'" ||
    fail "no collector temperature in the metrics"
curl -sf "http://127.0.0.1:$web_port/api/live" | grep -qF '"Bus":"online"' ||
    fail "the bus is not online on /api/live"
curl -sf "http://127.0.0.1:$web_port/metrics" | grep -qx 'velsor_push_up 1' ||
    fail "velsor_push_up is not 1"
echo "page and metrics on 127.0.0.1:$web_port"

step "a hung event loop is restarted by the watchdog"
[ "$(state WatchdogUSec)" = 30s ] || fail "WatchdogUSec is $(state WatchdogUSec)"
mkdir -p "$root/etc/systemd/system/velsor-busd.service.d"
printf '[Service]\nWatchdogSec=3\n' >"$root/etc/systemd/system/velsor-busd.service.d/check.conf"
inside systemctl daemon-reload
inside systemctl restart velsor-busd.service
pid=$(main_pid)
inside sh -c "kill -STOP $pid"
wait_for 40 replaced "$pid" || fail "the hung service was not restarted"
wait_for 20 active || fail "not active after the watchdog's restart"
watchdog_logged() {
    inside journalctl --no-pager -q -u velsor-busd.service | grep -q "Watchdog timeout"
}
# The journal may lag behind on a busy machine.
wait_for 20 watchdog_logged || {
    inside journalctl --no-pager -q -u velsor-busd.service | tail -n 15 >&2
    fail "systemd logged no watchdog timeout"
}
rm "$root/etc/systemd/system/velsor-busd.service.d/check.conf"
inside systemctl daemon-reload
inside systemctl restart velsor-busd.service

step "restart after kill -9"
pid=$(main_pid)
restarts=$(state NRestarts)
inside sh -c "kill -KILL $pid"
wait_for 30 replaced "$pid" || fail "not restarted after kill -9"
wait_for 20 active || fail "not active after the restart"
[ "$(state NRestarts)" -gt "$restarts" ] || fail "NRestarts did not grow"

step "the store of the history in the state directory, after the kill"
store=/var/lib/private/velsor-busd/history.sqlite3
wait_for 20 inside test -s "$store" || fail "no history store in the state directory"
[ "$(inside head -c 15 "$store")" = "SQLite format 3" ] || fail "the history store is no SQLite file"
[ "$(inside stat -c '%a' "$store")" = 600 ] ||
    fail "the history store's mode is $(inside stat -c '%a' "$store")"
if inside journalctl --no-pager -q -u velsor-busd.service |
    grep -qE "history store did not open|cannot use the history store|cannot write the history store"; then
    fail "the history store failed under the sandbox"
fi
wait_for 30 sh -c "curl -sf http://127.0.0.1:$web_port/api/yields | grep -qF '\"days\":[{'" ||
    fail "no yields from the history store"
echo "history store: $(inside stat -c '%s bytes, mode %a' "$store")"

step "stop"
mark
t0=$(date +%s%N)
inside systemctl stop velsor-busd.service
echo "stopped in $((($(date +%s%N) - t0) / 1000000)) ms"
[ "$(inside systemctl is-active velsor-busd.service || true)" = inactive ] || fail "not stopped"
expect_logged "stopped; since the start" 5

step "a bad configuration stays down with status 2"
inside sed -i 's/^\[Recording\]$/[Server]\nPort=70000\n\n[Recording]/' /etc/velsor-bus/velsor-busd.ini
mark
if inside systemctl start velsor-busd.service 2>/dev/null; then
    fail "started with a bad configuration"
fi
[ "$(state ExecMainStatus)" = 2 ] || fail "exit status $(state ExecMainStatus), not 2"
expect_logged "Server/Port" 5
# Twice the restart delay (5 s): a restart that must not come would have come.
sleep 10
[ "$(state NRestarts)" = 0 ] || fail "restarted $(state NRestarts) times"
active && fail "active with a bad configuration"

step "the simulator stops when asked, though nobody reads its terminal"
t0=$(date +%s)
inside systemctl stop velsor-check-sim.service
elapsed=$(($(date +%s) - t0))
echo "simulator stopped in $elapsed s"
[ "$elapsed" -lt 20 ] || fail "the simulator took $elapsed s to stop"
inside systemctl stop velsor-check-broker.service

echo "systemd checks passed"
