#!/usr/bin/env bash
# Runs the service with its defaults on a fresh machine: installs what is
# missing, builds, starts a local etcd and Redis and the platform simulator
# (the sibling services, from configs/platform-sim.json), and runs `driver`
# with configs/config.yaml (SQLite under ./var) logging at info level to the
# terminal. Ctrl-C stops the service, the simulator and the servers.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
bash scripts/build.sh

servers="$root/var/servers"
bash scripts/test-servers.sh stop "$servers" >/dev/null 2>&1 || true
rm -rf "$servers"
bash scripts/test-servers.sh start "$servers" etcd redis >/dev/null
sim_pid=""
stop_all() {
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  bash "$root/scripts/test-servers.sh" stop "$servers" || true
}
trap stop_all EXIT
# shellcheck disable=SC1091
source "$servers/env"

echo "etcd at $DRIVER_TEST_ETCD, Redis at $DRIVER_TEST_REDIS"
# The sibling platform services, registered in the same etcd.
sim_log="$root/var/platform-sim.log"
"$root/build/tools/platform-sim/platform-sim" --fixture configs/platform-sim.json \
  --etcd "$DRIVER_TEST_ETCD" >"$sim_log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$sim_log" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$sim_log" >&2; exit 1; }
  sleep 0.1
done
echo "$(grep "listening on" "$sim_log"), log in $sim_log"
# Dotted environment names override configuration keys.
env "App.Etcd.Endpoints=$DRIVER_TEST_ETCD" "App.Redis.Addrs=$DRIVER_TEST_REDIS" \
  "$root/build/cmd/driver/driver" -c configs/config.yaml
