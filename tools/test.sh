#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under a virtual display.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)"
# xvfb-run gives the window tests a display of their own, 1280x800 like a
# small laptop, and stops it when the tests end.  Every test gets one try: a
# test waits for the events it needs, so one that fails has found a fault.
xvfb-run -a -s "-screen 0 1280x800x24" \
  ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"
