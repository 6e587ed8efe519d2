#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
# Quick when everything is already there: apt is only asked for what is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtkmm-4.0-dev libwebkitgtk-6.0-dev libcurl4-openssl-dev
  libgtest-dev googletest
  xvfb xauth x11-utils xdotool imagemagick
  fonts-wqy-microhei
  valgrind clang-format clang libclang-rt-14-dev
  libxtst-dev libxdamage-dev curl tinyproxy glib-networking
  libcpp-httplib-dev openssl librsvg2-bin desktop-file-utils appstream dpkg-dev
  xsettingsd
  nginx-light aria2
  zlib1g-dev libbrotli-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
# nginx is only a host that the benchmarks start themselves on 127.0.0.1;
# the service its package starts on port 80 is not wanted.
if printf '%s\n' "${missing[@]}" | grep -qx nginx-light; then
  "${sudo[@]}" sh -c 'service nginx stop || nginx -s quit' >/dev/null 2>&1 || true
fi
