#!/usr/bin/env bash
# Builds the HTTP layer's fuzz target with clang and runs it for SECONDS
# (60 unless given) from the seed corpus kept in tests/fuzz/corpus.  Inputs
# it finds go to build-fuzz/corpus, never into the repository; a crash
# leaves its input in build-fuzz/ and fails the run.
#
#   tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

tools/install-deps.sh
cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-fuzz >/dev/null
mkdir -p build-fuzz/corpus
cd build-fuzz
./fuzz_http_request -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
  corpus ../tests/fuzz/corpus/http_request
