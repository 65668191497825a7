#!/usr/bin/env bash
# Installs the build and test dependencies. Safe to run again: only missing
# packages are fetched.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  librestinio-dev libasio-dev libfmt-dev libhttp-parser-dev nlohmann-json3-dev libboost-dev
  libmozjs-102-dev libhiredis-dev libsoci-dev libpq-dev libmariadb-dev libsqlite3-dev
  libyaml-cpp-dev libpugixml-dev libspdlog-dev libcli11-dev libjwt-dev libssl-dev libgmp-dev
  libcurl4-openssl-dev
  uuid-dev libhowardhinnant-date-dev googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql mariadb-server redis-server redis-tools etcd-server etcd-client curl wrk
  prometheus
  zlib1g-dev clang libclang-rt-14-dev
  dpkg-dev fakeroot lintian systemd
  chromium
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# node and npm build the JavaScript bundles (script libraries, API page). They
# are checked as commands: a Node.js from another source also serves, and
# Debian's npm package would conflict with it.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Installing server packages must not start their daemons: the test scripts
# start private instances on free ports.
policy_created=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  policy_created=1
fi
cleanup() { if [ "$policy_created" = 1 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi; }
trap cleanup EXIT

$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
