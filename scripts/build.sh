#!/usr/bin/env bash
# Configures and builds into ./build (Debug with ccache; fast to rebuild).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Debug}"
fi
cmake --build "$build" -- -j"$(nproc)"
