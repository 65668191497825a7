#!/usr/bin/env bash
# Three hubs of the service as one cluster on this machine: one etcd, Redis
# and PostgreSQL (started as scripts/test-servers.sh starts them), the
# platform simulator, and three `driver` processes with configs/config.yaml
# and, per hub, environment overrides (as scripts/run.sh gives them): their
# own HTTP, gRPC and metrics ports, the shared PostgreSQL, Service.Cluster on.
# Everything runs in the background with its logs and pids under DIR.
#
#   cluster.sh start [DIR]   (DIR defaults to /tmp/driver-cluster)
#   cluster.sh stop DIR
#
# Binaries come from $BUILD_DIR (default ./build): driver, driver-token,
# platform-sim, driver-sim. Build them first (scripts/build.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmd="${1:-}"
dir="${2:-/tmp/driver-cluster}"
hubs=(hub-1 hub-2 hub-3)

usage() {
  echo "usage: $0 start [DIR] | stop DIR" >&2
  exit 2
}

stop_all() {
  local d="$1" pid
  for f in "$d"/driver-sim.pid "$d"/hub-*.pid "$d"/platform-sim.pid; do
    [ -f "$f" ] || continue
    pid="$(cat "$f")"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    rm -f "$f"
  done
  bash "$root/scripts/test-servers.sh" stop "$d/servers" || true
}

used_ports=" "
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(((RANDOM * 32768 + RANDOM) % 20000 + 30000))
    case "$used_ports" in *" $p "*) continue ;; esac
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      used_ports="$used_ports$p "
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

wait_port() {  # wait_port PORT PID LOG
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    if ! kill -0 "$2" 2>/dev/null; then
      echo "process $2 ended; its log ($3):" >&2
      tail -20 "$3" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "port $1 did not open; see $3" >&2
  return 1
}

case "$cmd" in
  stop)
    [ -n "${2:-}" ] || usage
    stop_all "$dir"
    echo "cluster in $dir stopped"
    exit 0
    ;;
  start) ;;
  *) usage ;;
esac

for b in cmd/driver/driver cmd/driver-token/driver-token tools/platform-sim/platform-sim \
  tools/driver-sim/driver-sim; do
  [ -x "$build/$b" ] || { echo "missing $build/$b: build first (scripts/build.sh)" >&2; exit 1; }
done
if [ -d "$dir" ]; then
  stop_all "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
fi
mkdir -p "$dir"
trap 'echo "start failed; stopping what started" >&2; stop_all "$dir" >/dev/null 2>&1' ERR

bash "$root/scripts/test-servers.sh" start "$dir/servers" etcd redis postgres >/dev/null
# shellcheck disable=SC1091
source "$dir/servers/env"

# The key pair of the operation service's request signatures, for this
# cluster only.
(umask 077 && openssl genrsa -traditional -out "$dir/operation-key.pem" 2048 2>/dev/null)
openssl rsa -in "$dir/operation-key.pem" -pubout -out "$dir/operation-key.pub" 2>/dev/null

op_port=$(free_port)
setsid nohup "$build/tools/platform-sim/platform-sim" --fixture "$root/configs/platform-sim.json" \
  --etcd "$DRIVER_TEST_ETCD" --operation-port "$op_port" --operation-key "$dir/operation-key.pub" \
  >"$dir/platform-sim.log" 2>&1 &
echo $! >"$dir/platform-sim.pid"
for _ in $(seq 1 100); do
  grep -q "listening on" "$dir/platform-sim.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "listening on" "$dir/platform-sim.log" || { cat "$dir/platform-sim.log" >&2; false; }

# What every hub shares: the cluster's name, etcd, Redis, the database and
# the signing key (configs/config.yaml's, which also admits relay calls).
shared=("App.ServerName=driver-cluster"
  "App.Etcd.Endpoints=$DRIVER_TEST_ETCD" "App.Redis.Addrs=$DRIVER_TEST_REDIS"
  "App.DB.DBType=postgres" "App.DB.MaxOpenConns=32" "App.DB.MaxIdleConns=32"
  "App.DB.Postgres.Host=$DRIVER_TEST_PG_HOST" "App.DB.Postgres.Port=$DRIVER_TEST_PG_PORT"
  "App.DB.Postgres.User=$DRIVER_TEST_PG_USER" "App.DB.Postgres.Password=$DRIVER_TEST_PG_PASSWORD"
  "App.DB.Postgres.DBName=$DRIVER_TEST_PG_DB" "App.DB.Postgres.SSLMode=disable"
  "Operation.Host=127.0.0.1:$op_port" "Operation.PrivateKey=@$dir/operation-key.pem"
  "Service.Cluster=true" "Service.ClusterLeaseTTL=${LEASE_TTL:-10}")
http_ports=()
grpc_ports=()
metrics_ports=()
for hub in "${hubs[@]}"; do
  http=$(free_port)
  grpc=$(free_port)
  metrics=$(free_port)
  # The attempt journal is a file of one hub: each its own.
  env "${shared[@]}" "App.Server.HTTP.Port=$http" "App.Server.GRPC.Port=$grpc" \
    "Service.MetricsAddress=127.0.0.1:$metrics" "Service.HubId=$hub" \
    "Service.AttemptJournal=$dir/$hub.journal" "App.Log.Level=4" \
    setsid nohup "$build/cmd/driver/driver" -c "$root/configs/config.yaml" \
    >"$dir/$hub.log" 2>&1 &
  echo $! >"$dir/$hub.pid"
  http_ports+=("$http")
  grpc_ports+=("$grpc")
  metrics_ports+=("$metrics")
done
for i in 0 1 2; do
  pid="$(cat "$dir/${hubs[$i]}.pid")"
  wait_port "${http_ports[$i]}" "$pid" "$dir/${hubs[$i]}.log"
  wait_port "${grpc_ports[$i]}" "$pid" "$dir/${hubs[$i]}.log"
done

token="$(env "${shared[@]}" "$build/cmd/driver-token/driver-token" -c "$root/configs/config.yaml" \
  --project default --user 64c000000000000000000001)"
echo "$token" >"$dir/token"

# Three instances of group-1 (the simulator's pump table), made through the
# first hub; driver-sim --count 3 numbers its drivers <prefix>0..2.
prefix="64e00000000000000000000"
for n in 0 1 2; do
  body='{"id":"'"$prefix$n"'","name":"modbus-sim-'"$n"'","driverType":"modbus","runMode":"one","distributed":"average","groupId":"group-1"}'
  created="$(curl -sS -X POST "http://127.0.0.1:${http_ports[0]}/driver/driverInstance" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$body")"
  case "$created" in
    *InsertedID*) ;;
    *) echo "creating instance $prefix$n failed: $created" >&2; false ;;
  esac
done

addrs="127.0.0.1:${grpc_ports[0]},127.0.0.1:${grpc_ports[1]},127.0.0.1:${grpc_ports[2]}"
{
  for i in 0 1 2; do
    echo "${hubs[$i]} http=${http_ports[$i]} grpc=${grpc_ports[$i]} metrics=${metrics_ports[$i]}"
  done
  echo "addrs=$addrs"
} >"$dir/hubs"
trap - ERR

echo "Three hubs of cluster \"driver-cluster\" (PostgreSQL $DRIVER_TEST_PG_HOST:$DRIVER_TEST_PG_PORT, etcd $DRIVER_TEST_ETCD, Redis $DRIVER_TEST_REDIS):"
for i in 0 1 2; do
  echo "  ${hubs[$i]}: HTTP 127.0.0.1:${http_ports[$i]}, gRPC 127.0.0.1:${grpc_ports[$i]}, metrics http://127.0.0.1:${metrics_ports[$i]}/metrics, log $dir/${hubs[$i]}.log"
done
echo "Platform simulator: $(grep "listening on" "$dir/platform-sim.log"), log $dir/platform-sim.log"
echo
echo "Drivers of the three instances $prefix{0,1,2} (group-1), one connection each, spread over the hubs:"
echo "  $build/tools/driver-sim/driver-sim --addr $addrs --project default --driver-id modbus --service-id $prefix --count 3 --per-connection 1 --heartbeat 30 >$dir/driver-sim.log 2>&1 & echo \$! >$dir/driver-sim.pid"
echo "Which hub holds which driver:"
echo "  ETCDCTL_API=3 etcdctl --endpoints $DRIVER_TEST_ETCD get --prefix /driver-cluster/driver-cluster/sessions/ --print-value-only"
echo "A command to the pump table's driver, through any hub (one that does not hold it relays it):"
for i in 0 1 2; do
  echo "  curl -sS -X POST http://127.0.0.1:${http_ports[$i]}/driver/driver/command -H \"Authorization: Bearer \$(cat $dir/token)\" -H 'Content-Type: application/json' -d '{\"table\":\"64a000000000000000000001\",\"tableData\":\"64b000000000000000000001\",\"name\":\"start\"}'"
done
echo "Stop everything (the driver-sim whose pid is in $dir/driver-sim.pid too):"
echo "  bash $root/scripts/cluster.sh stop $dir"
