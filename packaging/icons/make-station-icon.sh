#!/bin/sh
# Makes the station window's icon in the hicolor sizes from shapes: a device
# (a dark board with a chip) under a green PASS disc with a tick. Run by hand
# when the artwork changes, and commit the result; the build only installs
# the PNG files. Needs ImageMagick.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 256x256 xc:none \
    -fill '#23395b' -draw 'roundrectangle 16,40 240,216 24,24' \
    -fill '#d9dee6' -draw 'rectangle 48,80 128,160' \
    -fill '#23395b' -draw 'rectangle 60,92 116,148' \
    -stroke '#d9dee6' -strokewidth 6 \
    -draw 'line 40,96 48,96' -draw 'line 40,120 48,120' -draw 'line 40,144 48,144' \
    -draw 'line 128,96 136,96' -draw 'line 128,120 136,120' -draw 'line 128,144 136,144' \
    -stroke none -fill '#1a7f37' -draw 'circle 176,176 176,100' \
    -stroke white -strokewidth 16 -fill none -draw 'polyline 140,178 166,204 214,150' \
    "$work/icon.png"

# PNG without time stamps, so that the same artwork gives the same bytes.
for size in 16 32 64 128 256; do
    convert "$work/icon.png" -resize "${size}x$size" -strip \
        -define png:exclude-chunks=date,time "PNG32:$here/vorla-mpc-station-$size.png"
done
