#!/usr/bin/env bash
# HTTPS: ui-server with a local certificate against nginx serving the same
# certificate and files on loopback, TLS 1.3 only, HTTP/2 with "h2" ALPN.
# Each server is pinned to CPU 0 and the load generator to CPU 1; every
# workload runs for both servers in alternation, ROUNDS times.
#
# Workloads:
#   h2-small   h2load over TLS: a small file, CONNS connections x 10 streams
#   handshakes new TLS 1.3 connections, one request each (h2load -m 1, one
#              request per client), so the cost is dominated by the handshake
# Reported: requests (or handshakes) per second and server CPU time per
# request (utime + stime from /proc, before and after), medians, and their
# ratio to nginx.
#
# Needs: nginx (light is enough: ssl and http2 modules), nghttp2-client
# (h2load), openssl, curl, taskset, python3.
# Environment: UI_SERVER_BIN (default build/ui-server), DURATION (seconds per
# h2-small run, default 4), ROUNDS (default 3), CONNS (default 50),
# HANDSHAKES (connections per handshake run, default 2000).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BIN=${UI_SERVER_BIN:-$ROOT/build/ui-server}
DURATION=${DURATION:-4}
ROUNDS=${ROUNDS:-3}
CONNS=${CONNS:-50}
HANDSHAKES=${HANDSHAKES:-2000}

source "$ROOT/bench/lib.sh"
bench_need nginx h2load openssl curl taskset python3
bench_workdir tls

DOC=$WORK/www
cp -r "$ROOT/examples/www" "$DOC"
find "$DOC" -name '*.gz' -delete -o -name '*.br' -delete
head -c 1024 /dev/urandom | base64 -w 76 >"$DOC/small.txt"
chmod -R a+rX "$DOC"
SMALL_SIZE=$(stat -c %s "$DOC/small.txt")

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench.test \
  -addext subjectAltName=DNS:bench.test -keyout "$WORK/tls.key" -out "$WORK/tls.crt" 2>/dev/null
chmod 644 "$WORK/tls.key" "$WORK/tls.crt"

# ---- ui-server on the serving road, as nobody when started as root
UI_HTTP=$(free_port)
UI_PORT=$(free_port)
bench_as_user
taskset -c 0 "${AS_USER[@]}" "$BIN" -http-host 127.0.0.1 -http-port "$UI_HTTP" -https-port "$UI_PORT" \
  -tls -cert "$WORK/tls.crt" -key "$WORK/tls.key" -static-path "$DOC/" -base-dir "$WORK/base/" \
  -log error >"$WORK/ui.log" 2>&1 &
UI_PID=$!
PIDS+=("$UI_PID")
wait_port "$UI_PORT"

# ---- nginx with the same certificate, TLS 1.3 only, sending the same
# answer: ui-server's security headers, cookie and cache policy (copied from
# its own answer, so the two stay alike when the defaults change), the
# charset on text types, no ETag. Without them nginx's answer was 270 bytes
# of header shorter, less to encode, encrypt and send.
NG_PORT=$(free_port)
mkdir -p "$WORK/nginx"
ADD_HEADERS=""
while IFS= read -r line; do
  line=${line%$'\r'}
  name=${line%%:*}
  value=${line#*: }
  case "${name,,}" in
    content-security-policy | x-content-type-options | x-frame-options | set-cookie | cache-control | \
      strict-transport-security | referrer-policy)
      ADD_HEADERS+="      add_header $name \"${value//\"/\\\"}\" always;"$'\n' ;;
  esac
done < <(curl -sk --http2 -D- -o /dev/null "https://127.0.0.1:$UI_PORT/small.txt")
[ -n "$ADD_HEADERS" ] || { echo "could not read ui-server's answer headers" >&2; exit 1; }
cat >"$WORK/nginx/nginx.conf" <<NGX
worker_processes 1;
worker_rlimit_nofile 20000;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log crit;
events { worker_connections 10000; }
http {
  include /etc/nginx/mime.types;
  charset utf-8;
  access_log off;
  server_tokens off;
  etag off;
  sendfile on;
  keepalive_timeout 120s;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NG_PORT ssl http2;
    ssl_certificate $WORK/tls.crt;
    ssl_certificate_key $WORK/tls.key;
    ssl_protocols TLSv1.3;
    http2_max_concurrent_streams 250;
    root $DOC;
    location / {
      try_files \$uri /index.html =404;
$ADD_HEADERS    }
  }
}
NGX
taskset -c 0 nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" >"$WORK/nginx.log" 2>&1 &
NG_PID=$!
PIDS+=("$NG_PID")
wait_port "$NG_PORT"


HZ=$(getconf CLK_TCK)
declare -A RATE CPU
run_one() {  # workload server port
  local name=$1 server=$2 port=$3 pid before after out done_ rate
  pid=$([ "$server" = ui ] && echo "$UI_PID" || echo "$NG_PID")
  before=$(cpu_ticks "$pid")
  if [ "$name" = h2-small ]; then
    out=$(taskset -c 1 h2load -D "$DURATION" -c "$CONNS" -m 10 "https://127.0.0.1:$port/small.txt")
  else
    # One request per client: every request pays a full TLS 1.3 handshake.
    out=$(taskset -c 1 h2load -n "$HANDSHAKES" -c "$HANDSHAKES" -m 1 --rate 100 --rate-period 50ms \
          "https://127.0.0.1:$port/small.txt")
  fi
  after=$(cpu_ticks "$pid")
  echo "$out" | grep -q ' 0 failed, 0 errored' || { echo "$server $name: failures:" >&2; echo "$out" >&2; exit 1; }
  echo "$out" | grep -q 'TLS Protocol: TLSv1.3' || { echo "$server $name: not TLS 1.3" >&2; exit 1; }
  done_=$(echo "$out" | awk '/^requests:/ {print $8}')
  rate=$(echo "$out" | awk '/^finished in/ {gsub(",", "", $4); print $4}')
  RATE[$name,$server]+="$rate "
  CPU[$name,$server]+="$(python3 -c "print(($after - $before) * 1e6 / $HZ / $done_)") "
}

# Same answer from both before measuring.
declare -A HEADER_SIZE
for s in "ui $UI_PORT" "nginx $NG_PORT"; do
  set -- $s
  got=$(curl -sk --http2 -o /dev/null -w '%{http_version} %{size_download} %{size_header}' "https://127.0.0.1:$2/small.txt")
  [ "${got% *}" = "2 $SMALL_SIZE" ] || { echo "$1: small.txt over h2 gave '$got'" >&2; exit 1; }
  HEADER_SIZE[$1]=${got##* }
done

WORKLOADS=(h2-small handshakes)
for round in $(seq "$ROUNDS"); do
  for w in "${WORKLOADS[@]}"; do
    run_one "$w" ui "$UI_PORT"
    run_one "$w" nginx "$NG_PORT"
  done
  echo "round $round done" >&2
done

echo
echo "HTTPS: $(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), servers pinned to CPU 0, h2load on CPU 1,"
echo "TLS 1.3 with an ECDSA P-256 certificate, $ROUNDS rounds alternating, medians. small.txt $SMALL_SIZE B."
echo "h2-small: ${DURATION}s, $CONNS connections x 10 streams. handshakes: $HANDSHAKES new connections, one request each."
echo "Answer header (decoded): ui-server ${HEADER_SIZE[ui]} B, nginx ${HEADER_SIZE[nginx]} B."
echo
echo "| Workload | ui-server /s | nginx /s | rate ratio | ui-server CPU µs each | nginx CPU µs each | CPU ratio |"
echo "|---|---|---|---|---|---|---|"
for w in "${WORKLOADS[@]}"; do
  ur=$(echo "${RATE[$w,ui]}" | median); nr=$(echo "${RATE[$w,nginx]}" | median)
  uc=$(echo "${CPU[$w,ui]}" | median); nc=$(echo "${CPU[$w,nginx]}" | median)
  python3 -c "print('| $w | %.0f | %.0f | %.2f | %.1f | %.1f | %.2f |' % ($ur, $nr, $ur / $nr, $uc, $nc, $uc / $nc))"
done
