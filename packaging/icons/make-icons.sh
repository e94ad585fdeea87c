#!/bin/sh
# Makes the hicolor theme icons in this folder from the window icons in
# resources/: 16, 32 and 64 pixels from VorlaMpcWriteXG.ico, 128 and 256 pixels
# from VorlaMpcWriteXG.icns (its "it32"/"t8mk" and "ic08" images). Run by hand
# when the artwork changes, and commit the result; the build only installs the
# PNG files. Needs ImageMagick (with JPEG 2000 support) and python3.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
resources=$here/../../resources
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# PNG without time stamps, so that the same artwork gives the same bytes.
# usage: png OUTPUT INPUT...
png() {
    output=$1
    shift
    convert "$@" -strip -define png:exclude-chunks=date,time "PNG32:$output"
}

for entry in 0:64 1:32 2:16; do
    index=${entry%%:*} size=${entry#*:}
    png "$here/vorla-mpc-writer-$size.png" "$resources/VorlaMpcWriteXG.ico[$index]"
done

# The .icns images: 128 pixels as three run-length coded colour planes and an
# 8-bit mask, 256 pixels as a JPEG 2000 file.
python3 - "$resources/VorlaMpcWriteXG.icns" "$work" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
assert data[:4] == b"icns"
chunks, at = {}, 8
while at < len(data):
    kind, size = data[at:at + 4], struct.unpack(">I", data[at + 4:at + 8])[0]
    chunks[kind] = data[at + 8:at + size]
    at += size
pixels = 128 * 128
coded, planes, at = chunks[b"it32"][4:], [], 0
for _ in range(3):
    plane = bytearray()
    while len(plane) < pixels:
        count = coded[at]
        if count < 0x80:
            plane += coded[at + 1:at + 2 + count]
            at += 2 + count
        else:
            plane += bytes([coded[at + 1]]) * (count - 125)
            at += 2
    assert len(plane) == pixels
    planes.append(plane)
mask = chunks[b"t8mk"]
assert len(mask) == pixels
with open(sys.argv[2] + "/icon128.rgba", "wb") as out:
    out.write(bytes(b for pixel in zip(*planes, mask) for b in pixel))
with open(sys.argv[2] + "/icon256.jp2", "wb") as out:
    out.write(chunks[b"ic08"])
PY
png "$here/vorla-mpc-writer-128.png" -size 128x128 -depth 8 "rgba:$work/icon128.rgba"
png "$here/vorla-mpc-writer-256.png" "$work/icon256.jp2"
