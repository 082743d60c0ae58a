#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those missing.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libgtest-dev libbenchmark-dev        # tests and benchmarks
  nlohmann-json3-dev                   # scene files, effect description
  libcli11-dev                         # command line
  libtinygltf-dev libtinyobjloader-dev # glTF export, OBJ meshes
  libgl1-mesa-dev libglu1-mesa-dev libosmesa6-dev  # OpenGL preview, drawn offscreen
  libpng-dev                           # pictures
  clang libclang-rt-14-dev             # the fuzz targets (libFuzzer and the sanitizers' runtimes)
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
