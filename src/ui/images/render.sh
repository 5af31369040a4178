#!/usr/bin/env bash
# Renders the pictures' PNG files from their SVG sources (needs rsvg-convert, librsvg2-bin).
# Run it after changing an SVG and commit the PNG files with it.
set -euo pipefail
cd "$(dirname "$0")"
for picture in Image1 Image2; do
    rsvg-convert -w 32 -h 32 "$picture.svg" -o "$picture.png"
done
for size in 16 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" tollmarsh.svg -o "tollmarsh-$size.png"
done
