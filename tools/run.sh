#!/usr/bin/env bash
# Installs what is missing, builds, starts a local resolver with two sample
# files, and opens the program against it. Closing the window stops the
# resolver.
#
#   tools/run.sh [valdrune-resolver options]
#
# The resolver plays a file host as they are met in the wild: its direct
# addresses expire after ten minutes, each connection gets 5 MB/s and each
# client four connections at once, so the 256 MiB sample takes about 14 s
# over four connections and about a minute over one.  Options given here come
# after those and win over them: `tools/run.sh --link-lifetime 20` lets an
# address expire during a download; `--rate 0 --max-connections 0` lifts the
# limits.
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
head -c $((256 * 1024 * 1024)) /dev/urandom > "$share/valdrune-sample.bin"

build/tools/resolver/valdrune-resolver --port "$resolver_port" --link-lifetime 600 \
  --rate 5000000 --max-connections 4 "$@" "$share" > "$share.log" 2>&1 &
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
echo "  http://127.0.0.1:${resolver_port}/s/valdrune-sample.bin   (256 MiB)"
echo "Direct addresses expire, and the file host limits each connection's rate and"
echo "each client's connections (see the resolver's options in README.md)."
echo
build/app/valdrune
