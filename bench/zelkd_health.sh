#!/usr/bin/env bash
# GET /health with keep-alive at 1, 10 and 100 connections: the daemon
# against Debian's nginx-light serving the same bytes, in the same run, on
# loopback, with wrk as the load generator. Prints requests per second and
# the ratio daemon / nginx for each level.
#
# usage: bench/zelkd_health.sh [ZELKD] [SECONDS] [RUNS]
#   ZELKD    the built daemon (default: newest build*/zelkd)
#   SECONDS  length of one wrk run (default 5)
#   RUNS     alternating runs of each server per level (default 3); the median counts
#
# Installs nginx-light and wrk when they are missing (benchmark only; run as root).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
daemon=${1:-}
if [[ -z $daemon ]]; then
  daemon=$(ls -1t "$here"/build*/zelkd 2>/dev/null | head -n1 || true)
fi
secs=${2:-5}
runs=${3:-3}
[[ -x $daemon ]] || { echo "zelkd_health: build the zelkd target first" >&2; exit 2; }

if ! command -v wrk >/dev/null || [[ ! -x /usr/sbin/nginx ]]; then
  [[ $(id -u) -eq 0 ]] || { echo "zelkd_health: nginx-light and wrk are missing; run as root" >&2; exit 2; }
  # The package would start its own service on port 80; this run needs none
  # of it, so services stay down while it installs.
  made_policy=
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends nginx-light wrk >/dev/null
  [[ -n $made_policy ]] && rm -f /usr/sbin/policy-rc.d
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zelkd_health.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
    shuf -i 20000-60000 -n 1
}

zport=$(free_port)
"$daemon" run --listen "127.0.0.1:$zport" 2>"$work/zelkd.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$zport/health" && break
  sleep 0.05
done
# The exact bytes the daemon answers, served by nginx from memory.
body=$(curl -s "http://127.0.0.1:$zport/health")
[[ -n $body ]] || { echo "zelkd_health: the daemon does not answer" >&2; exit 1; }
# The uptime grows during the run; nginx serves the text with the same length.
body_json=${body%$'\n'}

nport=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location = /health {
      default_type application/json;
      add_header Cache-Control no-store;
      return 200 '$body_json\n';
    }
  }
}
EOF
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work/nginx" &
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/health" && break
  sleep 0.05
done
nbody=$(curl -s "http://127.0.0.1:$nport/health")
if [[ ${#nbody} -ne ${#body} ]]; then
  echo "zelkd_health: nginx answers ${#nbody} bytes, the daemon ${#body}" >&2
  exit 1
fi

rps() {  # url connections
  local threads=$(($2 < 2 ? 1 : 2))
  wrk -t"$threads" -c"$2" -d"${secs}s" "$1" | awk '/^Requests\/sec:/ {printf "%.0f", $2}'
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : int((a[NR/2]+a[NR/2+1])/2)}'; }

echo "GET /health, keep-alive, ${secs}s per run, median of ${runs} alternating runs"
printf '%-12s %14s %14s %8s\n' connections zelkd_rps nginx_rps ratio
for conns in 1 10 100; do
  z=() n=()
  for ((i = 0; i < runs; i++)); do
    if ((i % 2 == 0)); then
      z+=("$(rps "http://127.0.0.1:$zport/health" "$conns")")
      n+=("$(rps "http://127.0.0.1:$nport/health" "$conns")")
    else
      n+=("$(rps "http://127.0.0.1:$nport/health" "$conns")")
      z+=("$(rps "http://127.0.0.1:$zport/health" "$conns")")
    fi
  done
  zm=$(printf '%s\n' "${z[@]}" | median)
  nm=$(printf '%s\n' "${n[@]}" | median)
  ratio=$(awk -v a="$zm" -v b="$nm" 'BEGIN {printf "%.2f", a / b}')
  printf '%-12s %14s %14s %8s\n' "$conns" "$zm" "$nm" "$ratio"
done
