#!/usr/bin/env bash
# Resident memory of the service around bursts of heavy and hostile request
# bodies: idle, the peak of each burst (VmHWM, reset before it) and the
# resident size 10 s after it. Starts its own etcd and Redis, runs `driver`
# with configs/config.yaml on free ports and SQLite in a temporary folder.
# Builds nothing.
#
# usage: bench/memory_burst.sh [build folder, default build-rel]
# environment: PRELOAD (a malloc library to LD_PRELOAD instead of the one the
#   binary uses, for comparison), SETTLE (seconds after a burst, 10); anything
#   else, such as MALLOC_ARENA_MAX, reaches the service as it is.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-build-rel}
bin=$build/cmd/driver/driver
settle=${SETTLE:-10}
[ -x "$bin" ] || { echo "memory_burst.sh: $bin not found" >&2; exit 1; }

work=$(mktemp -d)
servers="$work/servers"
driver_pid=""
cleanup() {
  [ -n "$driver_pid" ] && kill -TERM "$driver_pid" 2>/dev/null && wait "$driver_pid" 2>/dev/null
  bash "$root/scripts/test-servers.sh" stop "$servers" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
bash "$root/scripts/test-servers.sh" start "$servers" etcd redis >/dev/null
# shellcheck disable=SC1091
source "$servers/env"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=$(free_port)
grpc_port=$(free_port)
mkdir -p "$work/data"
env ${PRELOAD:+LD_PRELOAD=$PRELOAD} "App.Etcd.Endpoints=$DRIVER_TEST_ETCD" \
  "App.Redis.Addrs=$DRIVER_TEST_REDIS" "App.Server.HTTP.Port=$http_port" \
  "App.Server.GRPC.Port=$grpc_port" "App.DB.Sqlite3.Path=$work/data/driver.db" \
  "App.Log.Level=2" "App.EtcdConfig=/configs/membench/" \
  "$bin" -c "$root/configs/config.yaml" >"$work/driver.log" 2>&1 &
driver_pid=$!
base="http://127.0.0.1:$http_port"
for _ in $(seq 1 100); do
  curl -s -o /dev/null "$base/driver/nope" && break
  kill -0 "$driver_pid" 2>/dev/null || { cat "$work/driver.log" >&2; exit 1; }
  sleep 0.1
done

# A project token signed with the sample configuration's key.
token=$(python3 - <<'PY'
import base64, hashlib, hmac, json, time
def b64(x): return base64.urlsafe_b64encode(x).rstrip(b"=").decode()
head = b64(json.dumps({"alg": "HS512", "typ": "JWT"}).encode())
claims = b64(json.dumps({"sub": "bench", "projectId": "default",
                         "custom": {"tokenType": "project"}, "exp": int(time.time()) + 3600}).encode())
sig = b64(hmac.new(b"change-me-local-signing-key", f"{head}.{claims}".encode(), hashlib.sha512).digest())
print(f"{head}.{claims}.{sig}")
PY
)
auth="Authorization: Bearer $token"

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$driver_pid/status"; }
mib() { echo "$(( $1 / 1024 ))"; }

# Bodies: 63 MiB of zeros, a 1 GiB gzip bomb, 15 MiB of text and its gzip.
head -c $((63 << 20)) /dev/zero >"$work/zeros"
head -c $((1 << 30)) /dev/zero | gzip -9 >"$work/bomb.gz"
python3 -c 'import sys; sys.stdout.write("{\"a\":\"" + "x" * (15 << 20) + "\"}")' >"$work/big.json"
gzip -9 -c "$work/big.json" >"$work/big.json.gz"

# burst NAME COUNT CURL-ARGS...: COUNT requests at once; prints the answers'
# statuses, the peak and the resident size after SETTLE seconds.
burst() {
  local name=$1 count=$2
  shift 2
  echo 5 >"/proc/$driver_pid/clear_refs"
  local i
  for i in $(seq 1 "$count"); do
    curl -s -o /dev/null -w '%{http_code}\n' --max-time 60 "$@" >>"$work/codes.$name" 2>/dev/null &
  done
  wait $(jobs -p | grep -v "^$driver_pid$") 2>/dev/null || true
  local peak
  peak=$(kib VmHWM)
  sleep "$settle"
  printf '%-34s peak %5s MiB  after %5s MiB  answers: %s\n' "$name" "$(mib "$peak")" \
    "$(mib "$(kib VmRSS)")" "$(sort "$work/codes.$name" | uniq -c | awk '{printf "%s×%s ", $1, $2}')"
}

sleep 2
echo "idle: $(mib "$(kib VmRSS)") MiB${PRELOAD:+ (LD_PRELOAD=$PRELOAD)}${MALLOC_ARENA_MAX:+ (MALLOC_ARENA_MAX=$MALLOC_ARENA_MAX)}"
burst "40 × 63 MiB chunked, no route" 40 -H 'Transfer-Encoding: chunked' \
  --data-binary @"$work/zeros" "$base/driver/nope"
burst "16 × gzip bomb (1 GiB inflated)" 16 -H "$auth" -H 'Content-Encoding: gzip' \
  --data-binary @"$work/bomb.gz" "$base/driver/driver/x/debug"
burst "40 × 15 MiB body" 40 -H "$auth" --data-binary @"$work/big.json" "$base/driver/driver/x/debug"
burst "40 × 15 MiB body, gzip" 40 -H "$auth" -H 'Content-Encoding: gzip' \
  --data-binary @"$work/big.json.gz" "$base/driver/driver/x/debug"
echo "after all: $(mib "$(kib VmRSS)") MiB"
