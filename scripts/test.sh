#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and runs the tests. The test
# build uses clang, whose thread-safety analysis checks the lock annotations as it compiles; the
# programs of scripts/run-agent.sh and the benchmarks are built with g++.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

jobs=${TQ_JOBS:-$(nproc)}
build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTQ_SANITIZE=ON -DTQ_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 600 </dev/null
