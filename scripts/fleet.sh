#!/usr/bin/env bash
# A fleet on one machine: N services (default 200), each on a simulated
# controller of its own with its own recording folder (and so its own store of
# the history), all pushing their minutes to one Debian victoria-metrics, and
# a few services beside them with the push off. Reports the processor time and
# memory of a service with the push on and off, victoria-metrics' ingest rate,
# processor time and memory, and the push lag's 99th percentile across the
# fleet. Then it stops victoria-metrics for an outage (default 600 s), starts
# it again on the same data and port, and reports how long the fleet takes to
# drain, the highest insert rate against the fleet's limit, whether a sample
# of sites has every minute over the outage once, and every site's yield of
# the day.
#
# The store counts minutes on the host's clock, so minutes come at one a
# minute whatever the simulator's speed; the speed only moves the
# controller's summer day on from the morning, so that the day's yield grows
# within the run. A short Push/IntervalSeconds lets a finished minute go
# within seconds.
#
# Usage: scripts/fleet.sh [N] [options]
#   --outage SECONDS    how long victoria-metrics is down (default 600)
#   --measure SECONDS   the steady span of the processor and memory figures, in
#                       whole minutes (default 180)
#   --off K             services with the push off, beside the N (default 5)
#   --interval SECONDS  Push/IntervalSeconds (default 10)
#   --rate LINES        Push/MaxLinesPerSecond (default 1, so that a backlog of
#                       a few minutes already runs into the limit)
#   --speed F           simulated seconds per real second (default 30)
#   --start DATETIME    the controllers' clock at the start (default 2026-06-21T07:00)
#   --build DIR         the build directory (default build)
# Everything listens on 127.0.0.1 only; every process it starts is ended by
# its pid, and its temporary folder is removed, at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
n=200
outage=600
measure=180
off=5
interval=10
rate=1
speed=30
start_at=2026-06-21T07:00
build=build
while [ $# -gt 0 ]; do
    case "$1" in
    --outage) outage=$2; shift 2 ;;
    --measure) measure=$2; shift 2 ;;
    --off) off=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --rate) rate=$2; shift 2 ;;
    --speed) speed=$2; shift 2 ;;
    --start) start_at=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    [0-9]*) n=$1; shift ;;
    *) echo "unknown option: $1 (see --help)" >&2; exit 2 ;;
    esac
done
busd="$build/src/velsor-busd"
sim="$build/tools/velsor-sim"
[ -x "$busd" ] && [ -x "$sim" ] || { echo "build velsor-busd and velsor-sim first" >&2; exit 2; }
command -v victoria-metrics >/dev/null || { echo "victoria-metrics is not installed" >&2; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

ticks=$(getconf CLK_TCK)
now() { date +%s; }
say() { echo "[$(date -u +%H:%M:%S)] $*" >&2; }
load() { cut -d ' ' -f 1-3 /proc/loadavg; }
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss_of() { awk '/^VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
hwm_of() { awk '/^VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
    local deadline=$(($(now) + $1))
    shift
    until "$@"; do
        [ "$(now)" -lt "$deadline" ] || return 1
        sleep 1
    done
}

# victoria-metrics ---------------------------------------------------------

vm_port=""
vm=""
vm_url() { echo "http://127.0.0.1:$vm_port$1"; }
vm_up() { kill -0 "$vm" 2>/dev/null && curl -sf --max-time 2 "$(vm_url /health)" >/dev/null; }
# Starts it on $vm_port; false when it does not come up (the port taken).
start_vm() {
    victoria-metrics -httpListenAddr "127.0.0.1:$vm_port" -storageDataPath "$work/vm" \
        -retentionPeriod 1y >>"$work/vm.log" 2>&1 &
    vm=$!
    pids+=("$vm")
    if wait_for 20 vm_up; then return 0; fi
    kill "$vm" 2>/dev/null || true
    wait "$vm" 2>/dev/null || true
    return 1
}
stop_vm() {
    kill "$vm" 2>/dev/null || true
    wait "$vm" 2>/dev/null || true
}
for _ in 1 2 3 4 5; do
    vm_port=$((20000 + RANDOM % 12000))
    start_vm && break
    vm_port=""
done
[ -n "$vm_port" ] || { echo "victoria-metrics did not start: $(tail -n 3 "$work/vm.log")" >&2; exit 1; }
vm_rows() {
    curl -sf --max-time 2 "$(vm_url /metrics)" |
        awk '/^vm_rows_inserted_total\{type="influx"\}/ {print $2; found = 1} END {if (!found) print 0}'
}
say "victoria-metrics on 127.0.0.1:$vm_port (pid $vm)"

# The sites ----------------------------------------------------------------
# site1 … siteN push; off1 … offK do not.

names=()
for i in $(seq 1 "$n"); do names+=("site$i"); done
for i in $(seq 1 "$off"); do names+=("off$i"); done
for name in "${names[@]}"; do
    dir="$work/$name"
    mkdir -p "$dir/rec"
    seed=${name//[!0-9]/}
    [ "${name#off}" = "$name" ] || seed=$((seed + 100000))
    "$sim" --pty --link "$dir/tty" --speed "$speed" --start "$start_at" --seed "$seed" \
        >"$dir/sim.out" 2>"$dir/sim.err" &
    pids+=($!)
    push=true
    [ "${name#off}" = "$name" ] || push=false
    cat >"$dir/velsor-busd.ini" <<INI
[System]
COMPort=$dir/tty
[Recording]
Directory=$dir/rec
[Web]
Activ=true
Port=0
[Push]
Activ=$push
URL=$(vm_url /write)
Site=$name
IntervalSeconds=$interval
MaxLinesPerSecond=$rate
INI
    XDG_CONFIG_HOME="$dir" "$busd" --config "$dir/velsor-busd.ini" 2>"$dir/busd.log" &
    pids+=($!)
    echo "$!" >"$dir/pid"
done
say "started $n services pushing and $off not, each on its simulator; load $(load)"

port_of() {
    sed -n 's|.*web page on http://127\.0\.0\.1:\([0-9]*\)/.*|\1|p' "$work/$1/busd.log" | tail -n 1
}
all_listening() {
    local name
    for name in "${names[@]}"; do
        [ -s "$work/$name/port" ] && continue
        local p
        p=$(port_of "$name")
        [ -n "$p" ] || return 1
        echo "$p" >"$work/$name/port"
    done
}
wait_for 120 all_listening || { echo "not every service serves its page" >&2; exit 1; }
metrics_of() { curl -sf --max-time 3 "http://127.0.0.1:$(cat "$work/$1/port")/metrics" || true; }
# "name lag delivered" of every pushing site.
push_states() {
    local i
    for i in $(seq 1 "$n"); do
        metrics_of "site$i" | awk -v name="site$i" '
            /^velsor_push_lag_seconds / {lag = $2}
            /^velsor_push_lines_total\{result="delivered"\}/ {delivered = $2}
            END {print name, (lag == "" ? "?" : lag), (delivered == "" ? 0 : delivered)}'
    done
}
p99() { sort -n | awk '{v[NR] = $1} END {if (!NR) {print "?"; exit} i = int(0.99 * NR); if (i < 0.99 * NR) i++; print v[i]}'; }
all_delivered() {
    push_states >"$work/states"
    ! awk '$3 == 0 || $2 == "?" {bad = 1} END {exit !bad}' "$work/states"
}
# The first minute finishes up to two minutes after the start.
say "waiting for every site's first minute to reach victoria-metrics"
wait_for 300 all_delivered || {
    echo "not every site delivered a minute: $(awk '$3 == 0' "$work/states" | wc -l) did not" >&2
    exit 1
}
say "every site delivered; load $(load)"

# The steady span ----------------------------------------------------------
# Whole minutes, from just after the sites sent the last finished minute, so
# that every site sends the same number of minutes within it.

measure=$(((measure + 59) / 60 * 60))
while [ $(($(now) % 60)) -ne $((interval + 5)) ]; do sleep 0.5; done

pid_of() { cat "$work/$1/pid"; }
declare -A cpu0
for name in "${names[@]}"; do cpu0[$name]=$(cpu_of "$(pid_of "$name")"); done
vm_cpu0=$(cpu_of "$vm")
rows0=$(vm_rows)
push_states >"$work/states"
delivered0=$(awk '{s += $3} END {print s}' "$work/states")
t0=$(now)
load0=$(load)
: >"$work/lags"
while [ $(($(now) - t0)) -lt $((measure - 5)) ]; do
    push_states | awk '{print $2}' >>"$work/lags"
    sleep 5
done
while [ $(($(now) - t0)) -lt "$measure" ]; do sleep 0.5; done
t1=$(now)
span=$((t1 - t0))
rows1=$(vm_rows)
vm_cpu1=$(cpu_of "$vm")
load1=$(load)
push_states >"$work/states"
delivered_total=$(awk '{s += $3} END {print s}' "$work/states")
# Every field of a line is a row (a sample) in victoria-metrics.
rows_per_line=$(awk -v r="$rows1" -v l="$delivered_total" 'BEGIN {printf "%.1f", l ? r / l : 0}')
summarise() { # prefix: the average processor share and memory of those services
    local prefix=$1 cpu=0 rss=0 count=0 name pid
    for name in "${names[@]}"; do
        [ "${name#"$prefix"}" != "$name" ] || continue
        pid=$(pid_of "$name")
        cpu=$((cpu + $(cpu_of "$pid") - cpu0[$name]))
        rss=$((rss + $(rss_of "$pid")))
        count=$((count + 1))
    done
    awk -v c="$cpu" -v t="$ticks" -v s="$span" -v k="$count" -v r="$rss" \
        'BEGIN {printf "%.3f %% of a core, %.1f MiB resident (average of %d)", 100 * c / t / s / k, r / k / 1024, k}'
}
echo "== steady state: $n sites pushing, $off not, over $span s (load $load0 -> $load1)"
echo "service, push on:  $(summarise site)"
[ "$off" -gt 0 ] && echo "service, push off: $(summarise off)"
awk -v a="$rows0" -v b="$rows1" -v s="$span" -v p="$rows_per_line" -v l="$((delivered_total - delivered0))" \
    'BEGIN {printf "victoria-metrics ingest: %.1f rows a second, %.2f lines a second (the sites delivered %.2f; %s rows a line)\n", (b - a) / s, (b - a) / s / p, l / s, p}'
awk -v c="$((vm_cpu1 - vm_cpu0))" -v t="$ticks" -v s="$span" -v r="$(rss_of "$vm")" \
    'BEGIN {printf "victoria-metrics: %.3f %% of a core, %.1f MiB resident\n", 100 * c / t / s, r / 1024}'
# The lag is that of the push's last look: 0 once it sent all it found.
echo "push lag over the sites (a sample every 5 s): p99 $(p99 <"$work/lags") s, largest $(sort -n "$work/lags" | tail -n 1) s, samples $(wc -l <"$work/lags")"

# The outage ---------------------------------------------------------------

# One sample a second of victoria-metrics' counter, for the insert rate.
sampler() {
    local end=$(($(now) + $1))
    while [ "$(now)" -lt "$end" ]; do
        echo "$(date +%s.%N) $(vm_rows)"
        sleep 1
    done
}
say "stopping victoria-metrics for $outage s"
outage_start=$(now)
stop_vm
sleep "$outage"
start_vm || { echo "victoria-metrics did not start again on port $vm_port" >&2; exit 1; }
outage_end=$(now)
vm_cpu_drain0=$(cpu_of "$vm")
say "victoria-metrics up again (pid $vm); load $(load)"
# The back-off after an outage of minutes can reach its bound of 5 minutes
# on a site; the drain must be over well after that.
drain_bound=$((420 + 2 * outage / rate))
sampler "$drain_bound" >"$work/rates" &
sampler_pid=$!
pids+=("$sampler_pid")
drained() {
    push_states >"$work/states"
    ! awk -v limit="$((2 * interval))" '$2 == "?" || $2 >= limit {bad = 1} END {exit !bad}' "$work/states"
}
# Let every site have seen the outage's effect before looking for its end.
sleep 2
if wait_for "$drain_bound" drained; then
    drain=$(($(now) - outage_end))
else
    drain=""
fi
drain_load=$(load)
sleep 15
kill "$sampler_pid" 2>/dev/null || true
wait "$sampler_pid" 2>/dev/null || true
vm_cpu_drain=$(($(cpu_of "$vm") - vm_cpu_drain0))
echo "== outage of $outage s, victoria-metrics started again on the same data and port"
if [ -n "$drain" ]; then
    echo "fleet drained (every site's lag under $((2 * interval)) s) $drain s after the start (load $drain_load)"
else
    echo "fleet NOT drained within $drain_bound s: $(awk -v l="$((2 * interval))" '$2 == "?" || $2 >= l' "$work/states" | wc -l) sites lag"
fi
awk -v p="$rows_per_line" -v n="$n" -v rate="$rate" '
    {t[NR] = $1; r[NR] = $2}
    END {
        most = 0; most5 = 0
        for (i = 2; i <= NR; i++)
            if (r[i] >= r[i - 1] && t[i] > t[i - 1]) {
                x = (r[i] - r[i - 1]) / (t[i] - t[i - 1]) / p
                if (x > most) most = x
            }
        for (i = 6; i <= NR; i++)
            if (r[i] >= r[i - 5]) {
                x = (r[i] - r[i - 5]) / (t[i] - t[i - 5]) / p
                if (x > most5) most5 = x
            }
        printf "drain: %.0f lines; highest insert rate %.1f lines a second over 1 s, %.1f over 5 s; the limit %d (%d sites x %d)\n",
            (r[NR] - r[1]) / p, most, most5, n * rate, n, rate
    }' "$work/rates"
awk -v c="$vm_cpu_drain" -v t="$ticks" -v h="$(hwm_of "$vm")" \
    'BEGIN {printf "victoria-metrics after the start: %.2f s of processor time, peak %.1f MiB resident\n", c / t, h / 1024}'
stopped=$(cat "$work"/site*/busd.log | grep -c 'stopped:' || true)
resumed=$(cat "$work"/site*/busd.log | grep -c 'delivers again' || true)
echo "log: $stopped 'stopped' and $resumed 'delivers again' lines over $n sites"

# Every minute once, for a sample of sites: the series of the rows, from two
# minutes before the outage to the minute it ended in, once that is finished
# (at the first reading of the next) and sent.
from=$(((outage_start / 60 - 2) * 60))
to=$((outage_end / 60 * 60))
while [ "$(now)" -lt $((to + 60 + interval + 10)) ]; do sleep 1; done
curl -sf "$(vm_url /internal/force_flush)" >/dev/null || true
sample=$(printf '%s\n' 1 $(((n + 3) / 4)) $(((n + 1) / 2)) $(((3 * n + 3) / 4)) "$n" | sort -nu)
checked=0
bad=0
for i in $sample; do
    curl -sf "$(vm_url /api/v1/export)" -d "match[]=velsor_rows{site=\"site$i\"}" \
        -d "start=$from" -d "end=$to" >"$work/export" || true
    grep -o '"timestamps":\[[^]]*' "$work/export" | sed 's/.*\[//' | tr ',' '\n' |
        sed '/^$/d' | sort -n >"$work/times"
    result=$(awk -v from="$from" -v to="$to" '
        {t = $1 / 1000; if (NR > 1) {if (t == last) dup++; else if (t - last != 60) gap += (t - last) / 60 - 1} else first = t; last = t}
        END {
            if (!NR) {print "no minutes"; exit 1}
            if (first > from) gap += (first - from) / 60
            if (last < to) gap += (to - last) / 60
            printf "%d minutes, %d missing, %d twice", NR, gap, dup
            exit (gap || dup) ? 1 : 0
        }' "$work/times") || bad=$((bad + 1))
    checked=$((checked + 1))
    echo "site$i from $(date -u -d "@$from" +%H:%M) to $(date -u -d "@$to" +%H:%M) UTC: $result"
done
if [ "$bad" -eq 0 ]; then
    echo "over the outage: every minute once on all $checked sites checked"
else
    echo "over the outage: $bad of $checked sites checked have a gap or a twice-sent minute"
fi
# At the end, the controllers' day is well on.
yield_query='max by (site) (max_over_time(velsor_EnergyDay[1d]))'
curl -sf "$(vm_url /api/v1/query)" --data-urlencode "query=$yield_query" >"$work/yields" || true
echo "every site's yield of the day: $yield_query"
grep -o '"site":"[^"]*"},"value":\[[^,]*,"[^"]*"' "$work/yields" |
    sed 's/"site":"\([^"]*\)"},"value":\[[^,]*,"\([^"]*\)"/\1 \2/' >"$work/yield-list" || true
sort -k 2 -n "$work/yield-list" | awk -v n="$n" '{v[NR] = $2} END {
        if (!NR) {print "  no answer"; exit}
        printf "  %d of %d sites answer; kWh: least %s, median %s, most %s\n", NR, n, v[1], v[int((NR + 1) / 2)], v[NR]}'
head -n 3 "$work/yield-list" | sed 's/^/  e.g. /'

du -sk "$work/vm" | awk '{printf "victoria-metrics data: %.1f MiB\n", $1 / 1024}'
[ -n "$drain" ] && [ "$bad" -eq 0 ]
