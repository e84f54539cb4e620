#!/usr/bin/env bash
# Sets up, builds and runs the main job: the command-line page host drives the control
# through a demo script and prints every result, event and script callback as JSON lines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
export SENTROVA_STATE_DIR="${SENTROVA_STATE_DIR:-$PWD/build/demo-state}"
export SENTROVA_SYSTEM_DIR="${SENTROVA_SYSTEM_DIR:-$PWD/build/models}"
export SENTROVA_DATA_DIR="${SENTROVA_DATA_DIR:-$PWD/../shared/data}"
mkdir -p "$SENTROVA_STATE_DIR"
exec build/control/sentrova-host "${1:-control/demo/demo.jsonl}"
