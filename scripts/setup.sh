#!/usr/bin/env bash
# Installs the Debian 12 packages the monitor, its tests and its tools need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    build-essential cmake
    qtbase5-dev libqt5serialport5-dev libqcustomplot-dev
    qt6-base-dev qt6-serialport-dev
    fonts-dejavu-core
    xvfb xauth
    clang libclang-rt-14-dev pkg-config clang-format
    libmosquitto-dev mosquitto mosquitto-clients openssl
    ser2net
    libsystemd-dev systemd
    debootstrap systemd-container
    libmicrohttpd-dev libgnutls28-dev zlib1g-dev libsqlite3-dev sqlite3
    chromium chromium-driver python3-selenium prometheus
    victoria-metrics influxdb
    debhelper dpkg-dev lintian desktop-file-utils appstream imagemagick
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
