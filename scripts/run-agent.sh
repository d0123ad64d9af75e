#!/usr/bin/env bash
# Builds the agent optimised and runs it in the console. Press q (or Ctrl+C) to stop it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "${TQ_JOBS:-$(nproc)}" --target tqwinsvc

exec "$build/bin/tqwinsvc" --console "$@"
