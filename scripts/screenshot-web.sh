#!/usr/bin/env bash
# Renews the pictures of the service's web page (docs/web.png at a desktop's
# width, docs/web-phone.png at a phone's 360 px), taken by Debian's headless
# chromium through chromedriver. The service runs on the simulated controller
# and on a year of day files the simulator writes; nothing is left behind.
# Builds what is missing first; needs no display.
# Usage: scripts/screenshot-web.sh [desktop picture [phone picture]]
set -euo pipefail
cd "$(dirname "$0")/.."
desktop="${1:-docs/web.png}"
phone="${2:-docs/web-phone.png}"
if [ -f build/CMakeCache.txt ]; then
    cmake --build build --target velsor-busd velsor-sim -j "$(nproc)"
else
    bash scripts/build.sh build
fi
mkdir -p "$(dirname "$desktop")" "$(dirname "$phone")"

work="$(mktemp -d)"
sim_pid=""
busd_pid=""
cleanup() {
    [ -n "$busd_pid" ] && kill "$busd_pid" 2>/dev/null && wait "$busd_pid" 2>/dev/null || true
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The year up to two days ago a row every five minutes, the last two days a
# row a second as the service writes them: the history and the yields. The
# day where the two meet is put together from both.
start="$(date -d '-2 days' +%Y-%m-%dT%H:%M)"
build/tools/velsor-sim --days 363 --out "$work/recordings" --interval 300 \
    --start "$(date -d '-365 days' +%Y-%m-%dT%H:%M)" >/dev/null
build/tools/velsor-sim --days 2 --out "$work/recent" --interval 1 --start "$start" >/dev/null
for file in "$work/recent"/*.CSV; do
    target="$work/recordings/$(basename "$file")"
    if [ -f "$target" ]; then
        tail -n +2 "$file" >>"$target"
    else
        mv "$file" "$target"
    fi
done

# The live bus: the simulated controller from now on, on a pseudo-terminal.
build/tools/velsor-sim --pty --start "$(date +%Y-%m-%dT%H:%M)" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
    [ -s "$work/sim.out" ] && break
    sleep 0.1
done
device="$(head -n 1 "$work/sim.out")"

XDG_CONFIG_HOME="$work" build/src/velsor-busd --port "$device" --record "$work/recordings" \
    --web 127.0.0.1:0 2>"$work/busd.log" &
busd_pid=$!
url=""
for _ in $(seq 150); do
    url="$(grep -o 'web page on http://127\.0\.0\.1:[0-9]*/' "$work/busd.log" | head -n 1 | cut -d' ' -f4 || true)"
    [ -n "$url" ] && break
    sleep 0.1
done
if [ -z "$url" ]; then
    cat "$work/busd.log" >&2
    echo "The service did not start its web page" >&2
    exit 1
fi

# Debian's selenium belongs to Debian's python.
/usr/bin/python3 - "$url" "$desktop" "$phone" "$work/profile" <<'EOF'
import sys, time
from selenium import webdriver
from selenium.webdriver.chrome.service import Service

url, desktop, phone, profile = sys.argv[1:5]
options = webdriver.ChromeOptions()
for argument in ('--headless=new', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage',
                 '--hide-scrollbars', '--force-device-scale-factor=1', '--lang=de-DE',
                 '--user-data-dir=' + profile, '--window-size=1280,1400'):
    options.add_argument(argument)
browser = webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)

def settled(timeout=30):
    # Live values in the tiles, the charts drawn and the yields listed.
    end = time.time() + timeout
    while time.time() < end:
        if browser.execute_script(
                "return document.querySelector('.tile[data-key=TSA] b').textContent !== '–'"
                " && document.querySelector('#days-table tr') !== null"
                " && document.querySelectorAll('canvas').length >= 4"):
            return
        time.sleep(0.2)
    raise SystemExit('the page did not fill in time')

try:
    browser.get(url)
    settled()
    time.sleep(8)  # a few live points more on the last hour
    browser.save_screenshot(desktop)
    # What the first load fetched, as sent (the event stream, still open, is
    # left out).
    entries = browser.execute_script(
        "return [performance.getEntriesByType('navigation')[0]]"
        ".concat(performance.getEntriesByType('resource'))"
        ".filter((e) => e.responseEnd > 0)"
        ".map((e) => [e.name, e.encodedBodySize])")
    for name, size in entries:
        print(f'{size:>8} {name}')
    print(f'{sum(size for _, size in entries):>8} bytes in all')
    browser.set_window_size(360, 1400)
    time.sleep(1)  # the charts follow the width
    browser.save_screenshot(phone)
finally:
    browser.quit()
EOF
echo "Wrote $desktop and $phone"
