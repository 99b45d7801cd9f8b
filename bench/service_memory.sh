#!/usr/bin/env bash
# Peak memory of mordaxel-service while a large file is uploaded, converted
# (identity) and downloaded again. The service streams both ways through its
# disk, so its peak resident set must stay small whatever the file's size.
#
# usage: bench/service_memory.sh [SERVICE_BINARY] [SIZE_MIB]
#   SERVICE_BINARY  default: build/release/tools/service/mordaxel-service
#   SIZE_MIB        default: 1024 (1 GiB)
# Needs curl and python3. Exits with 1 when the peak is at or above the limit.
# Besides the report, one line for the peak:
#   RESULT<TAB>figure<TAB>value<TAB>unit<TAB>target
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
service=${1:-$here/build/release/tools/service/mordaxel-service}
size_mib=${2:-1024}
limit_mib=64

[ -x "$service" ] || { echo "no service binary at $service (build target mordaxel-service first)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/mordaxel-bench-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a ${size_mib} MiB input ..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$work/big.bin"

"$service" --port 0 --work-dir "$work" > "$work/service.log" 2>&1 &
pid=$!
for _ in $(seq 1 100); do grep -q '^listening on' "$work/service.log" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1://p' "$work/service.log")
[ -n "$port" ] || { cat "$work/service.log" >&2; exit 2; }
url="http://127.0.0.1:$port/v1"
auth="Authorization: Bearer GUEST-PASS"
member() { python3 -c 'import json,sys; d=json.load(sys.stdin)
for k in sys.argv[1].split("."): d=d[k]
print(d)' "$1"; }

start=$(date +%s.%N)
upload=$(curl -sS -H "$auth" -F 'data={"app": "free"}' -F "file=@$work/big.bin" "$url/upload/file")
connector=$(echo "$upload" | member result.output.connector)
uploaded=$(date +%s.%N)
task=$(curl -sS -H "$auth" --data-urlencode \
  "data={\"app\": \"free\", \"connector\": \"$connector\", \"include\": [\"result\", \"entity\"], \"mode\": \"async\", \"parameters\": {\"output\": \"bin\"}}" \
  "$url/convert/file" | member entity.id)
for _ in $(seq 1 600); do
  state=$(curl -sS -H "$auth" --data-urlencode "data={\"app\": \"free\", \"connector\": \"$task\", \"include\": [\"result\"]}" \
    "$url/task/response" | member result.output.entity.status)
  [ "$state" = completed ] && break
  sleep 0.5
done
download=$(curl -sS -H "$auth" --data-urlencode "data={\"app\": \"free\", \"connector\": \"$task\"}" "$url/download/url" \
  | member result.output.connector)
curl -sS -o "$work/back.bin" -H "$auth" --data-urlencode "data={\"app\": \"free\", \"connector\": \"$download\"}" \
  "$url/download/url/get"
done_at=$(date +%s.%N)

peak_kib=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
cmp -s "$work/big.bin" "$work/back.bin" && same=yes || same=no
kill -TERM "$pid"; wait "$pid" || true; pid=""

peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
echo "file: ${size_mib} MiB, round trip identical: $same"
awk -v a="$start" -v b="$uploaded" -v c="$done_at" -v s="$size_mib" \
  'BEGIN { printf "upload: %.1f s, whole cycle: %.1f s (%.0f MiB/s each way)\n", b - a, c - a, 2 * s / (c - a) }'
echo "service peak RSS: ${peak_mib} MiB (limit ${limit_mib} MiB)"
[ "$same" = yes ] || { echo "FAIL: the downloaded file differs"; exit 1; }
printf 'RESULT\tservice: peak RSS, %s MiB each way\t%s\tMiB\t< %s\n' "$size_mib" "$peak_mib" "$limit_mib"
if [ "$peak_kib" -ge $((limit_mib * 1024)) ]; then echo "FAIL: peak RSS at or above the limit"; exit 1; fi
echo "PASS"
