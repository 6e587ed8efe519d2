#!/usr/bin/env bash
# Builds everything a second time with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-sanitize/) and runs every test under a
# virtual display.  Any report fails the run: a memory error, undefined
# behaviour, or a leak.  Memory the toolkits keep for the life of the process
# on purpose is suppressed in tools/lsan.supp, each entry with its reason.
# Every program of this build keeps the modules it loads until it ends
# (tests/support/keep_modules_loaded.cpp), so that the result does not
# depend on which of a desktop's packages (GL and Vulkan drivers, input
# methods, GStreamer, themes) are installed.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
# GLib hands out memory from its own slices unless told otherwise, which
# would hide leaks from LeakSanitizer.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0
export LSAN_OPTIONS=suppressions=$PWD/tools/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVALDRUNE_SANITIZE=ON
cmake --build build-sanitize -j"$(nproc)"
# Formatting is the same in both builds; it runs with the plain one.  One
# try for every test, as in tools/test.sh.
xvfb-run -a -s "-screen 0 1280x800x24" \
  ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)" -E clang_format "$@"
