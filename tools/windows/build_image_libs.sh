#!/usr/bin/env bash
# Debian's JUCE decodes PNG and JPEG with the system's libpng and libjpeg, and
# Debian ships neither for mingw-w64. Builds both, static, for Windows x64
# from Debian's own source packages (the versions Debian's JUCE was made
# against), into PREFIX. Needs a deb-src entry, dpkg-dev and libz-mingw-w64-dev.
#   tools/windows/build_image_libs.sh PREFIX
set -euo pipefail
prefix=$(realpath -m "$1")
here=$(cd "$(dirname "$0")" && pwd)
toolchain="$here/../../cmake/mingw-w64-x86_64.cmake"

if [[ -f "$prefix/lib/libpng16.a" && -f "$prefix/lib/libjpeg.a" && -f "$prefix/include/jpegint.h" ]] && grep -q "^#if 1 /\\* always" "$prefix/include/jconfig.h"; then
  exit 0
fi

work="$prefix/src"
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# Source packages come from the Debian archive, like every other package.
apt-get source -qq --download-only libpng1.6 libjpeg-turbo >/dev/null 2>&1 \
  || { echo "build_image_libs: apt-get source failed (is there a deb-src entry?)" >&2; exit 1; }
for dsc in *.dsc; do dpkg-source -x --skip-debianization "$dsc" >/dev/null 2>&1 || dpkg-source -x "$dsc" >/dev/null; done

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)

common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
        -DCMAKE_INSTALL_PREFIX="$prefix" -DTARVO_WINDOWS_DEPS="$prefix" "${launcher[@]}" -Wno-dev)

cmake -S libjpeg-turbo-*/ -B build-jpeg "${common[@]}" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF >/dev/null
cmake --build build-jpeg --target install >/dev/null
# JUCE reads libjpeg's internals (JPEG_INTERNALS), as Debian's -dev package allows.
cp libjpeg-turbo-*/jpegint.h "$prefix/include/"

cmake -S libpng1.6-*/ -B build-png "${common[@]}" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
  -DPNG_HARDWARE_OPTIMIZATIONS=OFF >/dev/null
cmake --build build-png --target install >/dev/null

# JUCE includes jpeglib.h inside a namespace of its own, after windows.h has
# declared ::boolean (unsigned char, rpcndr.h), and then names
# jpeglibNamespace::boolean. jconfig.h skips its typedef once rpcndr.h has
# been read; declare it always, with the same type, so both scopes have it.
sed -i 's|^#ifndef __RPCNDR_H__ .*$|#if 1 /* always: see tools/windows/build_image_libs.sh */|' "$prefix/include/jconfig.h"
grep -q "^#if 1 /\* always" "$prefix/include/jconfig.h" \
  || { echo "build_image_libs: jconfig.h has no boolean guard to lift" >&2; exit 1; }
rm -rf "$work"
echo "build_image_libs: libpng and libjpeg for Windows x64 in $prefix" >&2
