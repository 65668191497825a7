#!/usr/bin/env bash
# Resident memory of a running service around a burst of large unary driver
# calls: N concurrent `Event` calls, each carrying an event document of SIZE
# bytes, sent with curl over HTTP/2 as raw gRPC frames (no token needed: the
# call is a driver's). Prints the resident size before, the peak during the
# burst and the resident size SETTLE seconds after, and the gRPC status of
# each call.
#
# usage: bench/unary_burst.sh PID GRPC_ADDRESS [N=12] [SIZE=16700000]
set -euo pipefail
pid=$1
addr=$2
n=${3:-12}
size=${4:-16700000}
settle=${SETTLE:-10}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One gRPC frame of driver.Request{project = "default", data = {"blob": "xx…"}}.
python3 - "$size" "$work/frame" <<'PY'
import struct, sys
size, out = int(sys.argv[1]), sys.argv[2]
def varint(v):
    b = bytearray()
    while True:
        x = v & 0x7F; v >>= 7
        b.append(x | (0x80 if v else 0))
        if not v: return bytes(b)
doc = b'{"blob": "' + b"x" * size + b'"}'
msg = b"\x0a" + varint(7) + b"default" + b"\x22" + varint(len(doc)) + doc
open(out, "wb").write(b"\x00" + struct.pack(">I", len(msg)) + msg)
PY

rss() { awk '/VmRSS/ {print int($2/1024)}' "/proc/$pid/status"; }
echo 5 > "/proc/$pid/clear_refs"  # resets VmHWM
echo "resident before: $(rss) MiB"
for i in $(seq 1 "$n"); do
  curl -s --http2-prior-knowledge -o /dev/null -D "$work/h$i" \
    -H "content-type: application/grpc" -H "te: trailers" \
    --data-binary @"$work/frame" "http://$addr/driver.DriverService/Event" &
done
wait
echo "peak during the burst: $(awk '/VmHWM/ {print int($2/1024)}' "/proc/$pid/status") MiB"
sleep "$settle"
echo "resident ${settle} s after: $(rss) MiB"
echo "statuses (grpc-status: count):"
cat "$work"/h* | tr -d '\r' | awk -F': ' 'tolower($1) == "grpc-status" {c[$2]++} END {for (s in c) print "  " s ": " c[s]}'
