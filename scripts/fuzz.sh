#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target over its seed corpus
# (docs/fuzzing.md).
#   scripts/fuzz.sh              the suite's pass: a fixed seed and a fixed
#                                number of executions per target (at most 60 s
#                                each), so that every run walks the same inputs
#   scripts/fuzz.sh 600          ten minutes per target, a new seed each time
#   scripts/fuzz.sh 60 fuzz_run  one target
# FUZZ_RUNS caps the executions per target of a timed run (default 2,000,000).
# FUZZ_PRESET=fuzz-fast runs the optimised build without AddressSanitizer
# (about four times the executions per second, for long runs; replay what it
# finds under the fuzz preset); FUZZ_FLAGS adds libFuzzer flags.
# New inputs go to build/PRESET/corpus/TARGET (the seeds in fuzz/corpus are
# only read); a crash, leak or timeout stops the script with the input saved
# in build/PRESET/findings/TARGET/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(fuzz_clamp_state fuzz_volume_records fuzz_vertices_records fuzz_objects_records
           fuzz_settings_file fuzz_scene_file fuzz_obj_mesh fuzz_gltf_mesh fuzz_run)
fi

preset=${FUZZ_PRESET:-fuzz}
build=build/$preset
read -r -a extra <<<"${FUZZ_FLAGS:-}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target "${targets[@]}"

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target findings=$build/findings/$target/
  mkdir -p "$corpus" "$findings"
  dictionary=()
  case $target in
    fuzz_scene_file | fuzz_run) dictionary=(-dict=fuzz/dictionaries/scene.dict) ;;
    fuzz_settings_file) dictionary=(-dict=fuzz/dictionaries/settings.dict) ;;
    fuzz_obj_mesh) dictionary=(-dict=fuzz/dictionaries/obj.dict) ;;
    fuzz_gltf_mesh) dictionary=(-dict=fuzz/dictionaries/gltf.dict) ;;
  esac
  if [[ -z $seconds ]]; then
    # The suite's pass: about 15 s of an unloaded 2-core machine per target.
    case $target in
      fuzz_scene_file) runs=15000 ;;
      fuzz_obj_mesh | fuzz_gltf_mesh) runs=6000 ;;
      fuzz_run) runs=1500 ;;
      *) runs=1000 ;;
    esac
    bound=(-seed=1 -runs="$runs" -max_total_time=60)
    echo "== $target: $runs runs ==" >&2
  else
    bound=(-max_total_time="$seconds" -runs="${FUZZ_RUNS:-2000000}")
    echo "== $target: $seconds s ==" >&2
  fi
  log=$build/findings/$target.log
  status=0
  "$build/bin/$target" "${bound[@]}" "${extra[@]}" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$findings" "${dictionary[@]}" "$corpus" "fuzz/corpus/$target" \
    >"$log" 2>&1 || status=$?
  if ((status != 0)); then
    tail -n 60 "$log" >&2
    echo "$target failed (status $status): the input is in $findings, the whole output in $log" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" >&2 || true
done
