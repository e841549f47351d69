#!/usr/bin/env bash
# Draws the program's four images (a sun above a solar collector) with
# ImageMagick and writes them into src/gui/images, and the program's icon at the
# sizes of the desktop's icon theme into packaging/icons. The results are
# committed; run this only to change them. Needs: apt-get install imagemagick
set -euo pipefail
out="$(cd "$(dirname "$0")/../../src/gui/images" && pwd)"
icons="$(cd "$(dirname "$0")/../../packaging" && pwd)/icons/hicolor"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# One frame of the large logo: a sun whose rays turn by $1 degrees, above a
# dark blue collector panel with its pipes. Drawn on 120 x 120 pixels, or
# scaled to $3 pixels (lines and all) for an icon sharper than an enlarged
# frame.
frame() {
    local angle=$1 file=$2 size=${3:-120}
    local rays="" at=""
    for k in 0 1 2 3 4 5 6 7; do
        rays+=" rotate $((45)) line 0,-30 0,-44"
    done
    if [ "$size" -ne 120 ]; then
        at="$(awk -v s="$size" 'BEGIN { printf "scale %.6f,%.6f ", s / 120, s / 120 }')"
    fi
    convert -size "${size}x${size}" xc:'#dff1ff' \
        -fill '#1f3c88' -stroke '#0b1a40' -strokewidth 2 \
        -draw "${at}polygon 14,112 40,72 108,72 92,112" \
        -stroke '#9fb7ff' -strokewidth 1 \
        -draw "${at}line 32,84 102,84" -draw "${at}line 26,96 98,96" \
        -draw "${at}line 58,72 46,112" -draw "${at}line 80,72 74,112" \
        -stroke '#ff9d00' -strokewidth 4 \
        -draw "${at}translate 60,38 rotate $angle $rays" \
        -stroke none -fill '#ffcc00' -draw "${at}circle 60,38 60,14" \
        "$file"
}

frames=()
for i in $(seq 0 7); do
    frame $((i * 6)) "$tmp/f$i.png"
    frames+=("$tmp/f$i.png")
done
convert -delay 12 -loop 0 "${frames[@]}" -layers Optimize "$out/logo_g.gif"

# The small images: the first frame, scaled down.
convert "$tmp/f0.png" -resize 16x16 -quality 92 -strip "$out/logo.jpg"
# ImageMagick writes 32-bit icons; the icon is one 16 x 16 image at 24 bits.
convert "$tmp/f0.png" -resize 16x16 -depth 8 "rgb:$tmp/small.rgb"
python3 - "$tmp/small.rgb" "$out/logo.ico" <<'PY'
import struct, sys
rgb = open(sys.argv[1], 'rb').read()
w = h = 16
rows = []
for y in reversed(range(h)):  # bottom-up, as in a BMP
    row = b''.join(bytes((rgb[(y*w+x)*3+2], rgb[(y*w+x)*3+1], rgb[(y*w+x)*3])) for x in range(w))
    rows.append(row)
xor = b''.join(rows)
mask = b'\0' * (4 * h)  # 1 bit per pixel, rows padded to 4 bytes: all opaque
header = struct.pack('<IiiHHIIiiII', 40, w, 2 * h, 1, 24, 0, len(xor) + len(mask), 0, 0, 0, 0)
image = header + xor + mask
ico = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', w, h, 0, 0, 1, 24, len(image), 22) + image
open(sys.argv[2], 'wb').write(ico)
PY
small=()
for i in $(seq 0 7); do
    convert "$tmp/f$i.png" -resize 16x16 "$tmp/s$i.png"
    small+=("$tmp/s$i.png")
done
convert -delay 12 -loop 0 "${small[@]}" "$out/logo.gif"

# The desktop's icon: the first frame, drawn large and scaled down to each size
# of the hicolor theme. Stripped of its time stamps, so that drawing it again
# gives the same files.
frame 0 "$tmp/icon.png" 512
for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "$icons/${size}x${size}/apps"
    convert "$tmp/icon.png" -resize "${size}x${size}" -depth 8 -strip "$icons/${size}x${size}/apps/velsor-bus.png"
done
