#!/usr/bin/env bash
# Builds Zubo with its tests and benchmarks, and runs every test (GUI tests headless).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)"
export QT_QPA_PLATFORM=offscreen
# Some window tests need a real X server (focus, activation).
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
