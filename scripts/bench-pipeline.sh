#!/usr/bin/env bash
# Builds the agent optimised and measures it from log file (or event-log store) to a syslog or server
# API receiver.
# Usage: scripts/bench-pipeline.sh [--lines N] [--proto syslog|cfapi] [--source filelog|winlog]
#                                  [--parser none|clf|kvp|json|csv|ltsv|auto|syslog] [--files N [--channels]] [--keep]
# --parser writes lines of the shape that parser reads and has the file-log section parse them.
# --channels gives each of the N files a file-log section and a folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DTQ_BUILD_TESTS=OFF -DTQ_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "${TQ_JOBS:-$(nproc)}" --target tqwinsvc tqevtlog pipeline_bench

exec "$build/bin/pipeline_bench" --agent "$build/bin/tqwinsvc" --tqevtlog "$build/bin/tqevtlog" "$@"
