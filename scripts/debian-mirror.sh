#!/usr/bin/env bash
# Prints the Debian mirror to bootstrap SUITE from: $VELSOR_DEBIAN_MIRROR when
# set, else the first mirror this machine's apt takes SUITE's packages from,
# in the one-line format (sources.list, sources.list.d/*.list) or in deb822
# (sources.list.d/*.sources). The project names no mirror of its own, so
# where neither gives one it says so and fails.
# Usage: scripts/debian-mirror.sh SUITE [APT_DIR]   (APT_DIR default /etc/apt)
set -euo pipefail
suite="${1:?usage: debian-mirror.sh SUITE [APT_DIR]}"
apt_dir="${2:-/etc/apt}"

if [ -n "${VELSOR_DEBIAN_MIRROR:-}" ]; then
    echo "$VELSOR_DEBIAN_MIRROR"
    exit 0
fi

# debootstrap fetches over these; a cdrom: or mirror+file: entry is no use to it.
usable='^(https?|ftp|file):'

uri=""
for file in "$apt_dir/sources.list" "$apt_dir"/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    # deb [options] URI SUITE COMPONENTS..., the options possibly with spaces.
    uri=$(awk -v s="$suite" -v usable="$usable" '
        { sub(/#.*/, "") }
        $1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
            if ($(i + 1) == s && $i ~ usable) { print $i; exit }
        }' "$file")
    [ -n "$uri" ] && break
done
if [ -z "$uri" ]; then
    for file in "$apt_dir"/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        # One stanza per paragraph; comment lines may stand inside one.
        uri=$(awk -v s="$suite" -v usable="$usable" '
            function field(line) { sub(/^[^:]*:[ \t]*/, "", line); return line }
            function stanza_end() {
                if (deb && suites && enabled && u != "") { print u; found = 1; exit }
                deb = 0; suites = 0; enabled = 1; u = ""
            }
            BEGIN { enabled = 1 }
            /^#/ { next }
            /^[ \t]*$/ { stanza_end(); next }
            tolower($0) ~ /^types:/ {
                n = split(field($0), t, /[ \t]+/)
                for (j = 1; j <= n; j++) if (t[j] == "deb") deb = 1
            }
            tolower($0) ~ /^uris:/ {
                n = split(field($0), a, /[ \t]+/)
                for (j = 1; j <= n; j++) if (u == "" && a[j] ~ usable) u = a[j]
            }
            tolower($0) ~ /^suites:/ {
                n = split(field($0), b, /[ \t]+/)
                for (j = 1; j <= n; j++) if (b[j] == s) suites = 1
            }
            tolower($0) ~ /^enabled:/ { enabled = tolower(field($0)) !~ /^(no|false|0)/ }
            END { if (!found) stanza_end() }' "$file")
        [ -n "$uri" ] && break
    done
fi

if [ -z "$uri" ]; then
    echo "No Debian mirror for $suite: neither VELSOR_DEBIAN_MIRROR nor apt's sources" \
        "($apt_dir/sources.list, $apt_dir/sources.list.d/) name one." >&2
    echo "Set VELSOR_DEBIAN_MIRROR to the address of a Debian mirror (the directory" \
        "that holds dists/$suite), e.g. VELSOR_DEBIAN_MIRROR=http://MIRROR/debian." >&2
    exit 1
fi
echo "$uri"
