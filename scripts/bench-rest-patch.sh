#!/usr/bin/env bash
# Benchmarks REST item changes (not run by CI): PATCH of a note's text, each
# answered once stored, with 1 client and with 16 clients in parallel (one
# note and one keep-alive connection each), file mode, the REST API behind
# the reverse proxy on one public port in the clear; prints the answers per
# second and the latency p50/p99/max per run, with the core count and load.
#   scripts/bench-rest-patch.sh [seconds per run, default 10]
# Variables: ZORV_BUILD_DIR (default ./build; the program is
# $ZORV_BUILD_DIR/bin/zorv-tessary-server), KEEP_LOGS=1.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORV_BUILD_DIR:-$top/build}
seconds=${1:-10}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "the seconds per run must be a positive number" >&2; exit 2; }
program=$build/bin/zorv-tessary-server
[ -x "$program" ] || { echo "no server program at $program" >&2; exit 1; }
echo "cores: $(nproc); load: $(cut -d' ' -f1-3 /proc/loadavg); program: $program"
exec python3 - "$program" "$seconds" <<'EOF'
import http.client, json, os, shutil, signal, socket, subprocess, sys, tempfile, threading, time

program, seconds = sys.argv[1], int(sys.argv[2])
work = tempfile.mkdtemp(prefix="bench-rest-patch.")
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
config = os.path.join(work, "server.ini")
with open(config, "w") as ini:
    ini.write(f"""[system]
root={work}/root
asset-directory={work}/assets
mipmap-cache-directory={work}/mipmaps
log-path={work}/logs
address=127.0.0.1
port={port}
ssl-enabled=false
http-redirect-enabled=false
external-url=http://127.0.0.1:{port}
[rest-api]
enabled=true
[reverse-proxy]
enabled=true
[sql]
enabled=false
[json-storage]
enabled=true
root-dir={work}/json-storage
""")
env = dict(os.environ, VOR_DISABLE_CRASH_REPORTER="1", ZORV_PROGRAM_DATA_DIR=f"{work}/program-data")
env.pop("ZORV_TESSARY_SERVER_CONFIG", None)
out = open(os.path.join(work, "out.txt"), "w")
server = subprocess.Popen([program, "--server-config", config], env=env, stdout=out, stderr=subprocess.STDOUT)

def call(connection, method, path, token=None, body=None):
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Private-Token"] = token
    connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    answer = connection.getresponse()
    return answer.status, answer.read()

try:
    deadline = time.time() + 120
    while True:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            if call(c, "GET", "/api/v1/server-info")[0] == 200:
                break
        except OSError:
            pass
        if time.time() > deadline or server.poll() is not None:
            sys.exit("the server did not serve")
        time.sleep(0.2)
    password = "Bench-Pass-12345"
    subprocess.run([program, "--server-config", config, "--create-admin", "bench@example.org", password], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    status, body = call(c, "POST", "/api/v1/users/login", body={"email": "bench@example.org", "password": password})
    token = json.loads(body)["token"]
    status, body = call(c, "POST", "/api/v1/canvases", token, {"name": "Bench"})
    canvas = json.loads(body)["id"]
    notes = []
    for i in range(16):
        status, body = call(c, "POST", f"/api/v1/canvases/{canvas}/notes", token, {"text": "start"})
        notes.append(json.loads(body)["id"])

    def run(clients):
        latencies, failures, stop = [], [0], time.time() + seconds
        lock = threading.Lock()
        def client(note):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            mine, sequence = [], 0
            while time.time() < stop:
                sequence += 1
                started = time.perf_counter()
                status, _ = call(connection, "PATCH", f"/api/v1/canvases/{canvas}/notes/{note}", token,
                                 {"text": f"text {sequence}"})
                if status != 200:
                    with lock:
                        failures[0] += 1
                    continue
                mine.append(time.perf_counter() - started)
            with lock:
                latencies.extend(mine)
        threads = [threading.Thread(target=client, args=(notes[i],)) for i in range(clients)]
        begun = time.time()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        spent = time.time() - begun
        latencies.sort()
        pick = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))] * 1000
        print(f"PATCH, {clients:2d} client(s): {len(latencies) / spent:8.1f} answers/s; latency p50 {pick(0.5):.2f} ms, "
              f"p99 {pick(0.99):.2f} ms, max {latencies[-1] * 1000:.2f} ms; {failures[0]} not 200")
    run(1)
    run(16)
finally:
    server.send_signal(signal.SIGTERM)
    try:
        server.wait(60)
    except subprocess.TimeoutExpired:
        server.kill()
    if os.environ.get("KEEP_LOGS") == "1":
        print("logs kept in", work)
    else:
        shutil.rmtree(work, ignore_errors=True)
EOF
