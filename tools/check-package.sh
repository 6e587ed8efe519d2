#!/usr/bin/env bash
# Builds the Debian package, installs it with apt as a user would, checks its
# copyright file, that its program and module carry no symbols or debug
# information, and its metainfo (pedantically, without the network), starts the
# installed program the way its desktop entry does under a virtual display,
# checks that its window and icon appear and that pressing 下载 loads the web
# view's module, closes it with Alt+F4 and expects exit status 0. Removes the
# package afterwards and checks that none of its files is left. Needs root (apt).
set -euo pipefail
cd "$(dirname "$0")/.."

(cd build && cpack -G DEB >/dev/null 2>&1)
deb=$(ls -t "$PWD"/build/valdrune_*_amd64.deb | head -1)
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "$deb" >/dev/null
trap 'apt-get remove -y -qq valdrune >/dev/null' EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}
copyright=/usr/share/doc/valdrune/copyright
[ -s "$copyright" ] || fail "no $copyright"
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "$copyright is not in Debian's copyright format"
grep -q '^License: Expat$' "$copyright" || fail "$copyright names no licence"
for binary in /usr/bin/valdrune /usr/lib/valdrune/libvaldrune-web.so; do
  ! readelf -S --wide "$binary" | grep -qE ' \.(symtab|debug_[a-z]+) ' || fail "$binary is not stripped"
done

entry=/usr/share/applications/org.valdrune.Valdrune.desktop
desktop-file-validate "$entry"
appstreamcli validate --no-net --pedantic /usr/share/metainfo/org.valdrune.Valdrune.metainfo.xml >/dev/null ||
  fail "the installed metainfo does not validate"
command=$(sed -n 's/^Exec=//p' "$entry")

xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  '"$command"' 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do
    window=$(xdotool search --name "Skellorn" 2>/dev/null | head -1) && [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "check-package: the installed program showed no window" >&2; kill $pid; exit 1; }
  xprop -id "$window" _NET_WM_ICON | grep -q "Icon (48 x 48)" ||
    { echo "check-package: the window has no icon" >&2; kill $pid; exit 1; }
  sleep 0.5
  # From 编辑框1, four Tabs reach 下载; Space presses it.
  xdotool key Tab Tab Tab Tab space
  for _ in $(seq 50); do grep -q libvaldrune-web.so /proc/$pid/maps && break; sleep 0.1; done
  grep -q /usr/lib/valdrune/libvaldrune-web.so /proc/$pid/maps ||
    { echo "check-package: 下载 did not load the web view" >&2; kill $pid; exit 1; }
  xdotool key alt+F4
  status=0
  wait $pid || status=$?
  [ $status -eq 0 ] || { echo "check-package: exit status $status after Alt+F4" >&2; exit 1; }
'
trap - EXIT
apt-get remove -y -qq valdrune >/dev/null
for path in $(dpkg-deb -c "$deb" | awk '!/\/$/ { sub(/^\./, "", $6); print $6 }'); do
  [ ! -e "$path" ] || fail "$path is left after the package was removed"
done

echo "check-package: $(basename "$deb") installs with its copyright file, stripped and" \
  "with valid metainfo; its program opens, shows its icon, loads its web view and exits 0;" \
  "it removes without leaving a file"
