#!/usr/bin/env bash
# Load of GET /driver/driver/list with wrk: the service's HTTP stack beside a
# bare RESTinio endpoint of the same http-bench process, interleaved rounds
# (bare, ours, bare, ours, ...). Builds nothing.
#
# usage: bench/http_bench.sh [build folder, default build-httpbench-rel]
# environment: ROUNDS (2), DURATION (10s), CONNECTIONS (64), THREADS (2),
#   WARMUP (2s), DRIVERS (3), WORKERS (64), REDIS (host:port; default $DRIVER_TEST_REDIS,
#   "none" for no revocation store), REDIS_POOL (0: the client's default)
set -euo pipefail

build=${1:-build-httpbench-rel}
bin=$build/bench/http-bench
rounds=${ROUNDS:-2}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${THREADS:-2}
warmup=${WARMUP:-2s}
drivers=${DRIVERS:-3}
redis=${REDIS:-${DRIVER_TEST_REDIS:-none}}

if [ ! -x "$bin" ]; then
  echo "http_bench.sh: $bin not found; configure with -DCMAKE_BUILD_TYPE=Release" \
    "-DDRIVER_BENCH=ON and build the http-bench target" >&2
  exit 1
fi
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "http_bench.sh: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
server_args=(--drivers "$drivers" --workers "${WORKERS:-64}")
[ "$redis" != none ] && server_args+=(--redis "$redis" --redis-pool "${REDIS_POOL:-0}")
"$bin" "${server_args[@]}" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 300); do
  grep -q '^token=' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.1
done
value() { sed -n "s/^$1=//p" "$work/server.out"; }
ours_port=$(value ours_port)
bare_port=$(value bare_port)
project=$(value project)
token=$(value token)
[ -n "$token" ] || { echo "http_bench.sh: http-bench printed no token" >&2; exit 1; }
path=/driver/driver/list
headers=(-H "Authorization: Bearer $token" -H "x-request-project: $project")

# Both sides must give the same successful answer, and the token check must
# be live, or the figures would measure something else.
ours_body=$(curl -sf "${headers[@]}" "http://127.0.0.1:$ours_port$path")
bare_body=$(curl -sf "${headers[@]}" "http://127.0.0.1:$bare_port$path")
if [ "$ours_body" != "$bare_body" ]; then
  echo "http_bench.sh: answers differ: ours '$ours_body', bare '$bare_body'" >&2
  exit 1
fi
no_token=$(curl -s -o /dev/null -w '%{http_code}' -H "x-request-project: $project" \
  "http://127.0.0.1:$ours_port$path")
if [ "$no_token" != 401 ]; then
  echo "http_bench.sh: ours answered $no_token without a token, expected 401" >&2
  exit 1
fi
echo "answer: $ours_body (drivers: $drivers, redis: $redis)"
echo "wrk -c$connections -t$threads -d$duration --latency, rounds: $rounds, warm-up: $warmup"

url() { echo "http://127.0.0.1:$1$path"; }
run_wrk() {  # side port seconds output
  wrk -c"$connections" -t"$threads" -d"$3" --latency "${headers[@]}" "$(url "$2")" >"$4"
  if grep -q 'Non-2xx' "$4"; then
    echo "http_bench.sh: $1 gave non-2xx answers:" >&2
    cat "$4" >&2
    exit 1
  fi
}
# Latency of a wrk line ("50%  1.23ms") in milliseconds.
latency_ms() {
  awk -v p="$1" '$1 == p {
      v = $2; n = v + 0
      if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /m$/) n *= 60000;
      else if (v ~ /s$/) n *= 1000
      printf "%.3f", n }' "$2"
}
rps() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }

run_wrk bare "$bare_port" "$warmup" "$work/warm-bare.txt"
run_wrk ours "$ours_port" "$warmup" "$work/warm-ours.txt"

printf '%-6s %-5s %12s %10s %10s %8s\n' round side 'requests/s' 'p50 ms' 'p99 ms' errors
for r in $(seq "$rounds"); do
  for side in bare ours; do
    port=$bare_port
    [ "$side" = ours ] && port=$ours_port
    f=$work/$side-$r.txt
    run_wrk "$side" "$port" "$duration" "$f"
    errors=$(awk '/Socket errors/ { gsub(",", ""); print $4 + $6 + $8 + $10; f = 1 }
                  END { if (!f) print 0 }' "$f")
    printf '%-6s %-5s %12s %10s %10s %8s\n' "$r" "$side" "$(rps "$f")" \
      "$(latency_ms 50% "$f")" "$(latency_ms 99% "$f")" "$errors"
    echo "$side $(rps "$f") $(latency_ms 50% "$f") $(latency_ms 99% "$f")" >>"$work/all.txt"
  done
done

awk '{ n[$1]++; rps[$1] += $2; p50[$1] += $3; p99[$1] += $4 }
  END {
    split("bare ours", sides, " ")
    for (i = 1; i <= 2; i++) {
      s = sides[i]
      printf "%-6s %-5s %12.0f %10.3f %10.3f\n", "mean", s, rps[s] / n[s], p50[s] / n[s], p99[s] / n[s]
    }
    ratio = (rps["ours"] / n["ours"]) / (rps["bare"] / n["bare"])
    printf "ratio ours/bare requests/s: %.2f (target >= 0.5: %s)\n", ratio, ratio >= 0.5 ? "met" : "not met"
  }' "$work/all.txt"
