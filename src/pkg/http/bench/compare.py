#!/usr/bin/python3
"""CPU time per request of the platform's static file server against nginx.

Builds a small application directory and an nginx configuration that serves it
the same way (files as they are, every other path the index page), runs wrk
against each server in turn on 127.0.0.1 and prints the server's CPU time
(user + system, from /proc) divided by the requests it answered.

  compare.py <path to http_file_server> [path ...]

Needs nginx and wrk. Each measurement is bounded (1 s warm-up, 5 s run);
figures on a shared machine vary by 10-20 % between runs: compare runs made
back to back.
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

TICK = os.sysconf('SC_CLK_TCK')
NGINX_PORT, OURS_PORT = 18081, 18082


def cpu(pids):
    total = 0
    for p in pids:
        try:
            f = open(f'/proc/{p}/stat').read().rsplit(')', 1)[1].split()
            total += int(f[11]) + int(f[12])
        except FileNotFoundError:
            pass
    return total / TICK


def family(pid):
    out = [pid]
    for d in os.listdir('/proc'):
        if d.isdigit():
            try:
                f = open(f'/proc/{d}/stat').read().rsplit(')', 1)[1].split()
                if int(f[1]) == pid:
                    out.append(int(d))
            except (FileNotFoundError, ProcessLookupError):
                pass
    return out


def measure(name, cmd, port, paths, conns=10, seconds=5):
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        pids = family(p.pid)
        for path in paths:
            url = f'http://127.0.0.1:{port}{path}'
            subprocess.run(['wrk', '-t1', f'-c{conns}', '-d1s', url], capture_output=True, timeout=30)
            c0 = cpu(pids)
            out = subprocess.run(['wrk', '-t1', f'-c{conns}', f'-d{seconds}s', url], capture_output=True,
                                 text=True, timeout=60).stdout
            c1 = cpu(pids)
            n = int(re.search(r'(\d+) requests in', out).group(1))
            if 'Non-2xx' in out:
                print(f'{name}: {path}: error answers, figures meaningless', flush=True)
            print(f'{name:6s} {path:20s} requests={n:7d} cpu/request={(c1 - c0) / n * 1e6:6.1f}us', flush=True)
    finally:
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=10)


def main():
    server = sys.argv[1]
    paths = sys.argv[2:] or ['/assets/app.js', '/', '/settings/users']
    with tempfile.TemporaryDirectory() as tmp:
        os.chmod(tmp, 0o755)  # nginx's workers run unprivileged
        www = os.path.join(tmp, 'www')
        os.makedirs(os.path.join(www, 'assets'))
        with open(os.path.join(www, 'index.html'), 'w') as f:
            f.write('<!doctype html><html><head><title>App</title></head><body>' + 'x' * 1200 + '</body></html>\n')
        with open(os.path.join(www, 'assets', 'app.js'), 'w') as f:
            f.write('console.log(1);' * 300)
        conf = os.path.join(tmp, 'nginx.conf')
        with open(conf, 'w') as f:
            f.write(f'''worker_processes 2;
daemon off;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  include /etc/nginx/mime.types;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{NGINX_PORT};
    root {www};
    location / {{
      add_header Cache-Control "public, max-age=604800";
      try_files $uri /index.html;
    }}
  }}
}}
''')
        measure('nginx', ['nginx', '-c', conf], NGINX_PORT, paths)
        measure('ours', [server, str(OURS_PORT), www, '2'], OURS_PORT, paths)


if __name__ == '__main__':
    main()
