#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine (as root) and for everyday work.
#   ./dev.sh run    install what is missing, build, render the example through a real chain
#   ./dev.sh test   install what is missing, build with tests, run every test through CTest:
#                   the Linux suite, then the Windows suite under Wine, then the Linux
#                   tools with the Windows bridge under Wine (label wine)
#                   (TARVO_WINDOWS=OFF skips the Windows build and both Wine suites)
#   ./dev.sh windows  only the Windows build (mingw-w64), its suite under Wine, and
#                   (with a Linux test build) the wine-labelled Linux tests
#   ./dev.sh package-windows  the Windows ZIP (programs, client library, headers)
#   ./dev.sh asan   the unit and end-to-end tests under AddressSanitizer +
#                   UndefinedBehaviorSanitizer (build-asan/; part of ./dev.sh test)
#   ./dev.sh tsan   the end-to-end tests under ThreadSanitizer (build-tsan/)
#   ./dev.sh fuzz [SECONDS]  each libFuzzer target for SECONDS (default 60;
#                   part of ./dev.sh test)
#   ./dev.sh soak [BLOCKS]  a million blocks (or BLOCKS) per chain through the
#                   real bridge, checked one by one (never part of the test suite)
#   ./dev.sh setup  only install what is missing
#   ./dev.sh build  only configure and build (BUILD_DIR, default build/)
#   ./dev.sh docs   the API reference of the installed headers, with Doxygen alone
#                   (nothing is compiled), into BUILD_DIR/docs/api/; any warning
#                   fails it (also run by ./dev.sh test)
#   ./dev.sh bench [--quick] [--busy] [--many] [--parameters] [--lv2] [--midi] [--wine] [--cluster] [--dataset] [--wrap]  every figure of the bridge beside its reference
#                   (--many: only idle bridges by the dozen and racks of live chains,
#                   into bench/results-many.json; --wine: only the Windows bridge under
#                   Wine beside the Linux one, into bench/results-wine.json; --parameters:
#                   only parameters moved while playing, into bench/results-parameters.json; --lv2: only
#                   zam's chain as LV2 beside VST3 and tarvo_scan over the LV2 bundles, into
#                   bench/results-lv2.json; --midi: only a song through an LV2 synth and
#                   the MIDI events a second, into bench/results-midi.json; --cluster:
#                   only batch rendering on a Dask LocalCluster, into bench/results-cluster.json;
#                   --dataset: only a data set of MIDI variations on a Dask LocalCluster,
#                   into bench/results-dataset.json; --wrap: only the LV2 wrapper in ffmpeg and
#                   in a host of whole blocks, into bench/results-wrap.json)
#                   (bench/results.json; never part of the test suite)
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${BUILD_DIR:-build}
WINDOWS_BUILD_DIR=${WINDOWS_BUILD_DIR:-build-windows}
JOBS=${JOBS:-$(nproc)}

# Debian packages the build, the tests and the examples need. Besides
# zam-plugins (VST3 and LV2 builds of the same plug-ins), two more makers'
# LV2 collections: mda-lv2 (factory presets) and swh-lv2 (latency). The
# editor's tests run a virtual X server (xvfb) driven by xdotool and looked
# at with xwd (x11-apps); the example's picture is drawn with matplotlib;
# the package test installs with pip into a venv; the LV2 wrapper is built
# on Debian's LV2 headers (lv2-dev), and its tests run it in LV2 hosts of
# other makers (ffmpeg's lv2 filter, lilv's lv2apply, jalv) and in one of
# their own on lilv (liblilv-dev).
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  juce-modules-source libfreetype-dev libx11-dev libpng-dev libjpeg-dev zlib1g-dev
  rapidjson-dev libgtest-dev googletest libflac-dev libvorbis-dev libogg-dev lv2-dev liblilv-dev
  g++-mingw-w64-x86-64-posix
  zam-plugins dpf-source
  mda-lv2 swh-lv2
  dpkg-dev file locales
  clang libclang-rt-14-dev
  python3-dev pybind11-dev python3-numpy python3-pytest python3-distributed
  libjack-jackd2-dev jackd2
  doxygen
  ffmpeg lilv-utils jalv
  xvfb xdotool x11-apps python3-matplotlib python3-venv python3-setuptools python3-wheel python3-pip
)
# The Windows build and its tests: zlib for mingw, Wine to run the programs,
# Wine's wineg++ for the launcher that relays the wake-ups (a winelib program).
# libpng and libjpeg come from Debian's source packages (a deb-src entry).
WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 wine64-tools dpkg-dev)

install_missing() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "dev.sh: installing ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

setup() {
  install_missing "${PACKAGES[@]}"
}

setup_windows() {
  install_missing "${WINDOWS_PACKAGES[@]}"
  # `apt-get source` needs the archive's source entries.
  if ! grep -rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "dev.sh: adding Debian's deb-src entry (/etc/apt/sources.list.d/tarvo-deb-src.sources)" >&2
    cat > /etc/apt/sources.list.d/tarvo-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get update -qq
  fi
}

use_ccache() {
  export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tarvo-ccache}
  export CCACHE_SLOPPINESS=time_macros,include_file_mtime,include_file_ctime
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-4G}
}

configure_and_build() {
  local tests=$1
  use_ccache
  # Debian's Python, which has numpy and pytest (not one that PATH may find first).
  # The Windows build (made later, or not at all) is where the Linux tools
  # find the Windows bridge for Windows plug-ins under Wine.
  cmake -S . -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DTARVO_WINDOWS_BUILD_DIR="$PWD/$WINDOWS_BUILD_DIR" \
    -DTARVO_BUILD_TESTS="$tests" >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS"
}

# The Windows x64 programs, cross-built with mingw-w64 in their own folder.
# The main build folder with the benchmarks switched on; builds only $@.
bench_build() {
  use_ccache
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DTARVO_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD_DIR" -j "$JOBS" --target "$@"
}

windows_build() {
  setup_windows
  use_ccache
  local deps="$WINDOWS_BUILD_DIR/deps"
  tools/windows/build_image_libs.sh "$deps"
  cmake -S . -B "$WINDOWS_BUILD_DIR" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DTARVO_WINDOWS_DEPS="$(realpath "$deps")" \
    -DCMAKE_BUILD_TYPE=Release \
    -DTARVO_BUILD_TESTS=ON >/dev/null
  # The Wine prefix exists before anything runs in it (test discovery
  # happens at build time); its first start takes a while.
  WINE_PREFIX="$(realpath "$WINDOWS_BUILD_DIR")/wineprefix"
  if [[ ! -f "$WINE_PREFIX/system.reg" ]]; then
    echo "dev.sh: creating the Wine prefix $WINE_PREFIX" >&2
    tools/windows/wine_run.sh "$WINE_PREFIX" wineboot -i >/dev/null 2>&1
  fi
  # One wineserver for the whole run instead of one per test program, with
  # Wine's own services started here, with their output going nowhere: a
  # service started by the first test program would hold that program's
  # output pipe open, and CTest would wait on it for ever.
  WINEPREFIX="$WINE_PREFIX" /usr/lib/wine/wineserver -p 2>/dev/null || true  # already running: fine
  trap 'WINEPREFIX="$WINE_PREFIX" /usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  tools/windows/wine_run.sh "$WINE_PREFIX" wineboot </dev/null >/dev/null 2>&1
  # Wine's null display driver: with no X server a window can still be made
  # (nothing is shown), so plug-ins and JUCE have the hidden windows their
  # posted messages go to, as on Windows.
  if ! grep -q '"Graphics"="null"' "$WINE_PREFIX/user.reg" 2>/dev/null; then
    tools/windows/wine_run.sh "$WINE_PREFIX" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f \
      </dev/null >/dev/null 2>&1
  fi
  cmake --build "$WINDOWS_BUILD_DIR" -j "$JOBS"
}

windows_test() {
  windows_build
  ctest --test-dir "$WINDOWS_BUILD_DIR" --output-on-failure -j "$JOBS" -L windows
}

# The Linux tools with the Windows bridge and plug-ins under Wine: after
# both builds, while windows_build's wineserver still runs.
wine_test() {
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -L wine
}

# Sanitizer builds: clang, everything instrumented (JUCE and the test
# plug-ins too), in a folder of their own; see CMakePresets.json.
sanitizer_env() {
  local supp="$PWD/tests/sanitizers"
  export ASAN_OPTIONS="abort_on_error=0:allow_user_segv_handler=1:detect_stack_use_after_return=0"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
  export TSAN_OPTIONS="suppressions=$supp/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
}

sanitizer_build() {
  local preset=$1
  use_ccache
  cmake --preset "$preset" >/dev/null
  cmake --build "build-$preset" -j "$JOBS"
}

asan_test() {
  sanitizer_build asan
  sanitizer_env
  ctest --test-dir build-asan --output-on-failure -j "$JOBS" -L 'unit|engine|e2e'
}

tsan_test() {
  sanitizer_build tsan
  sanitizer_env
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS" -L e2e
  # The control block's rings between two threads.
  ctest --test-dir build-tsan --output-on-failure -R RecordRing
}

# Each fuzz target for $1 seconds, on a working copy of its seed corpus.
fuzz() {
  local seconds=${1:-60}
  sanitizer_build asan
  sanitizer_env
  local target
  for target in job_settings chain_slots base64 control_block group_file midi_file; do
    local corpus="build-asan/fuzz-corpus/$target"
    mkdir -p "$corpus"
    cp -n "tests/fuzz/corpus/$target/"* "$corpus/"
    echo "dev.sh: fuzzing $target for $seconds s" >&2
    local status=0
    "build-asan/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build-asan/fuzz-$target-" "$corpus" 2>&1 \
      | grep -E '^(stat::number_of_executed_units|stat::new_units_added|INFO: seed corpus|==[0-9]+== ERROR|SUMMARY)' >&2 \
      || status=${PIPESTATUS[0]}
    # libFuzzer leaves a crash-* file for every finding, and ends non-zero
    # for a finding or for anything else that stopped it.
    if compgen -G "build-asan/fuzz-$target-*" >/dev/null; then
      echo "dev.sh: fuzz_$target found a failing input: $(ls build-asan/fuzz-$target-*)" >&2
      return 1
    fi
    if (( status != 0 )); then
      echo "dev.sh: fuzz_$target ended with status $status" >&2
      return 1
    fi
  done
}

# The API reference: docs/api/Doxyfile.in with the source tree, the output
# folder and the version filled in, run through Doxygen and nothing else (no
# configure, no compiler). It reads exactly the installed headers, and every
# warning (an undocumented declaration, a broken reference) fails it.
api_docs() {
  local out="$BUILD_DIR/docs/api"
  rm -rf "$out"
  mkdir -p "$out"
  local src_dir out_dir version
  # Escaped for sed's replacement text (a path may hold | & or \).
  src_dir=$(printf '%s' "$PWD" | sed 's/[|&\\]/\\&/g')
  out_dir=$(printf '%s' "$(realpath "$out")" | sed 's/[|&\\]/\\&/g')
  version=$(sed -n 's/^project(tarvo_bridge VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  sed -e "s|@SOURCE_DIR@|$src_dir|g" -e "s|@OUTPUT_DIR@|$out_dir|g" -e "s|@VERSION@|$version|g" \
    docs/api/Doxyfile.in > "$BUILD_DIR/docs/Doxyfile"
  # Doxygen ends non-zero on a warning (FAIL_ON_WARNINGS); a warning it does
  # not count that way still fails here, as anything on its standard error.
  local log="$BUILD_DIR/docs/doxygen-warnings.log"
  local status=0
  doxygen "$BUILD_DIR/docs/Doxyfile" 2>"$log" || status=$?
  if (( status != 0 )) || [[ -s "$log" ]]; then
    cat "$log" >&2
    echo "dev.sh: the API reference has warnings (doxygen status $status); see above" >&2
    return 1
  fi
  echo "dev.sh: the API reference is in $out/index.html" >&2
}

# Each phase of a long verb says how long it took, and the verb ends with
# all of them (the test command must stay well inside CI's time).
PHASES=()
phase() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  local took=$((SECONDS - start))
  PHASES+=("$(printf '%4d:%02d  %s' $((took / 60)) $((took % 60)) "$name")")
  echo "dev.sh: $name took $((took / 60)) min $((took % 60)) s" >&2
}

phase_summary() {
  echo "dev.sh: the phases (min:s):" >&2
  printf '  %s\n' "${PHASES[@]}" >&2
  echo "dev.sh: $((SECONDS / 60)) min $((SECONDS % 60)) s in all" >&2
}

case "${1:-}" in
  setup) setup ;;
  build) setup; configure_and_build "${TARVO_BUILD_TESTS:-ON}" ;;
  docs) setup; api_docs ;;
  run)
    # The main job: render an example through a real plug-in chain
    # (ZamCompX2 then ZaMaximX2, both with presets) via the bridge.
    setup
    configure_and_build OFF
    "$BUILD_DIR/make_example_input" "$BUILD_DIR/example_input.wav" 6
    "$BUILD_DIR/tarvo_render" examples/master.json "$BUILD_DIR/example_input.wav" "$BUILD_DIR/example_output.wav"
    echo "dev.sh: listen to $BUILD_DIR/example_output.wav (input: $BUILD_DIR/example_input.wav)" >&2
    # The picture of what the chain did (the README shows one such), where
    # matplotlib is there.
    if /usr/bin/python3 -c 'import matplotlib' 2>/dev/null; then
      /usr/bin/python3 tools/plot_waveforms/plot_waveforms.py "$BUILD_DIR/example_input.wav" \
        "$BUILD_DIR/example_output.wav" "$BUILD_DIR/example_waveforms.png"
    fi
    ;;
  bench)
    setup
    if [[ " ${*:2} " == *" --cluster "* ]]; then
      # Batch rendering on a Dask LocalCluster beside tarvo_render's own batch.
      bench_build tarvo_python tarvo_render tarvo_bridge
      PYTHONPATH="$PWD/$BUILD_DIR/python" TARVO_RENDER="$PWD/$BUILD_DIR/tarvo_render" \
        /usr/bin/python3 bench/cluster_bench.py --json bench/results-cluster.json
      exit 0
    fi
    if [[ " ${*:2} " == *" --wrap "* ]]; then
      # The LV2 wrapper in ffmpeg and in a host of whole blocks, beside
      # tarvo_render and the bridge's own round trip.
      bench_build tarvo_wrap_bench
      "$BUILD_DIR/tarvo_wrap_bench" "$BUILD_DIR/tarvo_wrap" "$BUILD_DIR/tarvo_bridge" "$BUILD_DIR/tarvo_render" \
        examples/zam_chain.json --json bench/results-wrap.json
      exit 0
    fi
    if [[ " ${*:2} " == *" --dataset "* ]]; then
      # A data set of MIDI variations on a Dask LocalCluster.
      bench_build tarvo_python tarvo_render tarvo_bridge
      PYTHONPATH="$PWD/$BUILD_DIR/python" TARVO_RENDER="$PWD/$BUILD_DIR/tarvo_render" \
        /usr/bin/python3 bench/dataset_bench.py --json bench/results-dataset.json
      exit 0
    fi
    bench_build tarvo_bench tarvo_bridge alloc_count_shim
    results=bench/results.json
    extra=()
    [[ " ${*:2} " == *" --many "* ]] && results=bench/results-many.json
    [[ " ${*:2} " == *" --parameters "* ]] && results=bench/results-parameters.json
    [[ " ${*:2} " == *" --midi "* ]] && results=bench/results-midi.json
    if [[ " ${*:2} " == *" --lv2 "* ]]; then
      bench_build tarvo_scan
      results=bench/results-lv2.json
    fi
    if [[ " ${*:2} " == *" --wine "* ]]; then
      # The Windows bridge of the Windows build, in that build's prefix.
      windows_build
      export WINEPREFIX="$PWD/$WINDOWS_BUILD_DIR/wineprefix"
      results=bench/results-wine.json
      extra=(--wine "$PWD/$WINDOWS_BUILD_DIR/tarvo_bridge.exe")
    fi
    args=()
    for a in "${@:2}"; do [[ "$a" == --wine ]] || args+=("$a"); done
    "$BUILD_DIR/tarvo_bench" "$BUILD_DIR/tarvo_bridge" "$BUILD_DIR/alloc_count_shim.so" --json "$results" "${args[@]}" "${extra[@]}"
    ;;
  soak)
    setup
    bench_build tarvo_soak tarvo_bridge
    "$BUILD_DIR/tarvo_soak" "$BUILD_DIR/tarvo_bridge" "${2:-1000000}"
    ;;
  test)
    phase "installing what is missing" setup
    phase "the Linux build" configure_and_build ON
    phase "the Linux suite" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS" -LE wine
    phase "the API reference" api_docs
    if [[ "${TARVO_WINDOWS:-ON}" != OFF ]]; then
      phase "the Windows build and its suite under Wine" windows_test
      phase "the Linux tools with the Windows bridge under Wine" wine_test
    fi
    if [[ "${TARVO_SANITIZERS:-ON}" != OFF ]]; then
      phase "the ASan + UBSan build and suite" asan_test
      phase "fuzzing" fuzz "${FUZZ_SECONDS:-60}"
    fi
    phase_summary
    ;;
  asan)
    setup
    asan_test
    ;;
  tsan)
    setup
    tsan_test
    ;;
  fuzz)
    setup
    fuzz "${2:-60}"
    ;;
  windows)
    setup
    windows_test
    if [[ -f "$BUILD_DIR/CTestTestfile.cmake" ]]; then
      wine_test
    fi
    ;;
  package-windows)
    setup
    windows_build
    (cd "$WINDOWS_BUILD_DIR" && cpack -G ZIP)
    ;;
  *)
    echo "usage: ./dev.sh run|test|windows|package-windows|asan|tsan|fuzz [SECONDS]|bench|soak [BLOCKS]|setup|build|docs" >&2
    exit 2
    ;;
esac
