#!/usr/bin/env bash
# Builds the Debian package driver_<version>_amd64.deb: a Release build of the
# two programs in its own folder (default ./build-package, BUILD_DIR to
# change it), then CPack. The package is written to that folder.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-package}"
if [ ! -f "$build/build.ninja" ]; then
  # Fortified and fully bound at load time, as Debian builds its packages.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="-D_FORTIFY_SOURCE=2" -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now"
fi
cmake --build "$build" --target driver driver-token -- -j"$(nproc)"
(cd "$build" && cpack -G DEB)
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
deb="$build/driver_${version}_amd64.deb"
if command -v lintian >/dev/null; then
  lintian "$deb" || true
fi
echo "$deb"
