#!/usr/bin/env bash
# Runs the service with its defaults on a fresh machine: installs what is
# missing, builds, starts a local etcd and Redis and the platform simulator
# (the sibling services, from configs/platform-sim.json), runs `driver` with
# configs/config.yaml (SQLite under ./var) logging at info level to the
# terminal, and connects one simulated driver. Ctrl-C stops the service, the
# simulators and the servers.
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
driver_pid=""
drv_sim_pid=""
stop_all() {
  for pid in "$drv_sim_pid" "$driver_pid" "$sim_pid"; do
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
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
  "$root/build/cmd/driver/driver" -c configs/config.yaml &
driver_pid=$!

# One simulated Modbus driver of the project "default" on the gRPC port of
# configs/config.yaml. It opens every stream but the start stream, which needs
# a stored driver instance; it answers schema queries with a small script.
for _ in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/9090) 2>/dev/null && break
  kill -0 "$driver_pid" 2>/dev/null || { wait "$driver_pid"; exit 1; }
  sleep 0.1
done
drv_log="$root/var/driver-sim.log"
"$root/build/tools/driver-sim/driver-sim" --addr 127.0.0.1:9090 --project default \
  --driver-id modbus --driver-name "Modbus TCP (simulated)" --service-id sim-modbus-1 \
  --streams schema,run,writeTag,batchRun,debug --heartbeat 30 \
  --schema 'export default { type: "object", properties: { port: { type: "integer" } } };' \
  >"$drv_log" 2>&1 &
drv_sim_pid=$!
echo "driver-sim: one simulated driver (modbus) connected, log in $drv_log"
wait "$driver_pid"
