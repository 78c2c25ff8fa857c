#!/bin/sh
# Renders icons/icon.svg (the application's icon, the same mark the pages show) into the PNG and ICO
# files of icons/. Run by hand after changing the SVG; the outputs are committed.
# Needs Debian's chromium (an SVG renderer) and imagemagick (resizing and the ICO container).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/icons/icon.svg" "$work/icon.svg"
printf '<html><body style="margin:0"><img src="icon.svg" style="width:256px;height:256px;display:block"></body></html>' \
  > "$work/page.html"
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --disable-sync --no-first-run --user-data-dir="$work/profile" --default-background-color=00000000 --hide-scrollbars \
  --window-size=256,256 --screenshot="$work/256.png" "file://$work/page.html" 2>/dev/null
for size in 16 24 32 48 64 128; do
  /usr/bin/convert "$work/256.png" -resize "${size}x${size}" "PNG32:$work/$size.png"
done
cp "$work/32.png" "$here/icons/32x32.png"
cp "$work/128.png" "$here/icons/128x128.png"
cp "$work/256.png" "$here/icons/128x128@2x.png"
/usr/bin/convert "$work/32.png" "$work/16.png" "$work/24.png" "$work/48.png" "$work/64.png" "$work/256.png" "$here/icons/icon.ico"
cp "$here/icons/icon.ico" "$here/icons/disconnected.ico"
