#!/usr/bin/env bash
# Many sites on one machine: N services (default 50), each on a simulated
# controller of its own with its web port, one Prometheus scraping them all
# every 5 s, and all N publishing to one mosquitto broker. Reports CPU and
# memory per service, the scrape duration's 99th percentile and the broker's
# message rate.
#
# Usage: scripts/many-sites.sh [N] [SECONDS] [BUILD_DIR]   (defaults 50 60 build)
# Everything listens on 127.0.0.1 only and is ended by its pid at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-50}
seconds=${2:-60}
build=${3:-build}
busd="$build/src/velsor-busd"
sim="$build/tools/velsor-sim"
[ -x "$busd" ] && [ -x "$sim" ] || { echo "build velsor-busd and velsor-sim first" >&2; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

base=$((20000 + RANDOM % 20000))
broker_port=$base
prometheus_port=$((base + 1))
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$broker_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

targets=""
for i in $(seq 1 "$n"); do
    dir="$work/site$i"
    mkdir -p "$dir"
    "$sim" --pty --start 2026-06-21T09:00 >"$dir/sim.out" 2>"$dir/sim.err" &
    pids+=($!)
    for _ in $(seq 1 50); do [ -s "$dir/sim.out" ] && break; sleep 0.1; done
    pty=$(head -n 1 "$dir/sim.out")
    web_port=$((base + 100 + i))
    cat >"$dir/velsor-busd.ini" <<INI
[System]
COMPort=$pty
[MQTT]
Activ=true
Host=127.0.0.1
Port=$broker_port
ClientId=site$i
Interval=0
[Web]
Activ=true
Port=$web_port
INI
    XDG_CONFIG_HOME="$dir" "$busd" --config "$dir/velsor-busd.ini" 2>"$dir/busd.log" &
    pids+=($!)
    echo "$!" >"$dir/pid"
    targets="$targets'127.0.0.1:$web_port',"
done
cat >"$work/prometheus.yml" <<YML
global:
  scrape_interval: 5s
scrape_configs:
  - job_name: velsor
    static_configs:
      - targets: [${targets%,}]
YML
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)
mosquitto_sub -h 127.0.0.1 -p "$broker_port" -t 'velsor-bus/#' -v >"$work/messages" 2>/dev/null &
sub=$!
pids+=($sub)

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
sleep 5
declare -A cpu0
for i in $(seq 1 "$n"); do cpu0[$i]=$(cpu_of "$(cat "$work/site$i/pid")"); done
lines0=$(wc -l <"$work/messages")
sleep "$seconds"
lines1=$(wc -l <"$work/messages")
ticks=$(getconf CLK_TCK)
total_cpu=0
total_rss=0
for i in $(seq 1 "$n"); do
    pid=$(cat "$work/site$i/pid")
    c=$(cpu_of "$pid")
    total_cpu=$((total_cpu + c - cpu0[$i]))
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    total_rss=$((total_rss + rss))
done
query="http://127.0.0.1:$prometheus_port/api/v1/query"
p99=$(curl -s "$query" --data-urlencode 'query=quantile(0.99, quantile_over_time(0.99, scrape_duration_seconds[1m]))' |
    sed -n 's/.*"value":\[[^,]*,"\([^"]*\)".*/\1/p')
up=$(curl -s "$query" --data-urlencode 'query=sum(up)' | sed -n 's/.*"value":\[[^,]*,"\([^"]*\)".*/\1/p')
echo "services: $n, measured over $seconds s"
awk -v c="$total_cpu" -v t="$ticks" -v s="$seconds" -v n="$n" \
    'BEGIN { printf "CPU per service: %.3f %% of a core\n", 100 * c / t / s / n }'
echo "memory per service: $((total_rss / n)) KiB resident"
echo "targets up in Prometheus: ${up:-?} of $n"
echo "scrape duration p99: ${p99:-?} s"
awk -v l="$((lines1 - lines0))" -v s="$seconds" 'BEGIN { printf "broker messages: %.1f a second\n", l / s }'
