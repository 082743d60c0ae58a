#!/usr/bin/env bash
# Builds and runs the whole test suite: the release build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target
# for a short, bounded time over its seed corpus (scripts/fuzz.sh).
#   scripts/test.sh            all three
#   scripts/test.sh release    one preset (release, debug, asan or fuzz)
# FUZZ_SECONDS runs each fuzz target for that long instead of the fixed pass.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

presets=("$@")
if ((${#presets[@]} == 0)); then
  presets=(release asan fuzz)
fi
for preset in "${presets[@]}"; do
  echo "== $preset ==" >&2
  if [[ $preset == fuzz ]]; then
    scripts/fuzz.sh ${FUZZ_SECONDS:+"$FUZZ_SECONDS"}
    continue
  fi
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
