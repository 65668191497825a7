#!/usr/bin/env bash
# Starts and stops private servers for tests and local runs, on free loopback
# ports, with their data under one folder.
#
#   test-servers.sh start DIR [etcd] [redis] [redis-cluster] [postgres] [mysql]
#   test-servers.sh stop DIR
#
# With no server named, all are started. `start` writes DIR/env, a file of
# `export` lines that the tests read:
#   DRIVER_TEST_ETCD            host:port of etcd (client URL without scheme)
#   DRIVER_TEST_REDIS           host:port of the single Redis server
#   DRIVER_TEST_REDIS_CLUSTER   comma-separated host:port of the 3 cluster nodes
#   DRIVER_TEST_PG_HOST/_PORT/_USER/_PASSWORD/_DB        PostgreSQL
#   DRIVER_TEST_MYSQL_HOST/_PORT/_USER/_PASSWORD/_DB     MariaDB
set -euo pipefail

cmd="${1:-}"
dir="${2:-}"
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop DIR [servers...]" >&2
  exit 2
fi
shift 2

PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)"
TEST_PASSWORD="driver-test-pw"

used_ports=" "
free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$(( (RANDOM * 32768 + RANDOM) % 30000 + 20000 ))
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

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...
  local secs="$1" what="$2"
  shift 2
  for _ in $(seq 1 $((secs * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "test-servers: $what did not come up; see logs in $dir" >&2
  return 1
}

as_user() {  # run as an unprivileged owner when we are root (PostgreSQL refuses root)
  local user="$1"
  shift
  if [ "$(id -u)" -eq 0 ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

start_etcd() {
  local cport pport
  cport=$(free_port)
  pport=$(free_port)
  mkdir -p "$dir/etcd"
  # Own session: a Ctrl-C meant for the service must not stop its servers first.
  setsid nohup etcd --name test --data-dir "$dir/etcd/data" \
    --listen-client-urls "http://127.0.0.1:$cport" --advertise-client-urls "http://127.0.0.1:$cport" \
    --listen-peer-urls "http://127.0.0.1:$pport" --initial-advertise-peer-urls "http://127.0.0.1:$pport" \
    --initial-cluster "test=http://127.0.0.1:$pport" >"$dir/etcd/log" 2>&1 &
  echo $! >"$dir/etcd/pid"
  wait_for 30 etcd env ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$cport" endpoint health
  echo "export DRIVER_TEST_ETCD=127.0.0.1:$cport" >>"$dir/env"
}

redis_node() {  # redis_node NAME PORT [extra args]
  local name="$1" port="$2"
  shift 2
  mkdir -p "$dir/$name"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$dir/$name" --daemonize yes \
    --pidfile "$dir/$name/pid" --logfile "$dir/$name/log" --save '' --appendonly no "$@"
  wait_for 20 "redis $name" redis-cli -p "$port" ping
}

start_redis() {
  local port
  port=$(free_port)
  redis_node redis "$port"
  echo "export DRIVER_TEST_REDIS=127.0.0.1:$port" >>"$dir/env"
}

start_redis_cluster() {
  local nodes=() addrs=() p
  for i in 1 2 3; do
    # A cluster node also listens on its port + 10000 (the cluster bus).
    for _ in $(seq 1 50); do
      p=$(free_port)
      if ! (exec 3<>"/dev/tcp/127.0.0.1/$((p + 10000))") 2>/dev/null; then break; fi
    done
    used_ports="$used_ports$((p + 10000)) "
    redis_node "redis-cluster-$i" "$p" --cluster-enabled yes --cluster-config-file nodes.conf \
      --cluster-node-timeout 5000
    nodes+=("127.0.0.1:$p")
  done
  redis-cli --cluster create "${nodes[@]}" --cluster-replicas 0 --cluster-yes \
    >"$dir/redis-cluster-create.log" 2>&1
  local first="${nodes[0]#127.0.0.1:}"
  cluster_ok() { redis-cli -p "$first" cluster info | grep -q 'cluster_state:ok'; }
  wait_for 30 "redis cluster" cluster_ok
  addrs=$(IFS=,; echo "${nodes[*]}")
  echo "export DRIVER_TEST_REDIS_CLUSTER=$addrs" >>"$dir/env"
}

start_postgres() {
  local port
  port=$(free_port)
  mkdir -p "$dir/postgres"
  echo "$TEST_PASSWORD" >"$dir/postgres/pw"
  if [ "$(id -u)" -eq 0 ]; then chown -R postgres "$dir/postgres"; chmod 755 "$dir"; fi
  as_user postgres "$PG_BIN/initdb" -D "$dir/postgres/data" -U driver --auth=scram-sha-256 \
    --pwfile="$dir/postgres/pw" -E UTF8 >"$dir/postgres/initdb.log" 2>&1
  as_user postgres "$PG_BIN/pg_ctl" -D "$dir/postgres/data" -l "$dir/postgres/log" -w -t 60 \
    -o "-h 127.0.0.1 -p $port -k $dir/postgres -c fsync=off -c max_connections=200" start \
    >/dev/null
  PGPASSWORD="$TEST_PASSWORD" psql -h 127.0.0.1 -p "$port" -U driver -d postgres -qc \
    "CREATE DATABASE driver" >/dev/null
  {
    echo "export DRIVER_TEST_PG_HOST=127.0.0.1"
    echo "export DRIVER_TEST_PG_PORT=$port"
    echo "export DRIVER_TEST_PG_USER=driver"
    echo "export DRIVER_TEST_PG_PASSWORD=$TEST_PASSWORD"
    echo "export DRIVER_TEST_PG_DB=driver"
  } >>"$dir/env"
}

start_mysql() {
  local port sock
  port=$(free_port)
  sock="$dir/mysql/sock"
  mkdir -p "$dir/mysql"
  mariadb-install-db --no-defaults --datadir="$dir/mysql/data" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db >"$dir/mysql/install.log" 2>&1
  setsid nohup mariadbd --no-defaults --datadir="$dir/mysql/data" --port="$port" \
    --bind-address=127.0.0.1 --socket="$sock" --user="$(id -un)" --skip-log-bin \
    --innodb-flush-log-at-trx-commit=0 --max-connections=300 \
    --pid-file="$dir/mysql/pid" >"$dir/mysql/log" 2>&1 &
  wait_for 60 mariadb mariadb --no-defaults -S "$sock" -u root -e 'select 1'
  mariadb --no-defaults -S "$sock" -u root -e "
    CREATE USER 'driver'@'%' IDENTIFIED BY '$TEST_PASSWORD';
    CREATE USER 'driver'@'localhost' IDENTIFIED BY '$TEST_PASSWORD';
    GRANT ALL ON *.* TO 'driver'@'%' WITH GRANT OPTION;
    GRANT ALL ON *.* TO 'driver'@'localhost' WITH GRANT OPTION;
    CREATE DATABASE driver CHARACTER SET utf8mb4;"
  {
    echo "export DRIVER_TEST_MYSQL_HOST=127.0.0.1"
    echo "export DRIVER_TEST_MYSQL_PORT=$port"
    echo "export DRIVER_TEST_MYSQL_USER=driver"
    echo "export DRIVER_TEST_MYSQL_PASSWORD=$TEST_PASSWORD"
    echo "export DRIVER_TEST_MYSQL_DB=driver"
  } >>"$dir/env"
}

kill_pidfile() {
  local f="$1"
  [ -f "$f" ] || return 0
  local pid
  pid=$(cat "$f" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    : >"$dir/env"
    servers=("$@")
    [ "${#servers[@]}" -gt 0 ] || servers=(etcd redis redis-cluster postgres mysql)
    for s in "${servers[@]}"; do
      case "$s" in
        etcd) start_etcd ;;
        redis) start_redis ;;
        redis-cluster) start_redis_cluster ;;
        postgres) start_postgres ;;
        mysql) start_mysql ;;
        *) echo "unknown server: $s" >&2; exit 2 ;;
      esac
    done
    cat "$dir/env"
    ;;
  stop)
    [ -d "$dir" ] || exit 0
    if [ -d "$dir/postgres/data" ]; then
      as_user postgres "$PG_BIN/pg_ctl" -D "$dir/postgres/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    for f in "$dir"/etcd/pid "$dir"/redis*/pid "$dir"/mysql/pid; do kill_pidfile "$f"; done
    ;;
  *)
    echo "usage: $0 start|stop DIR [servers...]" >&2
    exit 2
    ;;
esac
