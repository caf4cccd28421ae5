#!/usr/bin/env bash
# Builds Zubo with its tests and benchmarks, and runs every test (GUI tests headless).
#   scripts/test.sh             the release build, in build/
#   scripts/test.sh --sanitize  a separate build, in build-sanitize/, with the address and
#                               undefined-behaviour sanitizers (no benchmarks)
# Under CI (CI=true) a compiler warning in Zubo's own code fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build
opts=(-DCMAKE_BUILD_TYPE=Release)
if [ "${1:-}" = --sanitize ]; then
  dir=build-sanitize
  opts=(-DCMAKE_BUILD_TYPE=Debug -DZUBO_SANITIZE=ON -DZUBO_BUILD_BENCH=OFF)
  # Leaks are reported too; a fault stops the test that made it.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export LSAN_OPTIONS="suppressions=$PWD/tests/data/lsan.supp:print_suppressions=0"
fi
[ "${CI:-}" = true ] && opts+=(-DZUBO_WERROR=ON)
command -v ccache >/dev/null && opts+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
# Some window tests need a real X server (focus, activation). Every test has a time-out of its
# own (tests/CMakeLists.txt); --timeout is the one for a test that has none.
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 120
