#!/usr/bin/env bash
# Runs the service with its defaults on a fresh machine: installs what is
# missing, builds, starts a local etcd and Redis, and runs `driver` with
# configs/config.yaml (SQLite under ./var) logging at info level to the
# terminal. Ctrl-C stops the service and the servers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh

servers="$root/var/servers"
bash scripts/test-servers.sh stop "$servers" >/dev/null 2>&1 || true
rm -rf "$servers"
bash scripts/test-servers.sh start "$servers" etcd redis >/dev/null
trap 'bash "$root/scripts/test-servers.sh" stop "$servers" || true' EXIT
# shellcheck disable=SC1091
source "$servers/env"

echo "etcd at $DRIVER_TEST_ETCD, Redis at $DRIVER_TEST_REDIS"
# Dotted environment names override configuration keys.
env "App.Etcd.Endpoints=$DRIVER_TEST_ETCD" "App.Redis.Addrs=$DRIVER_TEST_REDIS" \
  "$root/build/cmd/driver/driver" -c configs/config.yaml
