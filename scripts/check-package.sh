#!/usr/bin/env bash
# Checks the Debian package as a user meets it: lintian (no errors), the desktop
# entry and the AppStream data; then installs it with apt-get, starts the
# installed window offscreen as an ordinary user for a few seconds and checks
# that it stored its settings in that user's configuration location (and not
# beside the program), asks the service for its version, and purges the
# package, after which nothing of it may be left.
# Needs root or sudo. The ordinary user velsor-check is created for the run if
# there is none, and removed after.
# Usage: scripts/check-package.sh [deb]   (default: build it with scripts/package.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
deb="${1:-$(bash scripts/package.sh | tail -n 1)}"
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"
user=velsor-check
created_user=no
installed=no
tmp=$(mktemp -d "${TMPDIR:-/tmp}/velsor-package.XXXXXX")
cleanup() {
    rm -rf "$tmp"
    # A failed check leaves no package behind either.
    if [ "$installed" = yes ]; then
        $sudo apt-get purge -y -q velsor-bus >/dev/null 2>&1 || true
    fi
    if [ "$created_user" = yes ]; then
        $sudo userdel --remove "$user" 2>/dev/null || true
    fi
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

echo "== lintian $(basename "$deb")"
lintian --fail-on error "$deb" || fail "lintian found errors"

echo "== desktop entry and AppStream data"
dpkg-deb -x "$deb" "$tmp/root"
desktop-file-validate "$tmp/root/usr/share/applications/"*.desktop || fail "desktop entry"
appstreamcli validate --no-net "$tmp/root/usr/share/metainfo/"*.metainfo.xml || fail "AppStream data"

echo "== install"
export DEBIAN_FRONTEND=noninteractive
installed=yes
$sudo apt-get install -y -q --no-install-recommends "$deb"
dpkg-query -L velsor-bus >"$tmp/files"
dpkg-query -W -f='${Conffiles}\n' velsor-bus | grep -q ' /etc/velsor-bus/velsor-busd.ini ' ||
    fail "/etc/velsor-bus/velsor-busd.ini is not a configuration file of the package"
if [ -e /lib/systemd/system/velsor-busd.service ]; then
    # Enabled, it would start at the next boot with a port nobody has set.
    if compgen -G "/etc/systemd/system/*.wants/velsor-busd.service" >/dev/null; then
        fail "velsor-busd.service is enabled"
    fi
fi

echo "== the installed window, as the ordinary user $user"
if ! id "$user" >/dev/null 2>&1; then
    $sudo useradd --create-home --shell /bin/sh "$user"
    created_user=yes
fi
home=$(getent passwd "$user" | cut -d: -f6)
ini="$home/.config/VelsorBus/VelsorBus.ini"
$sudo rm -rf "$home/.config/VelsorBus"
# The window ends in order on SIGTERM, storing its settings as at a close;
# timeout reports 124 when it had to send it.
status=0
$sudo runuser -u "$user" -- env -i HOME="$home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    QT_QPA_PLATFORM=offscreen timeout --kill-after=20 5 VelsorBus || status=$?
[ "$status" -eq 124 ] || fail "VelsorBus ended with status $status; 124 (ended by the timeout) expected"
$sudo test -s "$ini" || fail "no settings at $ini"
$sudo grep -q '^COMPort=' "$ini" || fail "$ini holds no COM port"
[ ! -e /usr/bin/VelsorBus.ini ] || fail "the installed window wrote its settings into /usr/bin"
echo "settings stored in $ini"

if [ -x /usr/bin/velsor-busd ]; then
    echo "== velsor-busd --version"
    velsor-busd --version
else
    echo "== velsor-busd is not in this package"
fi

echo "== purge"
$sudo apt-get purge -y -q velsor-bus
installed=no
left=()
while read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then
        left+=("$path")
    fi
done <"$tmp/files"
while read -r path; do
    left+=("$path")
done < <(find /usr /etc/velsor-bus /lib/systemd/system -iname '*velsor*' 2>/dev/null)
if [ ${#left[@]} -ne 0 ]; then
    printf '  %s\n' "${left[@]}" >&2
    fail "left behind after the purge"
fi
echo "package checks passed"
