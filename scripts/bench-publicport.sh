#!/usr/bin/env bash
# Attacks on the public port by one hostile peer, against the reverse proxy
# of a build (not run by CI): the proxy runs through its C export in a host
# process of its own, so that its descriptors and memory are its own; a
# stand-in engine, a backend that never answers and one that answers are
# Python listeners on 127.0.0.1. Each attack prints what it cost the proxy
# and how a bystander fared:
# - silent: 5,000 silent connections from 127.0.0.1, then 20 native clients
#   from 127.0.0.2 (served within 1 s each?), the proxy's descriptors;
# - hello: 2,000 TLS ClientHellos from 40 addresses that never go on, the
#   proxy's resident memory per half handshake, a bystander's handshake;
# - idle: 1,000 TLS connections idle after one HTTP/1.1 request each, the
#   proxy's resident memory per connection; idle_h2: the same with HTTP/2
#   ("h2") inside TLS;
# - reset: 8 HTTP/2 connections x 3 rounds of 400 HEADERS+RST_STREAM, the
#   backend requests they caused, whether each was sent GOAWAY, and the p99
#   of a poller on another route;
# - handshakes: full TLS handshakes per second (4 openssl s_time clients,
#   no session reuse, X25519 as the client's key share) with an ECDSA P-256
#   and an RSA 2048 certificate.
# The hello, idle and handshake figures are given beside nginx (its
# workers' resident memory, 4 workers) terminating TLS with the same
# certificate and key, where nginx is installed.
#   scripts/bench-publicport.sh [build folder, default build]
# ONLY=hello,idle (names of the attacks above) runs only those.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
lib=$(find "$build" -name 'libzorv-network-frontend.so*' -type f | head -1)
[ -n "$lib" ] || { echo "no libzorv-network-frontend in $build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ec-key.pem" \
  -out "$work/ec-cert.pem" -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
echo "build: $build ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
python3 -u - "$lib" "$work" <<'PY'
import os, resource, select, socket, ssl, struct, subprocess, sys, threading, time, http.client
lib, work = sys.argv[1], sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

class Listener:
    """Accepts and holds connections; `answer` answers each HTTP request 200."""
    def __init__(self, answer=False):
        self.sock = socket.socket(); self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0)); self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]; self.accepted = 0; self.first = []; self.held = []
        self.answer = answer; self.stop = False
        threading.Thread(target=self.loop, daemon=True).start()
    def loop(self):
        while not self.stop:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            if self.answer:
                threading.Thread(target=self.serve, args=(c,), daemon=True).start()
            else:
                self.held.append(c)
                threading.Thread(target=self.peek, args=(c,), daemon=True).start()
    def peek(self, c):
        try:
            c.settimeout(30); d = c.recv(8)
            if d: self.first.append(d)
        except OSError:
            pass
    def serve(self, c):
        buf = b""
        try:
            while True:
                d = c.recv(65536)
                if not d: return
                buf += d
                while b"\r\n\r\n" in buf:
                    _, buf = buf.split(b"\r\n\r\n", 1)
                    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nok")
        except OSError:
            pass

def host(settings):
    code = ("import ctypes,sys\nl=ctypes.CDLL(sys.argv[1])\nl.StartReverseProxy.argtypes=[ctypes.c_void_p,ctypes.c_char_p]\n"
            "sys.exit(l.StartReverseProxy(None,sys.argv[2].encode()))\n")
    p = subprocess.Popen([sys.executable, "-c", code, lib, settings])
    return p

def wait_listening(port):
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close(); return
        except OSError:
            time.sleep(0.025)
    raise SystemExit("proxy did not listen")

class Nginx:
    """nginx terminating TLS on a free loopback port with the given pair; /idle answers "ok"."""
    def __init__(self, cert, key, workers=4):
        self.dir = os.path.join(work, f"nginx-{free_port()}"); os.makedirs(self.dir + "/tmp")
        self.port = free_port()
        conf = f"""worker_processes {workers};
worker_rlimit_nofile 16384;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  client_body_temp_path {self.dir}/tmp; proxy_temp_path {self.dir}/tmp; fastcgi_temp_path {self.dir}/tmp;
  uwsgi_temp_path {self.dir}/tmp; scgi_temp_path {self.dir}/tmp;
  keepalive_timeout 600; keepalive_requests 100000;
  server {{
    listen 127.0.0.1:{self.port} ssl;
    ssl_certificate {cert}; ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3; ssl_session_tickets off; ssl_session_cache off;
    location / {{ return 200 "ok"; }}
  }}
}}
"""
        open(self.dir + "/nginx.conf", "w").write(conf)
        subprocess.run(["nginx", "-p", self.dir, "-c", self.dir + "/nginx.conf", "-e", self.dir + "/error.log"], check=True)
        wait_listening(self.port); time.sleep(0.3)
        self.master = int(open(self.dir + "/nginx.pid").read())
    def workers(self):
        out = subprocess.run(["pgrep", "-P", str(self.master)], capture_output=True, text=True).stdout.split()
        return [int(w) for w in out]
    def rss(self): return sum(rss(w) for w in self.workers())
    def stop(self):
        try: os.kill(self.master, 15)
        except OSError: pass
        for _ in range(200):
            try: os.kill(self.master, 0); time.sleep(0.02)
            except OSError: break

def have_nginx():
    return subprocess.run(["sh", "-c", "command -v nginx"], capture_output=True).returncode == 0

def fds(pid): return len(os.listdir(f"/proc/{pid}/fd"))
def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) * 1024
    return 0

def connect_from(src, port):
    s = socket.socket(); s.bind((src, 0)); s.connect(("127.0.0.1", port)); return s

def silent():
    engine = Listener(); port = free_port()
    p = host('{"Host": "127.0.0.1", "Port": %d, "TessaryServerPort": %d}' % (port, engine.port))
    wait_listening(port); time.sleep(0.3)
    base_fds, base_rss = fds(p.pid), rss(p.pid)
    flood, refused = [], 0
    for _ in range(5000):
        try:
            flood.append(connect_from("127.0.0.1", port))
        except OSError:
            # Reset before connect() returned: refused at once.
            refused += 1
    served, lat = 0, []
    for i in range(20):
        before = len(engine.first); s = connect_from("127.0.0.2", port); start = time.time()
        try:
            s.sendall(b"brisko-x")
        except OSError:
            pass
        while time.time() - start < 1.0 and len(engine.first) == before: time.sleep(0.002)
        if len(engine.first) > before: served += 1; lat.append(time.time() - start)
        s.close()
    print(f"silent: 5,000 silent from 127.0.0.1: {served}/20 new clients of 127.0.0.2 served within 1 s"
          f" (p50 {sorted(lat)[len(lat)//2]*1000:.1f} ms)" if lat else f"silent: {served}/20 served within 1 s")
    print(f"silent: proxy descriptors {base_fds} -> {fds(p.pid)}, resident {base_rss>>20} -> {rss(p.pid)>>20} MB"
          f" ({refused} connects reset before they returned)")
    for s in flood: s.close()
    p.terminate(); p.wait()

def hello_flood(port, measure):
    """2,000 ClientHellos from 40 addresses that never go on: (answered, sent, bytes per half handshake)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    inb, outb = ssl.MemoryBIO(), ssl.MemoryBIO(); o = ctx.wrap_bio(inb, outb)
    try: o.do_handshake()
    except ssl.SSLWantReadError: pass
    ch = outb.read()
    base = measure(); flood = []
    for a in range(40):
        for i in range(50):
            try:
                s = connect_from(f"127.0.3.{a+1}", port); s.sendall(ch); flood.append(s)
            except OSError:
                pass
    answered = 0
    for s in flood:
        poller = select.poll(); poller.register(s, select.POLLIN)
        if poller.poll(10000): answered += 1
    time.sleep(0.5)
    grown = measure() - base
    return answered, len(flood), grown / max(1, answered), flood, ctx

def hello():
    engine = Listener(); port = free_port()
    p = host('{"Host": "127.0.0.1", "Port": %d, "TessaryServerPort": %d, "SSLEnabled": true, "SslCertFile": "%s/cert.pem", '
             '"SslKeyFile": "%s/key.pem"}' % (port, engine.port, work, work))
    wait_listening(port); time.sleep(0.3)
    answered, sent, per, flood, ctx = hello_flood(port, lambda: rss(p.pid))
    start = time.time(); s = connect_from("127.0.0.2", port)
    t = ctx.wrap_socket(s); ok = True
    try: t.do_handshake()
    except OSError: ok = False
    took = time.time() - start
    print(f"hello: {answered}/{sent} ClientHellos answered, proxy resident +{per*answered/2**20:.1f} MB, "
          f"{per/1024:.1f} KB per half handshake; bystander handshake {'ok' if ok else 'FAILED'} in {took*1000:.1f} ms")
    t.close()
    for s in flood: s.close()
    p.terminate(); p.wait()
    if have_nginx():
        n = Nginx(f"{work}/cert.pem", f"{work}/key.pem")
        answered, sent, per, flood, _ = hello_flood(n.port, n.rss)
        print(f"hello: nginx (same RSA 2048 pair): {answered}/{sent} answered, {per/1024:.1f} KB per half handshake")
        for s in flood: s.close()
        n.stop()

def idle_connections(port, measure):
    """1,000 TLS connections idle after one HTTP/1.1 request each: (kept, bytes each)."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["http/1.1"])
    base = measure(); kept = []
    for a in range(20):
        for i in range(50):
            try:
                t = ctx.wrap_socket(connect_from(f"127.0.4.{a+1}", port))
                t.sendall(b"GET /idle HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                got = b""
                while b"\r\n\r\nok" not in got:
                    d = t.recv(4096)
                    if not d: break
                    got += d
                kept.append(t)
            except OSError:
                pass
    time.sleep(1.0)
    grown = measure() - base
    return kept, grown / max(1, len(kept))

def idle():
    engine = Listener(); answering = Listener(answer=True); port = free_port()
    p = host('{"Host": "127.0.0.1", "Port": %d, "TessaryServerPort": %d, "DashboardURL": "http://127.0.0.1:%d", '
             '"SSLEnabled": true, "SslCertFile": "%s/cert.pem", "SslKeyFile": "%s/key.pem", "IdleTimeoutSec": 600}'
             % (port, engine.port, answering.port, work, work))
    wait_listening(port); time.sleep(0.3)
    kept, per = idle_connections(port, lambda: rss(p.pid))
    print(f"idle: {len(kept)} idle TLS connections after one HTTP/1.1 request each: proxy resident "
          f"+{per*len(kept)/2**20:.1f} MB, {per/1024:.1f} KB each")
    for t in kept: t.close()
    p.terminate(); p.wait()
    if have_nginx():
        n = Nginx(f"{work}/cert.pem", f"{work}/key.pem")
        kept, per = idle_connections(n.port, n.rss)
        print(f"idle: nginx (same RSA 2048 pair): {len(kept)} idle, {per/1024:.1f} KB each")
        for t in kept: t.close()
        n.stop()

def idle_h2():
    """1,000 TLS connections speaking HTTP/2 ("h2"), idle after one GET each."""
    engine = Listener(); answering = Listener(answer=True); port = free_port()
    p = host('{"Host": "127.0.0.1", "Port": %d, "TessaryServerPort": %d, "DashboardURL": "http://127.0.0.1:%d", '
             '"SSLEnabled": true, "SslCertFile": "%s/cert.pem", "SslKeyFile": "%s/key.pem", "IdleTimeoutSec": 600}'
             % (port, engine.port, answering.port, work, work))
    wait_listening(port); time.sleep(0.3)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    block = b"\x82\x87\x44" + bytes([len(b"/idle")]) + b"/idle" + b"\x41\x09127.0.0.1"
    request = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0) + frame(1, 5, 1, block)
    base = rss(p.pid); kept = []
    for a in range(20):
        for i in range(50):
            try:
                t = ctx.wrap_socket(connect_from(f"127.0.5.{a+1}", port)); t.settimeout(10)
                t.sendall(request); got = b""; done = False
                while not done:
                    d = t.recv(65536)
                    if not d: break
                    got += d; at = 0
                    while at + 9 <= len(got):
                        n = int.from_bytes(got[at:at+3], "big"); kind, flags = got[at+3], got[at+4]
                        if at + 9 + n > len(got): break
                        if kind == 4 and not flags & 1: t.sendall(frame(4, 1, 0))
                        if kind in (0, 1) and flags & 1 and int.from_bytes(got[at+5:at+9], "big") == 1: done = True
                        at += 9 + n
                    got = got[at:]
                if done: kept.append(t)
            except OSError:
                pass
    time.sleep(1.0)
    per = (rss(p.pid) - base) / max(1, len(kept))
    print(f"idle_h2: {len(kept)} idle HTTP/2 TLS connections after one GET each: proxy resident "
          f"+{per*len(kept)/2**20:.1f} MB, {per/1024:.1f} KB each")
    for t in kept: t.close()
    p.terminate(); p.wait()

def s_time(port, seconds=5, clients=4):
    """Full handshakes per second of `clients` openssl s_time processes together."""
    runs = [subprocess.Popen(["openssl", "s_time", "-connect", f"127.0.0.1:{port}", "-new", "-time", str(seconds)],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True) for _ in range(clients)]
    total = 0.0
    for r in runs:
        out = r.communicate()[0]
        for line in out.splitlines():
            # "N connections in T real seconds, ..."
            if "connections in" in line and "real seconds" in line:
                words = line.split()
                total += int(words[0]) / float(words[3])
                break
    return total

def handshakes():
    engine = Listener()
    for label, cert, key in (("ECDSA P-256", "ec-cert.pem", "ec-key.pem"), ("RSA 2048", "cert.pem", "key.pem")):
        port = free_port()
        p = host('{"Host": "127.0.0.1", "Port": %d, "TessaryServerPort": %d, "SSLEnabled": true, "SslCertFile": "%s/%s", '
                 '"SslKeyFile": "%s/%s"}' % (port, engine.port, work, cert, work, key))
        wait_listening(port); time.sleep(0.3)
        ours = s_time(port)
        p.terminate(); p.wait()
        line = f"handshakes: {label}, X25519: ours {ours:.0f}/s"
        if have_nginx():
            n = Nginx(f"{work}/{cert}", f"{work}/{key}")
            theirs = s_time(n.port)
            n.stop()
            line += f", nginx {theirs:.0f}/s ({ours / max(1.0, theirs):.2f} x)"
        print(line)

def frame(t, f, sid, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([t, f]) + struct.pack(">I", sid) + payload

def reset():
    silent_backend = Listener(); answering = Listener(answer=True); port = free_port()
    p = host('{"Host": "127.0.0.1", "Port": %d, "RestapiPort": %d, "DashboardURL": "http://127.0.0.1:%d"}'
             % (port, silent_backend.port, answering.port))
    wait_listening(port); time.sleep(0.3)
    base_fds = fds(p.pid)
    block = b"\x82\x86\x04" + bytes([len(b"/api/v1/flood")]) + b"/api/v1/flood" + b"\x01\x09127.0.0.1"
    flood = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0)
    for i in range(400):
        sid = 2 * i + 1
        flood += frame(1, 5, sid, block) + frame(3, 0, sid, struct.pack(">I", 8))
    goaway = []; peak = [base_fds]; attacking = [True]; lat = []
    def attacker():
        for r in range(3):
            s = connect_from("127.0.0.1", port); got = b""
            try:
                s.sendall(flood); s.settimeout(5)
                while True:
                    d = s.recv(65536)
                    if not d: break
                    got += d
            except OSError:
                pass
            code = -1; at = 0
            while at + 9 <= len(got):
                n = int.from_bytes(got[at:at+3], "big")
                if got[at+3] == 7 and n >= 8: code = int.from_bytes(got[at+13:at+17], "big"); break
                at += 9 + n
            goaway.append(code); s.close()
    def poller():
        while attacking[0] or len(lat) < 50:
            start = time.time()
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=10); c.request("GET", "/poll"); c.getresponse().read(); c.close()
                lat.append(time.time() - start)
            except OSError:
                lat.append(10.0)
    def sampler():
        while attacking[0]:
            try: peak[0] = max(peak[0], fds(p.pid))
            except OSError: pass
            time.sleep(0.01)
    ts = [threading.Thread(target=attacker) for _ in range(8)]
    pt = threading.Thread(target=poller); st = threading.Thread(target=sampler)
    t0 = time.time(); pt.start(); st.start()
    for t in ts: t.start()
    for t in ts: t.join()
    attacking[0] = False; pt.join(); st.join()
    lat.sort()
    print(f"reset: 24 connections x 400 reset streams in {time.time()-t0:.1f} s: backend connections opened "
          f"{silent_backend.accepted}, GOAWAY ENHANCE_YOUR_CALM on {sum(1 for c in goaway if c == 11)}/24, "
          f"proxy descriptors peak {peak[0]} (from {base_fds}); poller p99 {lat[len(lat)*99//100]*1000:.0f} ms over {len(lat)}")
    p.terminate(); p.wait()

attacks = [silent, hello, idle, idle_h2, reset, handshakes]
only = os.environ.get("ONLY", "")
for attack in attacks:
    if only and attack.__name__ not in only.split(","):
        continue
    try:
        attack()
    except Exception as error:
        print(f"{attack.__name__}: failed: {error}")
PY
