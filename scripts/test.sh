#!/usr/bin/env bash
# Sets up, builds and runs every test. The stages, in order:
#   1. the format check of the whole tree (scripts/format-check.sh);
#   2. the normal build (which also builds the models) and its suite;
#   3. the same suite with the instruction-set dispatch capped at the portable paths
#      (SENTROVA_CPU_CAP=portable), so that the paths of a processor without AVX run on any
#      machine; the tests that compare kernels still run every wide one the processor has;
#   4. the AddressSanitizer + UndefinedBehaviorSanitizer build with clang: the suites that
#      declare the asan stage, and every fuzz target's committed corpus under libFuzzer;
#   5. the ThreadSanitizer build of the suites that declare the tsan stage.
# Every stage gives the same answer on every clean run, and a stage that selects no test
# fails. Exploring new fuzz inputs is scripts/fuzz.sh.
#
# Settings: SENTROVA_JOBS=n  build and test jobs (default: every core, nproc)
#           SENTROVA_CPU_CAP=portable|avx2|avx512  caps the dispatch of every stage but the
#           third (which is always capped at portable)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${SENTROVA_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test: SENTROVA_JOBS=$jobs is not a number of jobs (1 or more)" >&2
  exit 2
fi
case "${SENTROVA_CPU_CAP:-}" in
  "" | portable | avx2 | avx512) ;;
  *)
    echo "test: SENTROVA_CPU_CAP=$SENTROVA_CPU_CAP is not portable, avx2 or avx512" >&2
    exit 2
    ;;
esac
stage() { echo "== test: $* (${SENTROVA_CPU_CAP:+cap $SENTROVA_CPU_CAP, }$jobs jobs)" >&2; }
bash scripts/setup.sh

stage "format check"
bash scripts/format-check.sh

stage "normal build and suite"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error

stage "normal suite, dispatch capped at portable"
SENTROVA_CPU_CAP=portable ctest --test-dir build -j "$jobs" --output-on-failure --no-tests=error

stage "AddressSanitizer + UndefinedBehaviorSanitizer build and suites"
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSENTROVA_SANITIZE=ON -DSENTROVA_BENCH=OFF -DSENTROVA_BUILD_MODELS=OFF \
  -DSENTROVA_MODEL_DIR="$PWD/build/models" >/dev/null
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan -L asan -j "$jobs" --output-on-failure --no-tests=error

stage "ThreadSanitizer build and suites"
CC=clang CXX=clang++ cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSENTROVA_TSAN=ON -DSENTROVA_BENCH=OFF -DSENTROVA_BUILD_MODELS=OFF \
  -DSENTROVA_MODEL_DIR="$PWD/build/models" >/dev/null
# shellcheck disable=SC2046
cmake --build build-tsan -j "$jobs" --target $(cat build-tsan/tsan-targets.txt)
ctest --test-dir build-tsan -L tsan -j "$jobs" --output-on-failure --no-tests=error
