#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (60 unless
# given) from its seeds in tests/fuzz/corpus/<target>, one after another:
#
#   http_request         an address as the resolve hands it to the HTTP layer
#   content_disposition  an answer's header lines, and the file name in GBK
#                        taken from its Content-Disposition header
#   content_range        a Content-Range value and the decimal counts in it
#   retry_after          a Retry-After value: seconds or an HTTP date
#   part_ranges          the map of received bytes in a part's attribute
#   part_attributes      a part's other attributes: validator and source
#   unfinished_list      the list of unfinished downloads (a key file)
#
# Inputs the targets find go to build-fuzz/corpus/<target>, never into the
# repository.  A crash, an input that runs for more than 10 s, a sanitizer
# report (AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer) or a
# property a target checks that does not hold fails the run, leaves the
# input in build-fuzz/ and shows the end of that target's log.  Each
# target's runs and coverage are printed at the end, with the time taken.
#
#   tools/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(http_request content_disposition content_range retry_after part_ranges part_attributes
  unfinished_list)

tools/install-deps.sh
cmake -S tests/fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-fuzz -j"$(nproc)" >/dev/null
cd build-fuzz
started=$SECONDS
summary=()
for target in "${targets[@]}"; do
  mkdir -p "corpus/$target"
  log=$target.log
  if ! "./fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -print_final_stats=1 -artifact_prefix="$PWD/$target-" \
      "corpus/$target" "../tests/fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $target failed; its input is in build-fuzz/ (see $PWD/$log)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1)
  coverage=$(sed -E 's/.*cov: ([0-9]+) ft: ([0-9]+) corp: ([0-9]+).*/\1 edges, \2 features, \3 inputs/' \
    <<<"$done_line")
  summary+=("$(printf '%-20s %10s runs  %s' "$target" "$runs" "$coverage")")
done
printf '%s\n' "${summary[@]}"
echo "fuzz: ${#targets[@]} targets, $((SECONDS - started)) s in all"
