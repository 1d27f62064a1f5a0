#!/usr/bin/env bash
# Quilo's NFS server beside nfs-ganesha (VFS, NFSv3 over TCP, with rpcbind) on the same files,
# measured with libnfs-utils:
#   1. reading a 512 MiB file with nfs-cp
#   2. listing a directory of 2,000 files with nfs-ls
# Each server runs in a network namespace of its own (so each has port 111 to itself: Quilo its
# own portmapper, ganesha a private rpcbind with a private /run), with its own temporary
# settings, and is stopped by its process id. Prints the figures and the Quilo/ganesha ratios.
# Usage: bench/nfs/run.sh [rounds]   (as root: namespaces and mounts)
# QUILO_BIN=<dir with quilo> uses that build; otherwise a build without sanitizers is made in
# build-bench-nfs/.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${1:-3}
for tool in ganesha.nfsd rpcbind nfs-cp nfs-ls ip unshare python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see scripts/deps/nfs.txt)"; exit 1; }
done
if [[ -z "${QUILO_BIN:-}" ]]; then
  build=$top/build-bench-nfs
  cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILO_SANITIZE= \
    -DQUILO_ONLY=nfs >/dev/null
  cmake --build "$build" --target quilo >/dev/null
  QUILO_BIN=$build/bin
fi

work=$(mktemp -d /tmp/quilo-bench-nfs-XXXXXX)
tag=$(basename "$work" | tr -dc 'a-zA-Z0-9' | tail -c 8)
nsq=qbq-$tag
nsg=qbg-$tag
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for ns in "$nsq" "$nsg"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
for ns in "$nsq" "$nsg"; do
  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
done

root=$work/root
mkdir -p "$root/many"
chmod 755 "$work" "$root"
head -c $((512 << 20)) /dev/urandom >"$root/file512m.bin"
for i in $(seq -w 0 1999); do echo "$i" >"$root/many/file$i.txt"; done
sink=/dev/shm/quilo-bench-nfs-$tag.bin

# Quilo: NFS only, read-only export "/export" on TCP.
cat >"$work/Quilo.ini" <<INI
[QUILO]
QUILO_Services=1024
QUILO_LogFile=
[NFS]
NFS_RootDir=$root
NFS_ExportName=/export
NFS_SecurityLevel=1
NFS_Transport=1
NFS_Version=3
NFS_MountdPort=20048
NFS_NFSdPort=2049
INI
mkdir -p "$work/qrun"
ip netns exec "$nsq" env XDG_RUNTIME_DIR="$work/qrun" QUILO_CONSOLE_PORT=0 \
  "$QUILO_BIN/quilo" --headless -i "$work/Quilo.ini" -s "$root" >/dev/null 2>&1 &
pids+=($!)

# ganesha: the same directory as "/export", NFSv3 over TCP only, with rpcbind beside it.
cat >"$work/ganesha.conf" <<CONF
NFS_CORE_PARAM {
  Protocols = 3;
  NFS_Port = 2049;
  MNT_Port = 20048;
  Enable_NLM = false;
  Enable_RQUOTA = false;
}
NFSV4 { Graceless = true; }
EXPORT {
  Export_Id = 1;
  Path = $root;
  Pseudo = /export;
  Access_Type = RO;
  Squash = No_Root_Squash;
  Protocols = 3;
  Transports = TCP;
  SecType = sys;
  FSAL { Name = VFS; }
}
LOG { Default_Log_Level = WARN; }
CONF
ip netns exec "$nsg" unshare -m sh -c "
  mount -t tmpfs tmpfs /run && mkdir -p /run/ganesha &&
  rpcbind -f & sleep 0.5;
  exec ganesha.nfsd -F -f '$work/ganesha.conf' -L '$work/ganesha.log' -p /run/ganesha/ganesha.pid
" >/dev/null 2>&1 &
pids+=($!)

# Version 3 mounts ganesha's export by its path (the pseudo path is for version 4).
declare -A export_path=([quilo]=/export [ganesha]=$root)
declare -A netns=([quilo]=$nsq [ganesha]=$nsg)
wait_served() {  # namespace export
  for _ in $(seq 300); do
    if ip netns exec "$1" nfs-ls "nfs://127.0.0.1$2" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "no NFS server answered in $1"; [[ -f $work/ganesha.log ]] && tail -5 "$work/ganesha.log"; exit 1
}
wait_served "$nsq" "${export_path[quilo]}"
wait_served "$nsg" "${export_path[ganesha]}"

now() { date +%s.%N; }
# Seconds of one read of the 512 MiB file (checked whole), and of one listing (2,000 names).
read_once() {
  rm -f "$sink"
  local t0 t1
  t0=$(now)
  ip netns exec "$1" nfs-cp "nfs://127.0.0.1$2/file512m.bin" "$sink" >/dev/null
  t1=$(now)
  cmp -s "$sink" "$root/file512m.bin" || { echo "$1: the copy differs"; exit 1; }
  rm -f "$sink"
  python3 -c "print($t1 - $t0)"
}
list_once() {
  local t0 t1 n
  t0=$(now)
  n=$(ip netns exec "$1" nfs-ls "nfs://127.0.0.1$2/many" | grep -c 'file[0-9]*\.txt')
  t1=$(now)
  [[ $n == 2000 ]] || { echo "$1: listed $n names"; exit 1; }
  python3 -c "print($t1 - $t0)"
}
best() { sort -g | head -1; }

declare -A fig
for who in quilo ganesha; do
  fig[$who.read]=$(for _ in $(seq "$rounds"); do read_once "${netns[$who]}" "${export_path[$who]}"; done | best)
done
# The listings alternate between the servers, so that a change in the machine's load falls on
# both; every time is kept for the best and the median.
lists=$work/lists
for _ in $(seq $((rounds * 3))); do
  for who in quilo ganesha; do
    echo "$who $(list_once "${netns[$who]}" "${export_path[$who]}")" >>"$lists"
  done
done

python3 - "${fig[quilo.read]}" "${fig[ganesha.read]}" "$lists" <<'PY'
import statistics, sys
qr, gr = map(float, sys.argv[1:3])
runs = {"quilo": [], "ganesha": []}
for line in open(sys.argv[3]):
    who, t = line.split()
    runs[who].append(float(t))
mib = 512
print("read 512 MiB (nfs-cp, best of runs): quilo %.2f s (%.0f MiB/s), ganesha %.2f s (%.0f MiB/s), ratio %.2f"
      % (qr, mib / qr, gr, mib / gr, gr / qr))
for name, f in (("best", min), ("median", statistics.median)):
    ql, gl = f(runs["quilo"]) * 1000, f(runs["ganesha"]) * 1000
    print("list 2,000 files (nfs-ls, %s of %d alternated runs): quilo %.1f ms, ganesha %.1f ms, time ratio %.2f"
          % (name, len(runs["quilo"]), ql, gl, ql / gl))
PY
