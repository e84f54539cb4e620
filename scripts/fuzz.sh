#!/usr/bin/env bash
# Explores new fuzz inputs: builds the clang AddressSanitizer + UndefinedBehaviorSanitizer
# tree (build-asan, as the test command does), then runs every fuzz target, or the ones
# named, for the given seconds each from a scratch copy of its committed corpus.
#
#   bash scripts/fuzz.sh [seconds] [target...]     (default 60 seconds, every target)
#   FUZZ_SEED=n  fixes the seed (default: a random one, printed)
#   FUZZ_JOBS=n  runs n targets at once (default 1)
#   SENTROVA_JOBS=n  build jobs (default: every core, nproc)
#
# A target name that is not a fuzz target of the build is refused, with the list of targets.
#
# Crash, leak and time-out inputs are written to fuzz-findings/ at the repository root.
# A finding is mended and its input copied into the target's committed corpus, so the
# test command replays it from then on. New inputs that only add coverage stay in the
# scratch copy (build-asan/fuzz-work); copy the worthwhile ones into the corpus by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=${SENTROVA_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "fuzz: SENTROVA_JOBS=$jobs is not a number of jobs (1 or more)" >&2
  exit 2
fi

bash scripts/setup.sh
if [ ! -d build/models ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs"
fi
CC=clang CXX=clang++ cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSENTROVA_SANITIZE=ON -DSENTROVA_BENCH=OFF -DSENTROVA_BUILD_MODELS=OFF \
  -DSENTROVA_MODEL_DIR="$PWD/build/models" >/dev/null
# The configure step wrote the list of targets: every name asked for must be on it.
known=$(cut -f1 build-asan/fuzz-targets.txt)
for wanted in "$@"; do
  if ! grep -qxF -- "$wanted" <<<"$known"; then
    echo "fuzz: $wanted is not a fuzz target; the targets are:" >&2
    printf '  %s\n' $known >&2
    exit 2
  fi
done
cmake --build build-asan -j "$jobs"

findings="$PWD/fuzz-findings"
work="$PWD/build-asan/fuzz-work"
mkdir -p "$findings"
rm -rf "$work"
mkdir -p "$work"
export SENTROVA_STATE_DIR="$work/state" SENTROVA_SYSTEM_DIR="$PWD/build/models"
mkdir -p "$SENTROVA_STATE_DIR"
export TMPDIR="$work" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: its scratch corpus, its run, a summary line of coverage and executions.
fuzz_one() {
  local name=$1 binary=$2 corpus=$3 seed log
  seed=${FUZZ_SEED:-$(( (RANDOM << 15) | RANDOM ))}
  mkdir -p "$work/$name"
  if [ -n "$corpus" ] && [ -d "$corpus" ]; then cp -r "$corpus"/. "$work/$name"/; fi
  echo "== $name: $seconds s from $(ls "$work/$name" | wc -l) inputs, seed $seed" >&2
  log="$work/$name.log"
  local rc=0
  "$binary" -seed="$seed" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/$name-" "$work/$name" >"$log" 2>&1 || rc=$?
  local done_line execs
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  execs=$(grep -E 'stat::number_of_executed_units' "$log" | awk '{print $2}' || true)
  if [ "$rc" -ne 0 ]; then
    echo "!! $name found a fault (seed $seed); inputs in $findings, log $log" >&2
    return 1
  fi
  echo "ok $name seed=$seed executions=${execs:-?} ${done_line#*DONE}" >&2
}

jobs_at_once=${FUZZ_JOBS:-1}
status=0
running=0
while IFS=$'\t' read -r name binary corpus; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  fuzz_one "$name" "$binary" "$corpus" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs_at_once" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done < build-asan/fuzz-targets.txt
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
