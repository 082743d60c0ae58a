#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those missing, then the
# npm packages of package.json (three.js for the page of `plovenstrand view`,
# puppeteer-core for its browser test, gltf-validator for the glb tests) as the
# lockfile pins them.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config
  libgtest-dev libbenchmark-dev        # tests and benchmarks
  nlohmann-json3-dev                   # scene files, effect description
  libcli11-dev                         # command line
  libtinygltf-dev libtinyobjloader-dev # glTF export, OBJ meshes
  libgl1-mesa-dev libglu1-mesa-dev libosmesa6-dev  # OpenGL preview, drawn offscreen
  libpng-dev                           # pictures
  libtbb-dev                           # the host's loops over worker threads (run --threads)
  clang libclang-rt-14-dev             # the fuzz targets (libFuzzer and the sanitizers' runtimes)
  libmicrohttpd-dev                    # the page server of `plovenstrand view`
  chromium                             # the browser test of that page (headless)
  pybind11-dev python3-dev             # the Python module
  python3-numpy python3-pytest         # its arrays, its tests
  blender                              # the Blender add-on's tests, and the test that the
                                       # skinned glb plays in Blender as the host placed it
  xvfb xauth                           # Blender with a window for the test of its modal bake
)
# Node.js and npm: Debian's, unless the machine has them already.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "Installing: ${missing[*]}" >&2
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    sudo="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm packages: again only when the lockfile changed since the last install.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  echo "Installing the npm packages of package-lock.json" >&2
  npm ci --no-audit --no-fund --loglevel=error
fi
