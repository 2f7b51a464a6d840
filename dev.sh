#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine (as root) and for everyday work.
#   ./dev.sh run    install what is missing, build, render the example through a real chain
#   ./dev.sh test   install what is missing, build with tests, run every test through CTest
#   ./dev.sh setup  only install what is missing
#   ./dev.sh build  only configure and build (BUILD_DIR, default build/)
#   ./dev.sh bench  the bridge's throughput beside the same chain in-process
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}

# Debian packages the build, the tests and the examples need.
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  juce-modules-source libfreetype-dev libx11-dev libpng-dev libjpeg-dev zlib1g-dev
  rapidjson-dev libgtest-dev googletest libflac-dev libvorbis-dev libogg-dev
  g++-mingw-w64-x86-64-posix
  zam-plugins dpf-source
  dpkg-dev file
)

setup() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "dev.sh: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

configure_and_build() {
  local tests=$1
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tarvo-ccache}
  export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
  cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DTARVO_BUILD_TESTS="$tests" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

case "${1:-}" in
  setup) setup ;;
  build) setup; configure_and_build "${TARVO_BUILD_TESTS:-ON}" ;;
  run)
    # The main job: render an example through a real plug-in chain
    # (ZamCompX2 then ZaMaximX2, both with presets) via the bridge.
    setup
    configure_and_build OFF
    "$BUILD_DIR/make_example_input" "$BUILD_DIR/example_input.wav" 6
    "$BUILD_DIR/tarvo_render" examples/master.json "$BUILD_DIR/example_input.wav" "$BUILD_DIR/example_output.wav"
    echo "dev.sh: listen to $BUILD_DIR/example_output.wav (input: $BUILD_DIR/example_input.wav)" >&2
    ;;
  bench)
    setup
    export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tarvo-ccache}
    export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_BENCH=ON >/dev/null
    cmake --build "$BUILD_DIR" -j "$JOBS" --target tarvo_bench tarvo_bridge
    "$BUILD_DIR/tarvo_bench" "$BUILD_DIR/tarvo_bridge" "${BENCH_SECONDS:-60}"
    ;;
  test)
    setup
    configure_and_build ON
    ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
    ;;
  *)
    echo "usage: ./dev.sh run|test|bench|setup|build" >&2
    exit 2
    ;;
esac
