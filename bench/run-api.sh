#!/usr/bin/env bash
# The API proxy: ui-server against nginx proxy_pass (keep-alive upstream,
# gzip on at level 6 from 1024 bytes, request bodies streamed) in front of
# the same fast backend on loopback. The front servers are pinned to CPU 0;
# the backend (nginx answering from files) and the load generator (wrk) to
# CPU 1. Every workload runs for both fronts in alternation, ROUNDS times.
#
# Reported, as medians and as ratios to nginx:
# - requests/s and front CPU time per request (utime + stime of all the
#   front's threads and processes, from /proc) for a 300-byte JSON answer
#   and for a 20 KB JSON answer compressed for a client that accepts gzip;
# - added latency: p50 and p99 of one connection sending one request after
#   the other through the front, minus the same through no front (straight
#   to the backend);
# - the front's peak resident memory while a 200 MB body is uploaded through
#   it, against its resident memory just before.
#
# Needs: WITH_BENCH=1 scripts/install-deps (nginx-light, wrk), curl, taskset,
# python3. Environment: UI_SERVER_BIN (default build/ui-server), DURATION
# (seconds per run, default 4), ROUNDS (default 3), CONNS (default 50).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${UI_SERVER_BIN:-$ROOT/build/ui-server}
DURATION=${DURATION:-4}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-50}

source "$ROOT/bench/lib.sh"
bench_need nginx wrk taskset curl python3
bench_workdir api

# ---- the answers: JSON the way the gateway writes it
mkdir -p "$WORK/data/api/v1"
python3 - "$WORK/data/api/v1" <<'PY'
import json, random, sys
rnd = random.Random(7)
def record(i):
    return {"id": i, "name": "device-%04d" % i, "site": rnd.choice(["north", "south", "east", "west"]),
            "online": rnd.random() < 0.8, "lastSeen": "2026-12-16T06:%02d:%02dZ" % (rnd.randint(0, 59), rnd.randint(0, 59))}
small = {"items": [record(0)], "total": 1, "pad": ""}
small["pad"] = "x" * (300 - len(json.dumps(small, separators=(",", ":"))))
small = json.dumps(small, separators=(",", ":"))
big, n = "", 0
while len(big) < 20 * 1024:
    n += 1
    big = json.dumps({"items": [record(i) for i in range(n)], "total": n}, separators=(",", ":"))
open(sys.argv[1] + "/small", "w").write(small)
open(sys.argv[1] + "/big", "w").write(big)
PY
chmod -R a+rX "$WORK/data"
SMALL_SIZE=$(stat -c %s "$WORK/data/api/v1/small")
BIG_SIZE=$(stat -c %s "$WORK/data/api/v1/big")

nginx_common() {  # prefix
  cat <<NGX
worker_processes 1;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 4096; }
NGX
}
temp_paths() {
  echo "client_body_temp_path $1/body; proxy_temp_path $1/proxy; fastcgi_temp_path $1/fcgi; uwsgi_temp_path $1/uwsgi; scgi_temp_path $1/scgi;"
}

# ---- the upload sink: reads a whole body, then answers (nginx alone would
# answer before the body is in)
SINK_PORT=$(free_port)
taskset -c 1 python3 - "$SINK_PORT" >"$WORK/sink.log" 2>&1 <<'PY' &
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_PUT(self):
        left = int(self.headers.get("Content-Length") or 0)
        if "chunked" in (self.headers.get("Transfer-Encoding") or ""):
            while True:
                n = int(self.rfile.readline().split(b";")[0], 16)
                self.rfile.read(n + 2)
                if n == 0: break
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"{}")
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
PIDS+=("$!")
wait_port "$SINK_PORT"

# ---- the backend: nginx answering from files; uploads go on to the sink
BE_PORT=$(free_port)
mkdir -p "$WORK/backend"
{
  nginx_common "$WORK/backend"
  cat <<NGX
http {
  access_log off;
  $(temp_paths "$WORK/backend")
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$BE_PORT;
    root $WORK/data;
    default_type application/json;
    client_max_body_size 0;
    location = /api/v1/upload {
      proxy_pass http://127.0.0.1:$SINK_PORT;
      proxy_http_version 1.1;
      proxy_request_buffering off;
    }
    location / { }
  }
}
NGX
} >"$WORK/backend/nginx.conf"
taskset -c 1 nginx -c "$WORK/backend/nginx.conf" -p "$WORK/backend" >"$WORK/backend.log" 2>&1 &
PIDS+=("$!")
wait_port "$BE_PORT"

# ---- front 1: ui-server (as nobody when root: the serving road in one process)
UI_PORT=$(free_port)
bench_as_user
taskset -c 0 "${AS_USER[@]}" "$BIN" -http-host 127.0.0.1 -http-port "$UI_PORT" -static-path "$ROOT/examples/www/" \
  -base-dir "$WORK/base/" -secure-cookies=false -log warning -api-hosts "http://127.0.0.1:$BE_PORT" \
  >"$WORK/ui.log" 2>&1 &
UI_PID=$!
PIDS+=("$UI_PID")
wait_port "$UI_PORT"

# ---- front 2: nginx doing the same proxying
NG_PORT=$(free_port)
mkdir -p "$WORK/front"
{
  nginx_common "$WORK/front"
  cat <<NGX
http {
  access_log off;
  server_tokens off;
  $(temp_paths "$WORK/front")
  keepalive_timeout 120s;
  keepalive_requests 1000000;
  upstream gateway {
    server 127.0.0.1:$BE_PORT;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:$NG_PORT;
    client_max_body_size 0;
    location /api/ {
      proxy_pass http://gateway;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header X-Requested-With Zelkor-Controller-UI-Server;
      proxy_set_header X-Forwarded-For \$remote_addr;
      proxy_set_header Authorization "bearer \$cookie_zk_at";
      proxy_set_header Cookie "";
      proxy_request_buffering off;
      gzip on;
      gzip_comp_level 6;
      gzip_min_length 1024;
      gzip_proxied any;
      gzip_types application/json;
      gzip_vary on;
    }
  }
}
NGX
} >"$WORK/front/nginx.conf"
taskset -c 0 nginx -c "$WORK/front/nginx.conf" -p "$WORK/front" >"$WORK/front.log" 2>&1 &
NG_PID=$!
PIDS+=("$NG_PID")
wait_port "$NG_PORT"

# wrk's latency figure ("95.00us", "1.20ms") in microseconds
to_us() { python3 -c "
import sys; v = sys.argv[1]
for unit, f in (('us', 1), ('ms', 1e3), ('s', 1e6)):
    if v.endswith(unit): print(float(v[:-len(unit)]) * f); break" "$1"; }

# Same answers from all three before measuring.
for port in "$UI_PORT" "$NG_PORT" "$BE_PORT"; do
  got=$(curl -sf -H 'Cookie: zk-at=bench' "http://127.0.0.1:$port/api/v1/small" | wc -c)
  [ "$got" = "$SMALL_SIZE" ] || { echo "port $port: small answer has $got bytes" >&2; exit 1; }
done
for port in "$UI_PORT" "$NG_PORT"; do
  enc=$(curl -sf -o /dev/null -D - -H 'Cookie: zk-at=bench' -H 'Accept-Encoding: gzip' \
        "http://127.0.0.1:$port/api/v1/big" | tr -d '\r' | awk -F': ' 'tolower($1)=="content-encoding" {print $2}')
  [ "$enc" = gzip ] || { echo "port $port: big answer not gzip (got '$enc')" >&2; exit 1; }
done

HZ=$(getconf CLK_TCK)
declare -A RPS CPU P50 P99
run_load() {  # name server port path accept-encoding
  local name=$1 server=$2 port=$3 path=$4 enc=$5 pid before after out reqs hdr=(-H "Cookie: zk-at=bench")
  pid=$([ "$server" = ui ] && echo "$UI_PID" || echo "$NG_PID")
  [ -n "$enc" ] && hdr+=(-H "Accept-Encoding: $enc")
  before=$(cpu_ticks "$pid")
  out=$(taskset -c 1 wrk -t1 -c"$CONNS" -d"${DURATION}s" "${hdr[@]}" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$pid")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  local non2xx; non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  [ -z "$non2xx" ] || { echo "$server $path: $non2xx non-2xx answers" >&2; exit 1; }
  RPS[$name,$server]+="$(echo "$out" | awk '/Requests\/sec/ {print $2}') "
  CPU[$name,$server]+="$(python3 -c "print(($after - $before) * 1e6 / $HZ / $reqs)") "
}
run_latency() {  # server port: one connection, requests back to back
  local server=$1 port=$2 out
  out=$(taskset -c 1 wrk -t1 -c1 -d"${DURATION}s" --latency -H "Cookie: zk-at=bench" "http://127.0.0.1:$port/api/v1/small")
  P50[$server]+="$(to_us "$(echo "$out" | awk '$1=="50%" {print $2}')") "
  P99[$server]+="$(to_us "$(echo "$out" | awk '$1=="99%" {print $2}')") "
}

WORKLOADS=("small JSON|/api/v1/small|" "20 KB JSON, gzip|/api/v1/big|gzip, deflate, br")
for round in $(seq "$ROUNDS"); do
  for w in "${WORKLOADS[@]}"; do
    IFS='|' read -r name path enc <<<"$w"
    run_load "$name" ui "$UI_PORT" "$path" "$enc"
    run_load "$name" nginx "$NG_PORT" "$path" "$enc"
  done
  run_latency direct "$BE_PORT"
  run_latency ui "$UI_PORT"
  run_latency nginx "$NG_PORT"
  echo "round $round done" >&2
done

# ---- a 200 MB upload through each front, the front's memory sampled meanwhile
upload_peak() {  # pid port -> "before peak" in KiB
  python3 - "$1" "$2" <<'PY'
import http.client, sys, threading, time
pid, port = sys.argv[1], int(sys.argv[2])
def rss():
    total = 0
    pids = [pid] + open("/proc/%s/task/%s/children" % (pid, pid)).read().split()
    for p in pids:
        for line in open("/proc/%s/status" % p):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total
before = rss()
peak = [before]
done = threading.Event()
def sample():
    while not done.is_set():
        peak[0] = max(peak[0], rss())
        time.sleep(0.02)
t = threading.Thread(target=sample)
t.start()
size, chunk = 200 * 1024 * 1024, b"u" * (256 * 1024)
c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
c.putrequest("PUT", "/api/v1/upload")
c.putheader("Cookie", "zk-at=bench")
c.putheader("Content-Length", str(size))
c.endheaders()
for _ in range(size // len(chunk)):
    c.send(chunk)
r = c.getresponse()
r.read()
done.set()
t.join()
if r.status != 200:
    sys.exit("upload answered %d" % r.status)
print(before, peak[0])
PY
}
read -r UI_UP_BEFORE UI_UP_PEAK <<<"$(upload_peak "$UI_PID" "$UI_PORT")"
read -r NG_UP_BEFORE NG_UP_PEAK <<<"$(upload_peak "$NG_PID" "$NG_PORT")"

# ---- report
echo
echo "API proxy: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), fronts pinned to CPU 0,"
echo "backend (nginx) and wrk on CPU 1; ${DURATION}s per run, $ROUNDS rounds alternating, medians."
echo "Answers: $SMALL_SIZE B JSON; $BIG_SIZE B JSON sent gzip-compressed (level 6 in nginx, zlib's default in ui-server)."
echo
echo "| Workload (wrk -c$CONNS) | ui-server req/s | nginx req/s | req/s ratio | ui-server CPU µs/req | nginx CPU µs/req | CPU/req ratio |"
echo "|---|---|---|---|---|---|---|"
for w in "${WORKLOADS[@]}"; do
  IFS='|' read -r name path enc <<<"$w"
  ur=$(echo "${RPS[$name,ui]}" | median); nr=$(echo "${RPS[$name,nginx]}" | median)
  uc=$(echo "${CPU[$name,ui]}" | median); nc=$(echo "${CPU[$name,nginx]}" | median)
  python3 -c "print('| $name | %.0f | %.0f | %.2f | %.1f | %.1f | %.2f |' % ($ur, $nr, $ur / $nr, $uc, $nc, $uc / $nc))"
done
d50=$(echo "${P50[direct]}" | median); d99=$(echo "${P99[direct]}" | median)
u50=$(echo "${P50[ui]}" | median); u99=$(echo "${P99[ui]}" | median)
n50=$(echo "${P50[nginx]}" | median); n99=$(echo "${P99[nginx]}" | median)
echo
echo "| Added latency, one connection (small JSON) | ui-server | nginx | ratio |"
echo "|---|---|---|---|"
python3 -c "
d50, d99, u50, u99, n50, n99 = $d50, $d99, $u50, $u99, $n50, $n99
print('| p50 (backend alone: %.0f µs) | %.0f µs | %.0f µs | %.2f |' % (d50, u50 - d50, n50 - d50, (u50 - d50) / max(n50 - d50, 1)))
print('| p99 (backend alone: %.0f µs) | %.0f µs | %.0f µs | %.2f |' % (d99, u99 - d99, n99 - d99, (u99 - d99) / max(n99 - d99, 1)))"
echo
echo "| 200 MB upload | ui-server | nginx (master + worker) |"
echo "|---|---|---|"
echo "| RSS before | $((UI_UP_BEFORE / 1024)) MiB | $((NG_UP_BEFORE / 1024)) MiB |"
echo "| peak RSS during the upload | $((UI_UP_PEAK / 1024)) MiB | $((NG_UP_PEAK / 1024)) MiB |"
