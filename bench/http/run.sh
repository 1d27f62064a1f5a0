#!/usr/bin/env bash
# Quilo's HTTP server against nginx on the same files, measured with wrk:
#   1. requests/s for a 4 KiB file, a new connection per request ("Connection: close")
#   2. throughput of a 512 MiB file
# Both servers run on 127.0.0.1 high ports with their own temporary settings; each is stopped by
# its process id. Prints the figures and the Quilo/nginx ratios.
# Usage: bench/http/run.sh [seconds per run] [rounds]
# QUILO_BIN=<dir with quilo> uses that build; otherwise a Release build is made in build-bench-http/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-10}
rounds=${2:-3}
for tool in nginx wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/deps/http.txt)"; exit 1; }
done
if [[ -z "${QUILO_BIN:-}" ]]; then
  build=$top/build-bench-http
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILO_SANITIZE= >/dev/null
  cmake --build "$build" --target quilo >/dev/null
  QUILO_BIN=$build/bin
fi

work=$(mktemp -d /tmp/quilo-bench-http-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root"
chmod 755 "$work" "$root"  # nginx workers run as an unprivileged user
head -c 4096 /dev/urandom >"$root/file4k.bin"
head -c $((512 << 20)) /dev/urandom >"$root/file512m.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    if curl -s -o /dev/null "http://127.0.0.1:$1/file4k.bin"; then
      # Both files must come back whole before anything is measured.
      for f in file4k.bin:4096 file512m.bin:$((512 << 20)); do
        got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$1/${f%%:*}")
        [[ $got == "200 ${f##*:}" ]] || { echo "port $1 answered $got for ${f%%:*}"; exit 1; }
      done
      return 0
    fi
    sleep 0.1
  done
  echo "server on port $1 did not answer"; exit 1
}

# Quilo: HTTP only, no log file; the headless copy of each log line goes to /dev/null.
qport=$(free_port)
cat >"$work/Quilo.ini" <<INI
[QUILO]
QUILO_Services=128
QUILO_LogFile=
[HTTP]
HTTP_Port=$qport
HTTP_LocalIP=127.0.0.1
HTTP_RootDir=$root
INI
XDG_RUNTIME_DIR=$work "$QUILO_BIN/quilo" --headless -i "$work/Quilo.ini" -s "$root" >/dev/null 2>&1 &
pids+=($!)

# nginx: its own configuration, one worker per core, sendfile on. Quilo logs every request (a
# log line is part of its answer), so nginx keeps its access log as a default install does;
# NGINX_ACCESS_LOG=off measures it without.
if [[ ${NGINX_ACCESS_LOG:-on} == off ]]; then access_log="access_log off;"; else access_log="access_log $work/nginx/access.log;"; fi
# Quilo defers accept until a request has arrived; NGINX_DEFERRED=on gives nginx the same.
if [[ ${NGINX_DEFERRED:-off} == on ]]; then deferred=" deferred"; else deferred=""; fi
nport=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  $access_log
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$nport$deferred;
    root $root;
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

wait_port "$qport"
wait_port "$nport"

# Runs wrk and prints one number: requests/s (mode rps) or bytes/s (mode bytes).
measure() {
  local mode=$1 url=$2 threads=$3 conns=$4
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${seconds}s" -H "Connection: close" "$url")
  printf '%s\n%s\n' "$url" "$out" >>"${WRK_LOG:-/dev/null}"
  if grep -q "Non-2xx" <<<"$out"; then echo "error answers from $url:"; echo "$out"; exit 1; fi
  if [[ $mode == rps ]]; then
    awk '/^Requests\/sec:/ {print $2}' <<<"$out"
  else
    python3 - "$out" <<'PY'
import re, sys
m = re.search(r"Transfer/sec:\s+([\d.]+)([KMGT]?B)", sys.argv[1])
scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}[m.group(2)]
print(float(m.group(1)) * scale)
PY
  fi
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -a q_rps n_rps q_tp n_tp
for r in $(seq "$rounds"); do
  # Alternate the order so drift on the shared machine hits both alike.
  if (( r % 2 )); then order="q n"; else order="n q"; fi
  for who in $order; do
    if [[ $who == q ]]; then port=$qport; else port=$nport; fi
    rps=$(measure rps "http://127.0.0.1:$port/file4k.bin" 2 50)
    tp=$(measure bytes "http://127.0.0.1:$port/file512m.bin" 1 2)
    if [[ $who == q ]]; then q_rps+=("$rps"); q_tp+=("$tp"); else n_rps+=("$rps"); n_tp+=("$tp"); fi
    echo "round $r $([[ $who == q ]] && echo quilo || echo nginx): $rps req/s (4 KiB, new connection each), $(awk -v b="$tp" 'BEGIN{printf "%.0f", b/1048576}') MiB/s (512 MiB file)"
  done
done

qr=$(printf '%s\n' "${q_rps[@]}" | median); nr=$(printf '%s\n' "${n_rps[@]}" | median)
qt=$(printf '%s\n' "${q_tp[@]}" | median); nt=$(printf '%s\n' "${n_tp[@]}" | median)
# Ratios taken within each round (the two servers ran back to back), then their median: the
# shared machine's load drifts between rounds more than between neighbours.
rr=$(for i in "${!q_rps[@]}"; do awk -v a="${q_rps[$i]}" -v b="${n_rps[$i]}" 'BEGIN{print a/b}'; done | median)
tr=$(for i in "${!q_tp[@]}"; do awk -v a="${q_tp[$i]}" -v b="${n_tp[$i]}" 'BEGIN{print a/b}'; done | median)
echo
echo "median of $rounds rounds, ${seconds}s each, $(nproc) cores, nginx access log ${NGINX_ACCESS_LOG:-on}, deferred accept ${NGINX_DEFERRED:-off}"
printf "4 KiB file, Connection: close   quilo %10.0f req/s   nginx %10.0f req/s   ratio %.2f (target >= 0.80)\n" "$qr" "$nr" "$rr"
printf "512 MiB file throughput         quilo %10.0f MiB/s   nginx %10.0f MiB/s   ratio %.2f (target >= 0.95)\n" "$(awk -v a="$qt" 'BEGIN{print a/1048576}')" "$(awk -v a="$nt" 'BEGIN{print a/1048576}')" "$tr"
