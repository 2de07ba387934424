#!/usr/bin/env bash
# Compares the inbound TLS gateway with haproxy, nginx (stream module) and stunnel on this machine,
# one system after the other in one run, through the same certificate (RSA 2048), TLS 1.3 with
# TLS_AES_128_GCM_SHA256 and the same local sink and echo services, with the same load client.
# Then the outbound leg: a local plain-TCP client, the system's listener, and TLS from there into
# the mesh gateway (verifying its certificate and name), for the outbound listeners, stunnel
# (client = yes) and haproxy (ssl ... verify required) side by side.
#
#   bench/tunnel/run.sh [SECONDS [ROUNDS]]   (default 2 s per measurement, 3 rounds: about 3 minutes)
#
# All four systems run at once on the first half of the processors the script may run on (taskset
# -c 2-7 run.sh keeps it to CPUs 2 to 7), each with as many threads or worker processes as that half
# has; the load client and the services run on the second half. Every system moves data through
# buffers of 64 KiB as the mesh does (haproxy tune.bufsize, nginx proxy_buffer_size), except
# stunnel, whose buffer size is fixed when it is built.
# With the connection rate come each system's processor time per connection (its whole process
# tree) and how busy the load client's processors were: near 100%, the rate is the load client's
# limit, and the processor time is the fairer figure.
# The load client measures one system at a time, the systems taking turns round after round, and
# reports the median of the rounds, so that other load on the machine falls on all of them alike.
# Everything listens on 127.0.0.1. The peers are installed with apt-get when missing;
# TUNNEL_BUILD names a build folder that already holds tunnel_gateway and tunnel_load;
# TUNNEL_FIGURES picks some of idle,bulk1,bulk32,conn,resume,latency; TUNNEL_LEGS picks inbound,outbound.
set -euo pipefail
seconds=${1:-2}
rounds=${2:-3}
source "$(dirname "$0")/common.sh"
threads=$half

need=()
command -v haproxy >/dev/null || need+=(haproxy)
command -v nginx >/dev/null || need+=(nginx)
[ -f /usr/lib/nginx/modules/ngx_stream_module.so ] || need+=(libnginx-mod-stream)
command -v stunnel4 >/dev/null || command -v stunnel >/dev/null || need+=(stunnel4)
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing ${need[*]}"
  sudo=$([ "$(id -u)" = 0 ] || echo sudo)
  $sudo apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi
stunnel_bin=$(command -v stunnel4 || command -v stunnel)

cat "$work/cert.pem" "$work/key.pem" > "$work/combined.pem"
# Every system sends TLS session tickets as it does by default (the mesh gateway one per handshake,
# the peers OpenSSL's two): the "conn" row makes a fresh handshake every time, the "resume" row
# offers each load thread's last session. In the outbound leg, each system reuses its sessions to
# the gateway as it does by default (the mesh's listeners and haproxy keep the last session per
# server, stunnel its session cache). The configuration
# keeps TLS 1.3 to TLS_AES_128_GCM_SHA256 in every process that loads it, the mesh gateway among
# them, so that the outbound leg's clients (whose own default puts AES-256 first) negotiate the
# suite of the inbound leg too.
cat > "$work/openssl.cnf" <<CFG
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = DEFAULT:@SECLEVEL=2
Ciphersuites = TLS_AES_128_GCM_SHA256
CFG
export OPENSSL_CONF=$work/openssl.cnf

sink=$(free_port)
echo_port=$(free_port)
OPENSSL_CONF= taskset -c "$client_cpus" "$load_bin" serve "$sink" "$echo_port" 2 &
pids+=($!)
wait_port "$sink"
wait_port "$echo_port"

results=$work/results
systems=()

port=$(free_port)
MESH_LOG="$work/mesh.log" LD_PRELOAD=$mesh_preload taskset -c "$server_cpus" "$gateway_bin" "$port" "$threads" "$work/cert.pem" "$work/key.pem" \
  "sink=$sink" "echo=$echo_port" >/dev/null 2>&1 &
pids+=($!); systems+=("mesh:$port:$!")
gateway_port=$port

port=$(free_port)
cat > "$work/haproxy.cfg" <<CFG
global
  nbthread $threads
  maxconn 5000
  tune.bufsize 65536
  ssl-default-bind-options ssl-min-ver TLSv1.3
  ssl-default-bind-ciphersuites TLS_AES_128_GCM_SHA256
defaults
  mode tcp
  timeout connect 10s
  timeout client 1h
  timeout server 1h
frontend gateway
  bind 127.0.0.1:$port ssl crt $work/combined.pem
  use_backend %[ssl_fc_sni,field(-5,.)]
backend sink
  server sink 127.0.0.1:$sink
backend echo
  server echo 127.0.0.1:$echo_port
CFG
taskset -c "$server_cpus" haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>&1 &
pids+=($!); systems+=("haproxy:$port:$!")

port=$(free_port)
mkdir -p "$work/nginx/logs"
cat > "$work/nginx.conf" <<CFG
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes $threads;
worker_rlimit_nofile 20000;
daemon off;
pid $work/nginx.pid;
error_log stderr error;
events { worker_connections 10000; }
stream {
  map \$ssl_server_name \$target {
    ~^([^.]*\.)*sink\.[^.]*\.[^.]*\.[^.]*\.[^.]*\$ 127.0.0.1:$sink;
    ~^([^.]*\.)*echo\.[^.]*\.[^.]*\.[^.]*\.[^.]*\$ 127.0.0.1:$echo_port;
  }
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    proxy_buffer_size 64k;
    proxy_pass \$target;
    proxy_half_close on;
  }
}
CFG
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx.conf" -e stderr >/dev/null 2>&1 &
pids+=($!); systems+=("nginx:$port:$!")

port=$(free_port)
cat > "$work/stunnel.conf" <<CFG
foreground = yes
pid =
debug = 3
cert = $work/cert.pem
key = $work/key.pem
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
[gateway]
accept = 127.0.0.1:$port
connect = 127.0.0.1:$echo_port
[sink]
sni = gateway:sink.node.inst.mesh.test
connect = 127.0.0.1:$sink
[echo]
sni = gateway:echo.node.inst.mesh.test
connect = 127.0.0.1:$echo_port
CFG
taskset -c "$server_cpus" "$stunnel_bin" "$work/stunnel.conf" >/dev/null 2>&1 &
pids+=($!); systems+=("stunnel:$port:$!")

for system in "${systems[@]}"; do
  port=${system#*:}
  wait_port "${port%%:*}"
done
# The table of one comparison: report RESULTS PEER...
report() {
python3 - "$@" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    _, system, figure, value = line.split()
    rows.setdefault(figure, {})[system] = float(value)
figures = [
    ("bulk1_mib_s", "bulk, 1 connection (MiB/s)", True),
    ("bulk32_mib_s", "bulk, 32 connections (MiB/s)", True),
    ("conn_per_s", "new TLS connections/s, 1 KiB echo", True),
    ("conn_cpu_ms", "  system processor ms per connection", False),
    ("conn_client_cpu_ms", "  load client processor ms per conn.", False),
    ("conn_client_busy_pct", "  load client's processors busy (%)", None),
    ("resume_per_s", "resumed TLS connections/s, 1 KiB echo", True),
    ("resume_cpu_ms", "  system processor ms per connection", False),
    ("resume_client_cpu_ms", "  load client processor ms per conn.", False),
    ("resume_client_busy_pct", "  load client's processors busy (%)", None),
    ("latency_p50_us", "64-byte echo p50 (us)", False),
    ("latency_p99_us", "64-byte echo p99 (us)", False),
    ("idle_pss_mib", "memory, 1000 idle tunnels (PSS MiB)", False),
    ("idle_kib_per_tunnel", "memory per idle tunnel (KiB)", False),
]
peers = sys.argv[2:]
print(("%-38s" + " %10s" * (len(peers) + 1) + "   %s") % ("figure", "mesh", *peers, "mesh advantage over " + "/".join(peers)))
for key, title, higher in figures:
    values = rows.get(key, {})
    mesh = values.get("mesh")
    digits = 3 if key.endswith("cpu_ms") else 1
    cells = ["%10.*f" % (digits, values[s]) if s in values else "%10s" % "-" for s in ["mesh"] + peers]
    ratios = []
    for peer in peers:
        if higher is not None and mesh and values.get(peer):
            ratios.append("%.2fx" % ((mesh / values[peer]) if higher else (values[peer] / mesh)))
        else:
            ratios.append("-")
    print("%-38s %s   %s" % (title, " ".join(cells), " / ".join(ratios)))
opened = rows.get("idle_tunnels_open", {})
if any(v != 1000 for v in opened.values()):
    print("idle tunnels opened:", {k: int(v) for k, v in opened.items()})
failures = rows.get("conn_failures", {})
if any(failures.values()):
    print("failed connections during the connection test:", {k: int(v) for k, v in failures.items()})
PY
}

leg() { [ -z "${TUNNEL_LEGS:-}" ] || [[ ",$TUNNEL_LEGS," == *",$1,"* ]]; }

if leg inbound; then
echo "mesh gateway: $threads event loops; haproxy: $threads threads; nginx: $threads worker processes;" \
  "stunnel: a thread per connection"
OPENSSL_CONF= taskset -c "$client_cpus" "$load_bin" compare "$seconds" "$rounds" "${TUNNEL_FIGURES:--}" "${systems[@]}" | tee "$results" |
  sed 's/^RESULT /  /'

echo
echo "Systems on CPUs $server_cpus, load client and services on CPUs $client_cpus;" \
  "$seconds s per measurement, median of $rounds rounds."
report "$results" haproxy nginx stunnel
fi

# ---- The outbound leg, into the mesh gateway above.
if leg outbound; then
out_systems=()
# Started on its half like the others, so that every thread of it stays there.
MESH_LOG="$work/outbound.log" LD_PRELOAD=$mesh_preload taskset -c "$server_cpus" "$outbound_bin" "$gateway_port" "$threads" "$work/cert.pem" >"$work/outbound.out" \
  2>"$work/outbound.err" &
out_pid=$!
pids+=($out_pid)
for _ in $(seq 1 100); do grep -q '^sink=' "$work/outbound.out" && break; sleep 0.1; done
read -r mesh_sink mesh_echo < <(grep -m1 '^sink=' "$work/outbound.out") || { cat "$work/outbound.err" >&2; exit 1; }
out_systems+=("mesh:${mesh_sink#sink=},${mesh_echo#echo=}:$out_pid")

sink_port=$(free_port); echo_out=$(free_port)
cat > "$work/stunnel-out.conf" <<CFG
foreground = yes
pid =
debug = 3
client = yes
CAfile = $work/cert.pem
verifyChain = yes
[sink]
accept = 127.0.0.1:$sink_port
connect = 127.0.0.1:$gateway_port
sni = sink.node.inst.mesh.test
checkHost = sink.node.inst.mesh.test
[echo]
accept = 127.0.0.1:$echo_out
connect = 127.0.0.1:$gateway_port
sni = echo.node.inst.mesh.test
checkHost = echo.node.inst.mesh.test
CFG
taskset -c "$server_cpus" "$stunnel_bin" "$work/stunnel-out.conf" >/dev/null 2>&1 &
pids+=($!); out_systems+=("stunnel:$sink_port,$echo_out:$!")

sink_port=$(free_port); echo_out=$(free_port)
cat > "$work/haproxy-out.cfg" <<CFG
global
  nbthread $threads
  maxconn 5000
  tune.bufsize 65536
defaults
  mode tcp
  timeout connect 10s
  timeout client 1h
  timeout server 1h
frontend sink
  bind 127.0.0.1:$sink_port
  default_backend sink
frontend echo
  bind 127.0.0.1:$echo_out
  default_backend echo
backend sink
  server gateway 127.0.0.1:$gateway_port ssl sni str(sink.node.inst.mesh.test) verify required ca-file $work/cert.pem verifyhost sink.node.inst.mesh.test
backend echo
  server gateway 127.0.0.1:$gateway_port ssl sni str(echo.node.inst.mesh.test) verify required ca-file $work/cert.pem verifyhost echo.node.inst.mesh.test
CFG
taskset -c "$server_cpus" haproxy -db -f "$work/haproxy-out.cfg" >/dev/null 2>&1 &
pids+=($!); out_systems+=("haproxy:$sink_port,$echo_out:$!")

for system in "${out_systems[@]}"; do
  ports=${system#*:}; ports=${ports%%:*}
  wait_port "${ports%%,*}"; wait_port "${ports##*,}"
done
echo
echo "Outbound leg (local client -> listener -> TLS into the mesh gateway): outbound listeners:" \
  "$threads event loops; haproxy: $threads threads; stunnel: a thread per connection"
OPENSSL_CONF= taskset -c "$client_cpus" "$load_bin" compare "$seconds" "$rounds" "${TUNNEL_FIGURES:--}" "${out_systems[@]}" |
  tee "$results.out" | sed 's/^RESULT /  /'
echo
echo "Systems on CPUs $server_cpus (the mesh gateway with them), load client and services on CPUs $client_cpus;" \
  "$seconds s per measurement, median of $rounds rounds."
report "$results.out" haproxy stunnel
fi
