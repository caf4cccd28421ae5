#!/usr/bin/env bash
# Builds Zubo with its tests and benchmarks, and runs every test (GUI tests headless).
#   scripts/test.sh                    the release build, in build/
#   scripts/test.sh --sanitize         a separate build, in build-sanitize/, with the address and
#                                      undefined-behaviour sanitizers (no benchmarks)
#   scripts/test.sh --sanitize=thread  a separate build, in build-tsan/, with the thread
#                                      sanitizer: only the tests of the address book's threads
#                                      (ctest label "threads"), no benchmarks, no windows
# Under CI (CI=true) a compiler warning in Zubo's own code fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build
opts=(-DCMAKE_BUILD_TYPE=Release)
mode=${1:-}
case "$mode" in
'') ;;
--sanitize | --sanitize=address)
  dir=build-sanitize
  opts=(-DCMAKE_BUILD_TYPE=Debug -DZUBO_SANITIZE=ON -DZUBO_BUILD_BENCH=OFF)
  # Leaks are reported too; a fault stops the test that made it.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS="suppressions=$PWD/tests/data/lsan.supp:print_suppressions=0"
  ;;
--sanitize=thread)
  dir=build-tsan
  opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUBO_SANITIZE_THREAD=ON -DZUBO_BUILD_BENCH=OFF)
  # A race stops the test that shows it. The suppressions are for system libraries only.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4"
  TSAN_OPTIONS+=":suppressions=$PWD/tests/data/tsan.supp:print_suppressions=0"
  ;;
*)
  echo "usage: $0 [--sanitize | --sanitize=thread]" >&2
  exit 2
  ;;
esac
[ "${CI:-}" = true ] && opts+=(-DZUBO_WERROR=ON)
command -v ccache >/dev/null && opts+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
export QT_QPA_PLATFORM=offscreen
if [ "$dir" = build-tsan ]; then
  # The thread sanitizer's memory layout does not fit every address-space randomization (some
  # kernels give more bits than it knows: "FATAL: ThreadSanitizer: unexpected memory mapping").
  # The build runs the test programs too (to list their tests): both without randomization,
  # where this system lets a process turn it off.
  run=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    run=(setarch "$(uname -m)" -R)
  fi
  "${run[@]}" cmake --build "$dir" --parallel "$(nproc)" --target zubo_thread_tests
  "${run[@]}" ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 120 \
    --label-regex '^threads$'
  exit
fi
cmake --build "$dir" --parallel "$(nproc)"
# Some window tests need a real X server (focus, activation). Every test has a time-out of its
# own (tests/CMakeLists.txt); --timeout is the one for a test that has none.
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 120
