#!/usr/bin/env bash
# Renders assets/icon/icon.svg into the PNG sizes and the .ico the Windows
# executable carries (16-48 as 32-bit bitmaps with alpha, 256 as PNG: what
# ImageMagick's ico writer makes of them). Needs ImageMagick. The outputs are
# committed; run this after changing the SVG.
set -euo pipefail
cd "$(dirname "$0")/../assets/icon"

# One large rendering (1024 px: the SVG is 256 units at 72 dpi), scaled down
# to each size, keeps the small sizes' edges clean.
convert -background none -density 288 icon.svg -depth 8 -strip /tmp/icon_master_$$.png
trap 'rm -f /tmp/icon_master_$$.png' EXIT

pngs=()
for size in 16 24 32 48 256; do
  convert /tmp/icon_master_$$.png -filter Lanczos -resize "${size}x${size}" \
    -strip -depth 8 -define png:color-type=6 "icon_${size}.png"
  pngs+=("icon_${size}.png")
done
convert "${pngs[@]}" app.ico
identify app.ico
