#!/bin/bash
# Grouped cross-validation of the eye localiser over identities: builds one model per fold,
# each without the people of its fold, then measures every fold's people with the model that
# never saw them.
#
#   tools/eyes/cross_validate.sh [BUILD_DIR] [FOLDS] [THREADS]
#
# BUILD_DIR (default build) holds the built tools; the fold models go to BUILD_DIR/eyes-cv
# (kept and reused while newer than the model builder). Run from the repository root.
set -euo pipefail
build=${1:-build}
folds=${2:-5}
threads=${3:-6}
faces=../shared/data/faces
cascades=/usr/share/opencv4/haarcascades
builder="$build/tools/eyes/pupilfinder_build_model"
out="$build/eyes-cv"
mkdir -p "$out"
for ((i = 0; i < folds; ++i)); do
  model="$out/fold-$i-of-$folds.bin"
  if [[ ! "$model" -nt "$builder" ]]; then
    echo "building $model" >&2
    "$builder" --faces "$faces" --opencv-cascades "$cascades" --out "$model" --folds "$folds" --leave-out "$i" \
      --threads "$threads" 2>"$out/fold-$i-of-$folds.log"
  fi
done
"$build/tools/eyes/pupilfinder_accuracy" --faces "$faces" --opencv-cascades "$cascades" --control-detector \
  --cv "$folds" --fold-models "$out"
