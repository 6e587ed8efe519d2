#!/usr/bin/env bash
# Screenshots of the main window in GTK's themes and at larger text sizes,
# each under a virtual display of its own with an XSETTINGS daemon that
# sets the theme and Xft/DPI as a desktop does: docs/main-window-*.png.
set -euo pipefail
cd "$(dirname "$0")/.."
binary=${1:-build/app/valdrune}
out=docs

# shoot NAME THEME DPI [GTK_THEME]
shoot() {
  local name=$1 theme=$2 dpi=$3 gtk_theme=${4:-}
  local work
  work=$(mktemp -d)
  printf 'Net/ThemeName "%s"\nXft/DPI %d\n' "$theme" $((dpi * 1024)) > "$work/xsettingsd.conf"
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    xsettingsd -c "$1/xsettingsd.conf" 2>/dev/null & settings=$!
    sleep 0.5
    env ${4:+GTK_THEME=$4} "$2" 2>/dev/null & program=$!
    sleep 3
    import -window root "$1/screen.png"
    kill $program $settings; wait $program $settings 2>/dev/null || true
  ' shoot "$work" "$binary" "$name" "$gtk_theme"
  # The window is centred: cut it out with a few pixels around it.
  local width=$(((435 * dpi + 48) / 96 + 12)) height=$(((312 * dpi + 48) / 96 + 12))
  convert "$work/screen.png" -crop "${width}x${height}+$(((1280 - width) / 2))+$(((800 - height) / 2))" \
    +repage "$out/main-window-$name.png"
  rm -rf "$work"
  echo "$out/main-window-$name.png"
}

shoot light Adwaita 96
shoot dark Adwaita-dark 96
shoot high-contrast HighContrast 96
shoot high-contrast-dark HighContrast 96 HighContrast:dark
shoot light-125 Adwaita 120
shoot light-150 Adwaita 144
shoot dark-150 Adwaita-dark 144
