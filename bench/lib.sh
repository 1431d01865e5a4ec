# Shared by the bench/run-*.sh scripts: checks, a work folder cleaned up on
# exit, ports, the unprivileged user, and /proc sampling. Source it after
# setting ROOT and BIN.

# bench_need TOOL... : every tool on PATH, the ui-server binary, two CPUs.
bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool: run WITH_BENCH=1 scripts/install-deps" >&2; exit 1; }
  done
  [ -x "$BIN" ] || { echo "no ui-server binary at $BIN (set UI_SERVER_BIN)" >&2; exit 1; }
  [ "$(nproc)" -ge 2 ] || { echo "needs two CPUs (servers on one, load on the other)" >&2; exit 1; }
}

# bench_workdir NAME : sets WORK to a fresh folder; on exit the processes in
# PIDS are stopped and WORK removed.
bench_workdir() {
  WORK=$(mktemp -d "/tmp/ui-bench-$1.XXXXXX")
  chmod 755 "$WORK"
  PIDS=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

free_port() {
  python3 -c 'import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), timeout=0.2)" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "port $1 did not open" >&2; exit 1
}

# bench_as_user : ui-server runs the serving road as nobody when started as
# root (one process does all the work); sets AS_USER to the command prefix
# and makes WORK/base, its writable base directory.
bench_as_user() {
  AS_USER=()
  if [ "$(id -u)" = 0 ]; then
    chown -R nobody:nogroup "$WORK"
    AS_USER=(setpriv --reuid nobody --regid nogroup --clear-groups)
  fi
  mkdir -p "$WORK/base" && chmod 777 "$WORK/base"
}

# utime + stime, in clock ticks, of a process and its children (nginx's
# worker): fields 14 and 15, counted after the command name, which may hold
# spaces.
cpu_ticks() {
  local total=0 p rest
  for p in $1 $(pgrep -P "$1" || true); do
    rest=$(sed 's/^.*) //' "/proc/$p/stat")
    set -- $rest
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}
rss_kb() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
