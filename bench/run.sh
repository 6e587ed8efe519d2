#!/usr/bin/env bash
# Builds the benchmarks and prints their figures as one table: each figure is
# a median over several runs, beside its anchor measured in the same run and
# the ratio between them.  Runs under a virtual display of its own.
#
#   bench/run.sh            the full runs (about 16 minutes)
#   bench/run.sh --short    one quick pass, to prove that everything still runs
set -euo pipefail
cd "$(dirname "$0")/.."

short=no
[ "${1:-}" = --short ] && short=yes

if [ -z "${VALDRUNE_BENCH_DISPLAY:-}" ]; then
  tools/install-deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target valdrune valdrune-web first_frame anchor_window \
    anchor_window_with_view unfinished_state bench_fetch bench_display bench_download bench_resume \
    bench_limit_lift bench_first_download >/dev/null
  # -nolisten tcp and a display of our own: nothing else draws on it.
  VALDRUNE_BENCH_DISPLAY=1 exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$@"
fi

if [ $short = yes ]; then
  startup_runs=1 fetch_args=(--runs 1 --fetches 20) display_runs=1 first_download_runs=1
  download_args=(--size-mib 8 --runs 1 --throttled-size-mib 8 --throttled-runs 1)
  resume_args=(--size-mib 8 --runs 1 --engine-idle-seconds 2)
  reader_args=(--size-mib 8 --engine-idle-seconds 2 --later-seconds 3)
  lift_args=(--size-mib 8 --runs 1)
else
  startup_runs=31 fetch_args=(--runs 21) display_runs=9 first_download_runs=9
  # At 5 MiB/s a connection, 200 MiB take 40 s on one connection: three
  # rounds on the throttled hosts.
  download_args=(--size-mib 200 --runs 5 --throttled-size-mib 200 --throttled-runs 3)
  resume_args=(--size-mib 200 --runs 3)
  reader_args=(--size-mib 200 --later-seconds 75)
  # Each round takes the throttled file twice over few connections, then
  # once with aria2c: about 40 s.
  lift_args=(--size-mib 200 --runs 3)
fi
rows=$(mktemp)
state=$(mktemp -d)
trap 'rm -f "$rows" "$rows".*; rm -rf "$state"' EXIT

# The median of the numbers in column $2 of file $1.
median() { sort -n -k"$2","$2" "$1" | awk -v c="$2" '{v[NR]=$c} END {
  if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2 }'; }
# what, figure, anchor, anchor's figure, goal for the ratio, and the ratio
# when it is not figure / anchor's figure.
row() { printf 'ROW\t%s\t%s\t%s\t%s\t%s\t%s\n' "$@" >>"$rows"; }

# Start-up: exec to the first drawn frame, and memory at that moment.  The
# programs take turns, each round in another order, so that a slow moment
# of the machine, or the one before, falls on all of them alike.  The
# program starts with a state folder of its own: an empty one, and one
# whose list names 20 unfinished downloads with their parts, as a run
# killed with them leaves it.  Their addresses point at a closed port on
# 127.0.0.1: what they do after the first frame is not measured, and
# nothing of them may be done before it.
mkdir "$state/empty" "$state/listed" "$state/files"
build/bench/unfinished_state "$state/listed" "$state/files" 20 http://127.0.0.1:1/
first_frame() {
  case $1 in
    valdrune) XDG_STATE_HOME="$state/empty" build/bench/first_frame Skellorn build/app/valdrune ;;
    valdrune_listed)
      XDG_STATE_HOME="$state/listed" build/bench/first_frame Skellorn build/app/valdrune ;;
    *) build/bench/first_frame Skellorn "build/bench/$1" ;;
  esac
}
programs=(anchor_window anchor_window_with_view valdrune valdrune_listed)
for round in $(seq $startup_runs); do
  for i in 0 1 2 3; do
    program=${programs[$(((round + i) % 4))]}
    sleep 0.5
    first_frame "$program" 2>/dev/null >>"$rows.$program"
  done
done
# Each start takes the downloads over again: the list still names all 20.
listed=$(grep -c '^\[download' "$state/listed/valdrune/unfinished-downloads.ini")
[ "$listed" = 20 ] || {
  echo "the list of unfinished downloads names $listed, not 20" >&2
  exit 1
}
for program in "${programs[@]}"; do
  f="$rows.$program"
  declare "ms_$program=$(median "$f" 1)"
  # Own and children's resident memory together, in MiB.
  awk '{print $2 + $3}' "$f" >"$f.total"
  declare "mib_$program=$(median "$f.total" 1 | awk '{printf "%.1f", $1 / 1024}')"
done
# Times on this machine swing by a third from run to run, more than the
# differences measured: the ratio is the median of each round's own ratio,
# which a slow moment shared by the round does not move.
paired_ratio() {
  paste "$rows.$1" "$rows.${2:-valdrune}" | awk -v n="$(awk '{print NF}' "$rows.$1" | head -1)" \
    '{print $(n + 1) / $1}' >"$rows.ratio"
  median "$rows.ratio" 1
}
row "start-up, first frame (ms)" "$ms_valdrune" "bare window" "$ms_anchor_window" 1.05 \
  "$(paired_ratio anchor_window)"
row "start-up, first frame (ms)" "$ms_valdrune" "window with a web view" \
  "$ms_anchor_window_with_view" 1.05 "$(paired_ratio anchor_window_with_view)"
row "start-up with 20 unfinished downloads listed, first frame (ms)" "$ms_valdrune_listed" \
  "bare window" "$ms_anchor_window" 1.05 "$(paired_ratio anchor_window valdrune_listed)"
row "start-up with 20 unfinished downloads listed, first frame (ms)" "$ms_valdrune_listed" \
  "the program with none listed" "$ms_valdrune" 0 "$(paired_ratio valdrune valdrune_listed)"
row "start-up memory, with child processes (MiB)" "$mib_valdrune" "bare window" \
  "$mib_anchor_window" 1.1
row "start-up memory, with child processes (MiB)" "$mib_valdrune" "window with a web view" \
  "$mib_anchor_window_with_view" 0

# The first 下载 of a run, whose 解析 began loading the web engine, against
# the second, each until the save dialog is on the screen, one run per
# process; the ratio is the median of each run's own.  下载 comes a second
# after 解析, as a user reads the answer and moves to the button.
for _ in $(seq $first_download_runs); do
  build/bench/bench_first_download --pause-ms 1000 2>/dev/null >>"$rows.first"
done
awk '{print $1 / $2}' "$rows.first" >"$rows.first.ratio"
row "first 下载, 1 s after a 解析, until the save dialog shows (ms)" "$(median "$rows.first" 1)" \
  "second 下载 of the same run" "$(median "$rows.first" 2)" 1.2 "$(median "$rows.first.ratio" 1)"
awk '$3 >= 0' "$rows.first" >"$rows.first.ready"
ready="$(wc -l <"$rows.first.ready") of $(wc -l <"$rows.first") runs ready before 下载"
row "from 解析 until the web engine is loaded, $ready (ms)" "$(median "$rows.first.ready" 3)" "" 0 0

# Resolve: in-process fetches against a minimal libcurl GET.
build/bench/bench_fetch "${fetch_args[@]}" >>"$rows"

# Display: each text in a fresh window, against the goal's absolute figures.
for kind in 1k 16k 64k 64k-html; do
  for _ in $(seq $display_runs); do build/bench/bench_display $kind 2>/dev/null; done >"$rows.$kind"
  renderer=$(awk '{print $3}' "$rows.$kind" | head -1)
  ms=$(median "$rows.$kind" 1)
  mib=$(median "$rows.$kind" 2 | awk '{printf "%.1f", $1 / 1024}')
  case $kind in
    64k-html) what="64 KiB of HTML with line breaks" ;;
    *) what="${kind%k} KiB without line breaks" ;;
  esac
  if [ $kind = 64k ]; then
    row "display, $what (ms)" "$ms" "goal" 100 1
    row "display, $what (MiB)" "$mib" "goal" 20 1
  else
    row "display, $what (ms)" "$ms" "" 0 0
    row "display, $what (MiB)" "$mib" "" 0 0
  fi
done

# Download: through the web view against curl -o and aria2c, from nginx
# without limits and throttled; and the frame times meanwhile.  What it says
# on failure is shown; the toolkits' warnings otherwise are not.
build/bench/bench_download "${download_args[@]}" 2>"$rows.download-errors" >>"$rows" || {
  cat "$rows.download-errors" >&2
  exit 1
}

# Resume and memory: a download cut at half-way against the same unbroken,
# and memory at start-up, after a download and once the engine has gone.
build/bench/bench_resume "${resume_args[@]}" 2>/dev/null >>"$rows"
# The same memory as a screen reader's user has it: the desktop's
# accessibility bus runs, and a reader reads the windows through it
# throughout, the downloads window's rows during the download.
bench/with_screen_reader.sh bench_resume build/bench/bench_resume "${reader_args[@]}" \
  --memory-only yes --label ", a screen reader reading it" 2>/dev/null >>"$rows"

# A host's limit that lifts: the model alone takes a file from a path that
# allows 2 connections, then from a path of the same host that allows any
# number, in one process; the second against aria2c.
build/bench/bench_limit_lift "${lift_args[@]}" 2>"$rows.lift-errors" >>"$rows" || {
  cat "$rows.lift-errors" >&2
  exit 1
}

echo "Valdrune benchmarks, $(date -u +%Y-%m-%d), $(nproc) cores," \
  "$(awk -F': ' '/model name/ {print $2; exit}' /proc/cpuinfo), GTK renderer ${renderer}" \
  "under Xvfb$([ $short = yes ] && echo ', short mode: figures not meaningful')"
echo
echo "| what | program | anchor | anchor's figure | ratio | goal | met |"
echo "|---|---:|---|---:|---:|---:|---|"
awk -F'\t' '$1 == "ROW" {
  if ($4 == "" ) { printf "| %s | %s | | | | | |\n", $2, $3; next }
  ratio = $7 != "" ? $7 : $3 / $5
  goal = $6 + 0
  met = goal == 0 ? "" : (ratio <= goal ? "yes" : "no")
  printf "| %s | %s | %s | %s | %.2f | %s | %s |\n", $2, $3, $4, $5, ratio,
         goal == 0 ? "" : "≤ " $6, met
}' "$rows"
