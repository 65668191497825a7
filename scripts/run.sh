#!/usr/bin/env bash
# Runs the service with its defaults on a fresh machine: installs what is
# missing, builds, starts a local etcd and Redis and the platform simulator
# (the sibling services from configs/platform-sim.json, and the operation
# service on 127.0.0.1:10088), runs `driver` with configs/config.yaml (SQLite
# under ./var, error messages from the catalogues in ./locales) logging at
# info level to the terminal, creates a driver instance through the HTTP API
# and connects its simulated driver. Prints an access token and curl lines to
# try the API. Ctrl-C stops the service, the simulators and the servers.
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
# The key pair that signs the requests to the operation service, made here
# once and kept under ./var (never committed): the service reads the private
# key, the simulated operation service checks with the public one.
keys="$root/var/operation"
if [ ! -f "$keys/key.pem" ]; then
  mkdir -p "$keys"
  (umask 077 && openssl genrsa -traditional -out "$keys/key.pem" 2048 2>/dev/null)
  openssl rsa -in "$keys/key.pem" -pubout -out "$keys/key.pub" 2>/dev/null
fi
# The sibling platform services, registered in the same etcd, and the
# operation service on its default address.
sim_log="$root/var/platform-sim.log"
"$root/build/tools/platform-sim/platform-sim" --fixture configs/platform-sim.json \
  --etcd "$DRIVER_TEST_ETCD" --operation-port 10088 --operation-key "$keys/key.pub" --log-calls \
  >"$sim_log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q "listening on" "$sim_log" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$sim_log" >&2; exit 1; }
  sleep 0.1
done
echo "$(grep "listening on" "$sim_log"), log in $sim_log"
echo "$(grep "operation service on" "$sim_log")"
# Dotted environment names override configuration keys.
overrides=("App.Etcd.Endpoints=$DRIVER_TEST_ETCD" "App.Redis.Addrs=$DRIVER_TEST_REDIS"
  "Operation.PrivateKey=@$keys/key.pem")
env "${overrides[@]}" "$root/build/cmd/driver/driver" -c configs/config.yaml &
driver_pid=$!

# HTTP and gRPC ports of configs/config.yaml.
for port in 8080 9090; do
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$driver_pid" 2>/dev/null || { wait "$driver_pid"; exit 1; }
    sleep 0.1
  done
done

# A token of the project "default" for the platform simulator's admin user,
# signed with the configuration's key by the project's token command.
token="$(env "${overrides[@]}" "$root/build/cmd/driver-token/driver-token" \
  -c configs/config.yaml --project default --user 64c000000000000000000001)"
api="http://127.0.0.1:8080/driver"

# The simulated driver's instance in the group of the simulator's first table,
# reloaded every 30 s when its tables changed; created through the API (a
# second run finds it already stored, code 130030012, and replaces it).
instance_id="64e000000000000000000001"
instance='{"id":"'"$instance_id"'","name":"modbus-sim-1","driverType":"modbus","runMode":"one","distributed":"all","groupId":"group-1","autoReload":{"disable":false,"cronExpression":"*/30 * * * * *"}}'
created="$(curl -sS -X POST "$api/driverInstance" -H "Authorization: Bearer $token" \
  -H 'Content-Type: application/json' -d "$instance")"
case "$created" in
  *InsertedID*) echo "driver instance $instance_id created" ;;
  *130030012*)
    # Stored by an earlier run: bring it to the settings above.
    replaced="$(curl -sS -X PUT "$api/driverInstance/$instance_id" \
      -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$instance")"
    case "$replaced" in
      *'"OK"'*) echo "driver instance $instance_id already stored, settings renewed" ;;
      *) echo "renewing the driver instance failed: $replaced" >&2; exit 1 ;;
    esac ;;
  *) echo "creating the driver instance failed: $created" >&2; exit 1 ;;
esac

# The simulated Modbus driver of that instance (project "default") opens all
# six streams and answers schema queries with a small script.
drv_log="$root/var/driver-sim.log"
"$root/build/tools/driver-sim/driver-sim" --addr 127.0.0.1:9090 --project default \
  --driver-id modbus --driver-name "Modbus TCP (simulated)" --service-id "$instance_id" \
  --heartbeat 30 \
  --schema 'export default { type: "object", properties: { port: { type: "integer" } } };' \
  >"$drv_log" 2>&1 &
drv_sim_pid=$!
echo "driver-sim: one simulated driver (modbus) connected, log in $drv_log"
echo "Its configuration (the tables of group-1 in configs/platform-sim.json, pushed on connect"
echo "and again when the file changes, checked every 30 s):  grep configuration $drv_log"
echo
echo "Access token (project \"default\"):"
echo "$token"
echo "Try the API, e.g. list the driver instances:"
echo "curl -H \"Authorization: Bearer $token\" '$api/driverInstance?query=%7B%22project%22%3A%7B%22driverType%22%3A1%2C%22state%22%3A1%7D%7D'"
echo "Error messages in English (catalogues in locales/): ?lang=en or Accept-Language: en, e.g."
echo "curl -H \"Authorization: Bearer $token\" '$api/driverInstance/nope?lang=en'"
echo
wait "$driver_pid"
