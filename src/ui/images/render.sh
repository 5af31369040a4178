#!/usr/bin/env bash
# Renders the pictures' PNG files from their SVG sources (needs rsvg-convert, librsvg2-bin).
# Run it after changing an SVG and commit the PNG files with it.
set -euo pipefail
cd "$(dirname "$0")"
# The About page's pictures at 32 pixels and for the usual scales of HiDPI screens (the window
# picks the one for its device pixel ratio): Image1.png, Image1@1.25x.png ... Image1@2x.png.
for picture in Image1 Image2; do
    rsvg-convert -w 32 -h 32 "$picture.svg" -o "$picture.png"
    for scale in 1.25:40 1.5:48 1.75:56 2:64; do
        rsvg-convert -w "${scale#*:}" -h "${scale#*:}" "$picture.svg" -o "$picture@${scale%:*}x.png"
    done
done
for size in 16 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" tollmarsh.svg -o "tollmarsh-$size.png"
done
