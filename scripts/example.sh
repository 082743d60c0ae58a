#!/usr/bin/env bash
# Builds the project and runs the bundled example: an animated curve bends a
# dense tentacle mesh. Results land in out/tentacle/ (tentacle.glb opens in
# Blender or any glTF viewer).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
# The effect asks the host's environment to set this (it warns otherwise).
export SI_NO_ENVELOP_OPTIM=1
build/release/bin/plovenstrand run examples/tentacle.json --out out/tentacle "$@"
