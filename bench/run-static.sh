#!/usr/bin/env bash
# Static files: ui-server against nginx serving the same application on
# loopback. Each server is pinned to CPU 0 and the load generator (wrk) to
# CPU 1; every workload runs for both servers in alternation, ROUNDS times.
# Reported per workload: requests/s and server CPU time per request (utime +
# stime of the server's processes from /proc, before and after), as medians,
# and their ratio to nginx. Then ui-server's resident memory idle and with
# 5,000 idle keep-alive connections.
#
# Needs: WITH_BENCH=1 scripts/install-deps (nginx-light, brotli static
# module, wrk), brotli, gzip, taskset, python3.
# Environment: UI_SERVER_BIN (default build/ui-server), DURATION (seconds per
# run, default 4), ROUNDS (default 3), CONNS (default 50).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${UI_SERVER_BIN:-$ROOT/build/ui-server}
DURATION=${DURATION:-4}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-50}
NGINX_MODULES=${NGINX_MODULES:-/usr/lib/nginx/modules}

source "$ROOT/bench/lib.sh"
bench_need nginx wrk taskset brotli gzip python3
[ -e "$NGINX_MODULES/ngx_http_brotli_static_module.so" ] || { echo "missing nginx brotli static module" >&2; exit 1; }
bench_workdir static

# ---- the document root: the sample application plus a ~300 KB script
DOC=$WORK/www
cp -r "$ROOT/examples/www" "$DOC"
find "$DOC" -name '*.gz' -delete -o -name '*.br' -delete
python3 - "$DOC/assets/bundle.js" <<'PY'
import random, sys
# Deterministic, script-like text that compresses about as well as a real
# minified bundle (names and numbers vary).
rnd = random.Random(42)
words = ["state", "props", "render", "value", "index", "items", "route", "fetch", "timeout", "handler",
         "component", "update", "dispatch", "config", "token", "result", "error", "length", "filter", "map"]
out = ["/* generated benchmark bundle */\n"]
size = 0
n = 0
while size < 300 * 1024:
    a, b, c = rnd.sample(words, 3)
    line = ("function %s_%d(%s,%s){var x%d=%s.%s(%d)+%d;if(x%d>%d){return %s.%s(x%d,'%s%x')}return null}\n"
            % (a, n, b, c, n, b, c, rnd.randint(0, 99999), rnd.randint(0, 999), n, rnd.randint(0, 9999),
               c, a, n, b, rnd.getrandbits(32)))
    out.append(line)
    size += len(line)
    n += 1
open(sys.argv[1], "w").write("".join(out))
PY
for f in "$DOC"/index.html "$DOC"/assets/*.js "$DOC"/assets/*.css; do
  gzip -9 -n -k -f "$f"
  brotli -q 11 -k -f "$f"
done
chmod -R a+rX "$DOC"
BUNDLE_SIZE=$(stat -c %s "$DOC/assets/bundle.js")
BUNDLE_BR_SIZE=$(stat -c %s "$DOC/assets/bundle.js.br")
INDEX_SIZE=$(stat -c %s "$DOC/index.html")

# ---- ui-server, as an unprivileged user when started as root (the serving
# road without the privileged parent, so one process does all the work)
UI_PORT=$(free_port)
bench_as_user
taskset -c 0 "${AS_USER[@]}" "$BIN" -http-host 127.0.0.1 -http-port "$UI_PORT" -static-path "$DOC/" \
  -base-dir "$WORK/base/" -secure-cookies=false -log warning >"$WORK/ui.log" 2>&1 &
UI_PID=$!
PIDS+=("$UI_PID")
wait_port "$UI_PORT"

# ---- nginx configured as the same application server
NG_PORT=$(free_port)
mkdir -p "$WORK/nginx"
COMMON_HEADERS='add_header Set-Cookie "zk-api-timeout=70000; Path=/; Max-Age=3600; SameSite=Strict" always;
      add_header X-Content-Type-Options nosniff always;
      add_header X-Frame-Options deny always;
      add_header Content-Security-Policy "default-src '"'"'self'"'"'" always;'
cat >"$WORK/nginx/nginx.conf" <<NGX
load_module $NGINX_MODULES/ngx_http_brotli_static_module.so;
worker_processes 1;
worker_rlimit_nofile 20000;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 10000; }
http {
  include /etc/nginx/mime.types;
  charset utf-8;
  charset_types text/css application/javascript text/javascript;
  access_log off;
  server_tokens off;
  etag off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 120s;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NG_PORT;
    root $DOC;
    gzip_static on;
    brotli_static on;
    location = /index.html {
      $COMMON_HEADERS
      add_header Cache-Control no-store always;
    }
    location / {
      try_files \$uri /index.html =404;
      $COMMON_HEADERS
      add_header Cache-Control "public, max-age=604800" always;
    }
  }
}
NGX
taskset -c 0 nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" >"$WORK/nginx.log" 2>&1 &
NG_PID=$!
PIDS+=("$NG_PID")
wait_port "$NG_PORT"


HZ=$(getconf CLK_TCK)
declare -A RPS CPU
run_one() {  # name server port path accept-encoding
  local name=$1 server=$2 port=$3 path=$4 enc=$5 pid before after out reqs
  pid=$([ "$server" = ui ] && echo "$UI_PID" || echo "$NG_PID")
  local hdr=()
  [ -n "$enc" ] && hdr=(-H "Accept-Encoding: $enc")
  before=$(cpu_ticks "$pid")
  out=$(taskset -c 1 wrk -t1 -c"$CONNS" -d"${DURATION}s" "${hdr[@]}" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$pid")
  reqs=$(echo "$out" | awk '/requests in/ {print $1}')
  local non2xx; non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
  [ -z "$non2xx" ] || { echo "$server $path: $non2xx non-2xx answers" >&2; exit 1; }
  RPS[$name,$server]+="$(echo "$out" | awk '/Requests\/sec/ {print $2}') "
  CPU[$name,$server]+="$(python3 -c "print(($after - $before) * 1e6 / $HZ / $reqs)") "
}

# Same answers from both before measuring.
for s in "ui $UI_PORT" "nginx $NG_PORT"; do
  set -- $s
  curl -sf -o /dev/null "http://127.0.0.1:$2/settings/users" || { echo "$1: fallback failed" >&2; exit 1; }
  enc=$(curl -sf -o /dev/null -D - -H 'Accept-Encoding: gzip, deflate, br' "http://127.0.0.1:$2/assets/bundle.js" \
        | tr -d '\r' | awk -F': ' 'tolower($1)=="content-encoding" {print $2}')
  [ "$enc" = br ] || { echo "$1: bundle not served as br (got '$enc')" >&2; exit 1; }
done

WORKLOADS=("index|/|" "fallback|/settings/users|" "bundle-br|/assets/bundle.js|gzip, deflate, br")
for round in $(seq "$ROUNDS"); do
  for w in "${WORKLOADS[@]}"; do
    IFS='|' read -r name path enc <<<"$w"
    run_one "$name" ui "$UI_PORT" "$path" "$enc"
    run_one "$name" nginx "$NG_PORT" "$path" "$enc"
  done
  echo "round $round done" >&2
done

# ---- memory: idle, then with 5,000 idle keep-alive connections
sleep 1
UI_RSS_IDLE=$(rss_kb "$UI_PID")
NG_RSS_IDLE=$(rss_kb "$NG_PID")
hold_conns() {  # port -> prints RSS of pid while 5,000 keep-alive connections stay open
  python3 - "$1" "$2" <<'PY'
import socket, sys, time, resource
port, pid = int(sys.argv[1]), sys.argv[2]
resource.setrlimit(resource.RLIMIT_NOFILE, (12000, 12000))
socks = []
req = b"GET /assets/app.css HTTP/1.1\r\nHost: bench\r\n\r\n"
for i in range(5000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    socks.append(s)
for s in socks:  # read each answer, so the connection waits idle for the next request
    s.settimeout(10)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
time.sleep(1)
def rss(p):
    total = 0
    pids = [p] + open("/proc/%s/task/%s/children" % (p, p)).read().split()
    for q in pids:
        for line in open("/proc/%s/status" % q):
            if line.startswith("VmRSS:"):
                total += int(line.split()[1])
    return total
print(rss(pid))
for s in socks:
    s.close()
PY
}
UI_RSS_5K=$(hold_conns "$UI_PORT" "$UI_PID")
NG_RSS_5K=$(hold_conns "$NG_PORT" "$NG_PID")

# ---- report
echo
echo "Static files: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), servers pinned to CPU 0, wrk -t1 -c$CONNS on CPU 1,"
echo "${DURATION}s per run, $ROUNDS rounds alternating, medians. index.html $INDEX_SIZE B; bundle.js $BUNDLE_SIZE B, sent as .br ($BUNDLE_BR_SIZE B)."
echo
echo "| Workload | ui-server req/s | nginx req/s | req/s ratio | ui-server CPU µs/req | nginx CPU µs/req | CPU/req ratio |"
echo "|---|---|---|---|---|---|---|"
for w in "${WORKLOADS[@]}"; do
  IFS='|' read -r name path enc <<<"$w"
  ur=$(echo "${RPS[$name,ui]}" | median); nr=$(echo "${RPS[$name,nginx]}" | median)
  uc=$(echo "${CPU[$name,ui]}" | median); nc=$(echo "${CPU[$name,nginx]}" | median)
  python3 -c "print('| $name \`$path\` | %.0f | %.0f | %.2f | %.1f | %.1f | %.2f |' % ($ur, $nr, $ur / $nr, $uc, $nc, $uc / $nc))"
done
echo
echo "| Memory (RSS) | ui-server | nginx (master + worker) |"
echo "|---|---|---|"
echo "| idle | $((UI_RSS_IDLE / 1024)) MiB | $((NG_RSS_IDLE / 1024)) MiB |"
echo "| 5,000 idle keep-alive connections | $((UI_RSS_5K / 1024)) MiB | $((NG_RSS_5K / 1024)) MiB |"
