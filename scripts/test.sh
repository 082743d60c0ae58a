#!/usr/bin/env bash
# Builds and runs the whole test suite: the release build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
#   scripts/test.sh            both presets
#   scripts/test.sh release    one preset (release, debug or asan)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=("$@")
if ((${#presets[@]} == 0)); then
  presets=(release asan)
fi
for preset in "${presets[@]}"; do
  echo "== $preset ==" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
