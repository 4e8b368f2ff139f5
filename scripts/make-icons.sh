#!/usr/bin/env bash
# Makes the icon set in icons/ from the one source image, icons/parlevo.svg:
#   32x32.png (also the window icon compiled into the program), 128x128.png, 128x128@2x.png,
#   256x256.png (the desktop's 256 pixel icon), icon.icns, and icon.ico with 16, 24, 32, 48, 64
#   and 256 pixel images in 32-bit colour.
# Needs rsvg-convert (librsvg2-bin), ImageMagick's convert and png2icns (icnsutils).
set -euo pipefail

icons="$(cd "$(dirname "$0")/../icons" && pwd)"
source_image="$icons/parlevo.svg"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# One RGBA PNG per size, rendered from the vector source so that small sizes stay sharp.
render() {
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio "$source_image" --output "$2"
}

for size in 16 24 32 48 64 128 256 512; do
  render "$size" "$work/$size.png"
done

cp "$work/32.png" "$icons/32x32.png"
cp "$work/128.png" "$icons/128x128.png"
cp "$work/256.png" "$icons/128x128@2x.png"
cp "$work/256.png" "$icons/256x256.png"

png2icns "$icons/icon.icns" "$work/16.png" "$work/32.png" "$work/128.png" "$work/256.png" \
  "$work/512.png" >/dev/null

# ICO entries keep their alpha channel (32-bit colour); the 256 pixel one is stored as PNG.
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
  "$work/256.png" -define icon:format=bmp -strip "$icons/icon.ico"

echo "make-icons: wrote the icon set in $icons"
