#!/usr/bin/env bash
# Redraws the icon theme's PNGs with ImageMagick. The PNGs are committed; run
# this only after changing the drawing.
#   data/icons/make-icons.sh
set -euo pipefail
cd "$(dirname "$0")"
theme=velmora

# The tray mark: a blue disc with a white "V", ringed in dark blue so that it
# stands out on light panels and the bright disc on dark ones. Drawn at 512 px
# and reduced, so every size comes from the same outline.
big=$(mktemp --suffix=.png)
trap 'rm -f "$big"' EXIT
convert -size 512x512 xc:none \
    -fill '#0b3d91' -draw 'circle 256,256 256,6' \
    -fill '#2f7df6' -draw 'circle 256,256 256,40' \
    -fill white -draw 'polygon 118,140 196,140 256,318 316,140 394,140 292,396 220,396' \
    "$big"

for s in 16 22 24 32 48; do
    mkdir -p "$theme/${s}x${s}/apps"
    convert "$big" -filter Lanczos -resize "${s}x${s}" -strip "PNG32:$theme/${s}x${s}/apps/velmora-agent.png"
done

# The About logo, 347 x 51: the mark and the product name.
mkdir -p "$theme/logo"
convert -size 347x51 xc:none \
    \( "$big" -filter Lanczos -resize 43x43 \) -geometry +6+4 -composite \
    -font DejaVu-Sans-Bold -pointsize 30 -fill '#0b3d91' -annotate +60+36 'Velmora' \
    -font DejaVu-Sans -pointsize 18 -fill '#4a5568' -annotate +205+35 'desktop agent' \
    -strip "PNG32:$theme/logo/velmora-logo.png"

# The optional static tray image (QT5_FAVICON_FILE).
cp "$theme/32x32/apps/velmora-agent.png" favicon.png
