#!/usr/bin/env bash
# Builds what the example needs and runs the bundled example: an animated curve bends a
# dense tentacle mesh. Results land in out/tentacle/ (tentacle.glb opens in
# Blender or any glTF viewer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
# Only what the example needs: the plug-in, the host SDK library and the
# program. scripts/test.sh builds the tests and benchmarks.
cmake --build --preset release --target plovenstrand_d101 saasdk plovenstrand
# The effect asks the host's environment to set this (it warns otherwise).
export SI_NO_ENVELOP_OPTIM=1
build/release/bin/plovenstrand run examples/tentacle.json --out out/tentacle "$@"
