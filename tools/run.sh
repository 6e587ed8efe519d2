#!/usr/bin/env bash
# Installs what is missing, builds, starts a local resolver with a sample file,
# and opens the program against it. Closing the window stops the resolver.
set -euo pipefail
cd "$(dirname "$0")/.."

resolver_port=8765
tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRESOLVER_HOST="127.0.0.1:${resolver_port}"
cmake --build build -j"$(nproc)"

share=$(mktemp -d)
resolver_pid=
cleanup() {
  [ -n "$resolver_pid" ] && kill "$resolver_pid" 2>/dev/null && wait "$resolver_pid" 2>/dev/null
  rm -rf "$share"
}
trap cleanup EXIT
printf 'Valdrune sample file, served by the local resolver.\n' > "$share/valdrune-sample.txt"
head -c 1048576 /dev/urandom > "$share/valdrune-sample.bin"

build/tools/resolver/valdrune-resolver --port "$resolver_port" "$share" > "$share.log" 2>&1 &
resolver_pid=$!
for _ in $(seq 50); do
  grep -q listening "$share.log" 2>/dev/null && break
  kill -0 "$resolver_pid" 2>/dev/null || { cat "$share.log" >&2; rm -f "$share.log"; exit 1; }
  sleep 0.1
done
rm -f "$share.log"

echo
echo "Local resolver on 127.0.0.1:${resolver_port}. Paste one of these share pages into the"
echo "window's first box, press 解析, then 下载:"
echo "  http://127.0.0.1:${resolver_port}/s/valdrune-sample.txt"
echo "  http://127.0.0.1:${resolver_port}/s/valdrune-sample.bin"
echo
build/app/valdrune
