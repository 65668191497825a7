#!/usr/bin/env bash
# Installs what is missing, builds, starts the test servers (etcd, Redis
# single and cluster, PostgreSQL, MariaDB) on free loopback ports and runs
# every test with CTest. Extra arguments go to ctest (e.g. -L unit).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh
# The query builder's fuzz target (clang with libFuzzer) in its own build folder.
if [ ! -f "$root/build-fuzz/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DDRIVER_FUZZ=ON \
    -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
cmake --build "$root/build-fuzz" --target query_fuzz -- -j"$(nproc)"

servers="$(mktemp -d /tmp/driver-test-servers.XXXXXX)"
trap 'bash "$root/scripts/test-servers.sh" stop "$servers"; rm -rf "$servers" || true' EXIT
bash scripts/test-servers.sh start "$servers" >/dev/null
# shellcheck disable=SC1091
source "$servers/env"

# A bounded fuzz run first, then every test.
ctest --test-dir "$root/build-fuzz" -L fuzz --output-on-failure
cd build
ctest --output-on-failure --timeout 600 -j2 "$@"
