#!/usr/bin/env python3
"""Runs the benchmark programs side by side and prints one table of figures and ratios.

Full form (scripts/bench.sh): starts its own nginx on loopback (TLS with the sandbox's test CA,
pre-compressed gzip, keep-alive) serving sandbox-made order books at the paths the library asks
for, and compares the library with the curl command line, simdjson and std::from_chars.
The rows of a slow server (a refresh without waiting against OrderBook, books fetched eight at
once) need replies that come late, which nginx cannot give: after the nginx rows the full form
starts the sandbox on the benchmark's port instead and asks for DELAY_200_SIZE_10000; there too
the snapshot store under the positioning indicator's load (500 H1 bars, both books, with the store
off and on, a store filled by one process read by another, the 32-bit DLL under Wine) and the call
that turns on a store of 100,000 snapshots.
Short form (--short, a CTest test): a few iterations against the test sandbox already running,
no thresholds: it proves that every part still runs and prints the table.
"""

import argparse
import calendar
import gzip
import json
import os
import shutil
import socket
import subprocess
import sys
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANDBOX = os.path.join(REPO, "sandbox", "k5_sandbox.py")
WINE_RUN = os.path.join(REPO, "scripts", "wine-run.sh")
NGINX_PORT = 47941  # bench/deployment.cmake points every environment here
DEPLOYMENT = os.path.join(REPO, "bench", "deployment.cmake")
SLOW_SERVER_MS = 200
SLOW_BOOK = f"DELAY_{SLOW_SERVER_MS}_SIZE_10000"
SANDBOX_TOKEN = "sandbox-practice-token"  # what the sandbox's Practice environment accepts
# The positioning indicator's load: both books of every H1 bar, at most this many under way.
SNAPSHOT_BARS = 500
SNAPSHOT_AT_ONCE = 8
# The newest bar: 2026-12-08T10:00:00Z, three days before the sandbox's latest snapshot, read on
# the server clock the benchmark's library runs on (InitTimeZoneInfo(0): US Eastern, five hours
# behind UTC in these weeks, with no changeover within 500 hours), so every bar is a snapshot.
SNAPSHOT_LAST_BAR = calendar.timegm((2026, 12, 8, 5, 0, 0))
SNAPSHOT_MEGABYTES = 256  # the bound the user guide suggests
BIG_STORE_SNAPSHOTS = 100000
BIG_STORE_MEGABYTES = 4096  # above the filled folder (about 1 GB), so its sweep evicts nothing


def run(cmd, env=None, timeout=3600):
    out = subprocess.run(cmd, env=env, check=True, capture_output=True, text=True, timeout=timeout)
    return out.stdout


def last_json(text):
    for line in reversed(text.strip().splitlines()):
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError("no figures in: " + text)


# The same book spelled the ways a reply may come: as the sandbox writes it (no white space),
# with ", " and ": " between tokens, and pretty-printed (two-space indentation, a line per member,
# a bucket's members as price, shortCountPercent, longCountPercent). Each is served under its own
# instrument name: <prefix>_<buckets>.
SPELLINGS = (("compact", "SIZE"), ("spaced", "SPACED"), ("pretty", "PRETTY"))
SPELLED_BUCKETS = 10000


def reply_file(data, n, spelling="compact"):
    suffix = "" if spelling == "compact" else f"-{spelling}"
    return os.path.join(data, f"orderBook-{n}{suffix}.json")


def respell(body, spelling):
    if spelling == "compact":
        return body
    doc = json.loads(body)
    if spelling == "spaced":
        return json.dumps(doc, ensure_ascii=False, separators=(", ", ": ")).encode("utf-8")
    book = doc["orderBook"]
    order = ("price", "shortCountPercent", "longCountPercent")
    book["buckets"] = [{k: b[k] for k in order if k in b} for b in book["buckets"]]
    return json.dumps(doc, ensure_ascii=False, indent=2).encode("utf-8")


def make_replies(data, sizes):
    os.makedirs(data, exist_ok=True)
    for n in sizes:
        path = reply_file(data, n)
        if not os.path.exists(path):
            body = subprocess.run([sys.executable, SANDBOX, "book", "orderBook", f"SIZE_{n}"],
                                  check=True, capture_output=True).stdout
            with open(path, "wb") as f:
                f.write(body)
    with open(reply_file(data, SPELLED_BUCKETS), "rb") as f:
        compact = f.read()
    for spelling, _ in SPELLINGS[1:]:
        with open(reply_file(data, SPELLED_BUCKETS, spelling), "wb") as f:
            f.write(respell(compact, spelling))


class Nginx:
    """nginx on loopback serving the replies as static files, gzip pre-compressed."""

    def __init__(self, work, pki, data, sizes):
        self.dir = os.path.join(work, "nginx")
        shutil.rmtree(self.dir, ignore_errors=True)
        www = os.path.join(self.dir, "www")
        served = [(f"SIZE_{n}", reply_file(data, n)) for n in sizes]
        served += [(f"{prefix}_{SPELLED_BUCKETS}", reply_file(data, SPELLED_BUCKETS, spelling))
                   for spelling, prefix in SPELLINGS[1:]]
        for instrument, path in served:
            folder = os.path.join(www, "v3", "instruments", instrument)
            os.makedirs(folder)
            with open(path, "rb") as f:
                body = f.read()
            with open(os.path.join(folder, "orderBook"), "wb") as f:
                f.write(body)
            with open(os.path.join(folder, "orderBook.gz"), "wb") as f:
                f.write(gzip.compress(body, compresslevel=6, mtime=0))
        for sub in ("temp",):
            os.makedirs(os.path.join(self.dir, sub))
        self.log = os.path.join(self.dir, "access.log")
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(f"""
worker_processes 1;
daemon on;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log;
events {{ worker_connections 256; }}
http {{
  log_format k5 '$connection $http_user_agent';
  access_log {self.log} k5;
  client_body_temp_path {self.dir}/temp;
  proxy_temp_path {self.dir}/temp;
  fastcgi_temp_path {self.dir}/temp;
  uwsgi_temp_path {self.dir}/temp;
  scgi_temp_path {self.dir}/temp;
  default_type application/json;
  gzip_static on;
  keepalive_timeout 120s;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{NGINX_PORT} ssl;
    listen [::1]:{NGINX_PORT} ssl;
    server_name localhost;
    ssl_certificate {pki}/server.pem;
    ssl_certificate_key {pki}/server.key;
    root {www};
  }}
}}
""")
        # The workers run as nobody: they must reach the files.
        for root, dirs, files in os.walk(self.dir):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        run(["nginx", "-c", self.conf, "-p", self.dir, "-e", os.path.join(self.dir, "error.log")])
        for _ in range(100):
            if os.path.exists(os.path.join(self.dir, "nginx.pid")):
                break
            time.sleep(0.05)

    def stop(self):
        subprocess.run(["nginx", "-c", self.conf, "-p", self.dir, "-e",
                        os.path.join(self.dir, "error.log"), "-s", "stop"], check=False)
        # The master removes its pid file last, once the port is free for the next server.
        for _ in range(200):
            if not os.path.exists(os.path.join(self.dir, "nginx.pid")):
                break
            time.sleep(0.05)

    def mark(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def connections(self, since):
        with open(self.log, "rb") as f:
            f.seek(since)
            lines = f.read().decode(errors="replace").splitlines()
        return len({line.split(" ", 1)[0] for line in lines if line})


class SlowSandbox:
    """The sandbox on the benchmark's port, for the rows that need late replies. The library's
    Practice environment (the one the benchmark uses) is the benchmark deployment's port; the
    sandbox wants a port of its own for every environment, so the other four get the next ones."""

    def __init__(self, work, pki):
        self.state = os.path.join(work, "sandbox")
        os.makedirs(self.state, exist_ok=True)
        deployment = os.path.join(self.state, "deployment.cmake")
        with open(DEPLOYMENT) as f:
            text = f.read()  # its client ids and secrets; the hosts come below
        others = iter(range(NGINX_PORT + 1, NGINX_PORT + 5))
        for env in ("DEV", "STAGING_PRACTICE", "STAGING_TRADE", "PRACTICE", "TRADE"):
            port = NGINX_PORT if env == "PRACTICE" else next(others)
            text += f'\nset(K5_ENV_{env}_HOST "https://localhost:{port}")'
        with open(deployment, "w") as f:
            f.write(text + "\n")
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", NGINX_PORT)) == 0:
                raise RuntimeError(f"port {NGINX_PORT} is still taken; the sandbox cannot start there")
        run([sys.executable, SANDBOX, "start", "--deployment", deployment, "--pki", pki,
             "--state", self.state], timeout=60)

    def stop(self):
        subprocess.run([sys.executable, SANDBOX, "stop", "--state", self.state], check=False,
                       capture_output=True, timeout=60)


class RequestLog:
    """Counts the book requests the sandbox logged (requests.jsonl) for instruments holding
    `needle` (a TAG_ label), from a mark on: the test sandbox is shared by suites running side by
    side, and the label tells this benchmark's requests from theirs."""

    def __init__(self, path, needle):
        self.path, self.needle = path, needle

    def mark(self):
        return os.path.getsize(self.path) if self.path and os.path.exists(self.path) else 0

    def count(self, since):
        if not self.path or not os.path.exists(self.path):
            return None
        with open(self.path, "rb") as f:
            f.seek(since)
            lines = f.read().decode(errors="replace").splitlines()
        n = 0
        for line in lines:
            if self.needle not in line:
                continue
            entry = json.loads(line)
            if entry.get("event") == "request" and self.needle in entry.get("target", ""):
                n += 1
        return n


def snapshot_rows(args, env, request_log_path, row, goals):
    """The snapshot store under the positioning indicator's load, against the slow server; the
    call that turns on a store of 100,000 snapshots."""
    snap = os.path.join(args.bin, "k5_snapshot_bench")
    # The 32-bit DLL as shipped only (the first --win32): its floating point is not what the
    # store's files and threads exercise.
    win32 = [(label, os.path.join(folder, "k5_snapshot_bench.exe"))
             for label, folder in (spec.split("=", 1) for spec in args.win32[:1])]
    # A label of this run's own: the test sandbox (short form) serves suites running side by side.
    label = f"snap{os.getpid()}t{int(time.time())}"
    instrument = f"TAG_{label}_DELAY_{SLOW_SERVER_MS}_EUR_USD"
    log = RequestLog(request_log_path, f"TAG_{label}_")
    bars = 10 if args.short else SNAPSHOT_BARS
    books = 2 * bars
    rounds = 1 if args.short else 2
    processes = 1 if args.short else 3
    warm_passes = 2 if args.short else 5
    folder = os.path.join(args.work, "snapshot-store")

    def program(exe, wine, *cmd):
        cmd = [exe] + [("Z:" + c) if wine and os.path.isabs(c) else c for c in cmd]
        return last_json(run([WINE_RUN] + cmd if wine else cmd, env=env))

    def load(exe, store, passes, wine=False):
        mark = log.mark()
        figures = program(exe, wine, "load", instrument, store, str(SNAPSHOT_MEGABYTES),
                          str(SNAPSHOT_LAST_BAR), str(bars), str(SNAPSHOT_AT_ONCE), passes)
        figures["requests"] = log.count(mark)
        return figures

    def requests_text(runs):
        counts = [r["requests"] for r in runs]
        return "n/a" if None in counts else " / ".join(str(c) for c in counts)

    # Cold: the store off (the library as it was before) and on, each on an empty folder, in turns
    # so that both meet the machine's load alike; the faster of the rounds of each. The store-on
    # process then reads the same load again, warm, from its memory.
    off, on = [], []
    for _ in range(rounds):
        off.append(load(snap, "-", "cold"))
        shutil.rmtree(folder, ignore_errors=True)
        on.append(load(snap, folder, ",".join(["cold"] + ["warm"] * warm_passes)))
    today_hash = off[0]["passes"][0]["hash"]
    hashes = [p["hash"] for r in off + on for p in r["passes"]]
    prefix = (f"store {books} books ({bars} H1 x 2), server {SLOW_SERVER_MS} ms, "
              f"{SNAPSHOT_AT_ONCE} at once:")
    # Both are the server's time above all (books / at once x 200 ms = 25 s of the full load), so
    # "no slower" allows 1%, about what the rounds of either spread by.
    off_s = [r["passes"][0]["ms"] / 1000 for r in off]
    on_s = [r["passes"][0]["ms"] / 1000 for r in on]
    row(f"{prefix} cold wall s, each of {rounds} round{'s' if rounds > 1 else ''} (store off); "
        "ratio of the best",
        " / ".join(f"{t:.2f}" for t in on_s), " / ".join(f"{t:.2f}" for t in off_s),
        min(on_s) / min(off_s), "<= 1.01x")
    goals.append(("snapshot store, cold: wall time against the store off (best of each)",
                  min(on_s) / min(off_s), 1.01, "<="))
    row(f"{prefix} requests per run, cold + {warm_passes} warm passes (store off: cold)",
        requests_text(on), requests_text(off), None, f"= {books}")
    if None not in [r["requests"] for r in on]:
        goals.append(("snapshot store, cold + warm passes: requests beyond one per snapshot",
                      max(abs(r["requests"] - books) for r in on), 0, "<="))
    warm = sorted((p for r in on for p in r["passes"][1:]), key=lambda p: p["ms"])
    median = warm[len(warm) // 2]["ms"]
    first = max(r["passes"][1]["ms"] for r in on)
    row(f"{prefix} warm, same process: ms to all read, first / median / best of {len(warm)}",
        f"{first:.1f} / {median:.1f} / {warm[0]['ms']:.1f}", "", None, "median <= 30 ms")
    goals.append(("snapshot store, warm in the same process: ms (median)", median, 30.0, "<="))
    row(f"{prefix} warm, same process, best pass: thread CPU ms (wall ms in _Start + _Poll)",
        f"{warm[0]['cpu_ms']:.1f}", f"{warm[0]['start_poll_ms']:.1f}", None, "")
    best_on = min(on, key=lambda r: r["passes"][0]["ms"])
    best_off = min(off, key=lambda r: r["passes"][0]["ms"])
    row(f"{prefix} memory after the warm passes: RSS / peak MB (store off, after cold)",
        f"{best_on['rss_mb']:.1f} / {best_on['peak_rss_mb']:.1f}",
        f"{best_off['rss_mb']:.1f} / {best_off['peak_rss_mb']:.1f}", None, "")

    # New processes read what the last store-on run left in the folder.
    for name, exe, limit, wine in [("native", snap, 250, False)] + [
            (f"32-bit DLL ({l}) under Wine", exe, 1000, True) for l, exe in win32]:
        runs = [load(exe, folder, "warm", wine=wine) for _ in range(processes)]
        hashes.extend(r["passes"][0]["hash"] for r in runs)
        times = sorted(r["passes"][0]["ms"] for r in runs)
        row(f"{prefix} warm, new process, {name}: ms to all read, best / worst of {processes} "
            "(requests)", f"{times[0]:.1f} / {times[-1]:.1f}", requests_text(runs), None,
            f"<= {limit} ms, 0 requests")
        goals.append((f"snapshot store, warm in a new process, {name}: ms (best)", times[0],
                      limit, "<="))
        if None not in [r["requests"] for r in runs]:
            goals.append((f"snapshot store, warm in a new process, {name}: requests",
                          sum(r["requests"] for r in runs), 0, "<="))
        row(f"{prefix} new process, {name}: SnapshotStore call ms, worst of {processes}",
            f"{max(r['store_on_ms'] for r in runs):.3f}", "", None, "")
    same = all(h == today_hash for h in hashes)
    row(f"{prefix} every pass read the store-off run's values (hash)", "yes" if same else "NO",
        today_hash, None, "yes")
    goals.append(("snapshot store: passes whose values differ from the store-off run",
                  sum(h != today_hash for h in hashes), 0, "<="))

    # A folder of 100,000 snapshots (fewer in the short form), made from a file the store wrote
    # and kept between runs: turning the store on must not look through it on the caller's thread.
    count = 1000 if args.short else BIG_STORE_SNAPSHOTS
    big = os.path.join(args.work, f"snapshots-{count}")
    template = next(os.path.join(root, name) for root, _, names in sorted(os.walk(folder))
                    for name in sorted(names) if name.endswith(".bk"))
    run([snap, "fill", big, template, str(count)])
    for name, exe, wine in [("native", snap, False)] + [
            (f"32-bit DLL ({l}) under Wine", exe, True) for l, exe in win32]:
        times = sorted(program(exe, wine, "open", big, str(BIG_STORE_MEGABYTES))["store_on_ms"]
                       for _ in range(processes))
        row(f"SnapshotStore call, folder of {count} snapshots, {name}: ms, worst / best of "
            f"{processes}", f"{times[-1]:.3f} / {times[0]:.3f}", "", None, "<= 5 ms")
        goals.append((f"SnapshotStore call, {count} snapshots, {name}: ms (worst)", times[-1],
                      5.0, "<="))
    for name, exe, wine in [("native", snap, False)] + [
            (f"32-bit ({l}) under Wine", exe, True) for l, exe in win32]:
        sweep = program(exe, wine, "sweep", big, str(BIG_STORE_MEGABYTES))
        row(f"the look through the {count} snapshots it starts (on a worker), {name}: ms",
            f"{sweep['sweep_ms']:.0f}", "", None, "")


def curl_run(url, count, ca, token):
    """One curl invocation fetching `url` `count` times: wall seconds and minor faults."""
    cmd = ["curl", "-s", "--fail", "--compressed", "--cacert", ca,
           "-H", f"Authorization: Bearer {token}"]
    for _ in range(count):
        cmd += ["-o", "/dev/null", url]
    start = time.perf_counter()
    proc = subprocess.Popen(cmd)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise RuntimeError(f"curl failed ({status}) for {url}")
    return wall, usage.ru_minflt


def curl_per_request(url, n, ca, token):
    """The cost of one more request within one invocation: (T(2n) - T(n)) / n, so start-up and
    the TLS handshake do not count, as they do not for the library after its first request."""
    # The fastest of five runs of each length: on a shared machine the slow runs are the noise.
    once = min(curl_run(url, n, ca, token) for _ in range(5))
    twice = min(curl_run(url, 2 * n, ca, token) for _ in range(5))
    return (twice[0] - once[0]) * 1000 / n, (twice[1] - once[1]) / n


def google_benchmark(binary, data, short):
    cmd = [binary, "--benchmark_format=json"]
    if short:
        cmd += ["--benchmark_min_time=0.001",
                "--benchmark_filter=/(0|512|1000|10000)$|MetaData|Spelled"]
    else:
        cmd += ["--benchmark_repetitions=5"]
    env = dict(os.environ, K5_BENCH_DATA=data)
    result = json.loads(run(cmd, env=env))
    figures = {}
    for b in result["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        # CPU time, the least of the repetitions: the machine is shared, these loops are
        # single-threaded and CPU-bound, and other work only ever makes them slower.
        value = b["cpu_time"] * scale  # microseconds
        figures[name] = min(value, figures.get(name, value))
        for counter in ("bookdata_us", "from_chars_us"):
            if counter in b:
                figures[counter] = min(b[counter], figures.get(counter, b[counter]))
    return figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="native build's bin folder")
    ap.add_argument("--work", required=True)
    ap.add_argument("--short", action="store_true")
    ap.add_argument("--pki", help="the sandbox's certificates (full form: nginx uses server.pem)")
    ap.add_argument("--ca", help="CA file for curl")
    ap.add_argument("--host", help="a running server (short form: the sandbox); else own nginx")
    ap.add_argument("--token", default="bench-token")
    ap.add_argument("--win32", action="append", default=[],
                    help="label=folder of a 32-bit Windows build holding k5_fetch_bench.exe and "
                    "k5_snapshot_bench.exe")
    ap.add_argument("--request-log", help="the running sandbox's requests.jsonl (short form)")
    args = ap.parse_args()

    sizes = [1000, 10000] if args.short else [1000, 10000, 100000]
    data = os.path.join(args.work, "data")
    make_replies(data, sizes)
    ca = args.ca or os.path.join(args.pki, "ca.pem")
    nginx = None
    host = args.host
    if host is None:
        nginx = Nginx(args.work, args.pki, data, sizes)
        host = f"https://localhost:{NGINX_PORT}"
    env = dict(os.environ, K5_BENCH_TOKEN=args.token)
    fetch = os.path.join(args.bin, "k5_fetch_bench")
    rows = []  # (measure, k5 figure, reference figure, ratio text, goal)
    goals = []

    def row(measure, mine, ref, ratio=None, goal=""):
        rows.append((measure, mine, ref, "" if ratio is None else f"{ratio:.2f}x", goal))

    try:
        requests = {1000: 200, 10000: 100, 100000: 30}
        if args.short:
            requests = {1000: 4, 10000: 2}
        def sequential(instrument, r):
            """The library's ms and faults per request (the fastest of three runs, as for curl)
            and nginx's connections for them."""
            mark = nginx.mark() if nginx else 0
            seq = min((last_json(run([fetch, "fetch", instrument, str(r), "1"], env=env))
                       for _ in range(1 if args.short else 3)),
                      key=lambda figures: figures["ms_per_request"])
            return seq, nginx.connections(mark) if nginx else None

        def curl(instrument, r):
            mark = nginx.mark() if nginx else 0
            ms, faults = curl_per_request(f"{host}/v3/instruments/{instrument}/orderBook", r, ca,
                                          args.token)
            return ms, faults, nginx.connections(mark) if nginx else None

        def in_turns(n, r, rounds=7):
            """Each spelling's ms per request, the library's and curl's, measured round by round
            in turns (the library, then curl, one spelling after the other), so that a burst of
            other work on the shared machine meets them alike: the fastest of the rounds, curl's
            as (T(2n) - T(n)) / n from the fastest of each length."""
            best = {}
            for _ in range(rounds):
                for spelling, prefix in SPELLINGS:
                    instrument = f"{prefix}_{n}"
                    url = f"{host}/v3/instruments/{instrument}/orderBook"
                    mine = last_json(run([fetch, "fetch", instrument, str(r), "1"], env=env))
                    once = curl_run(url, r, ca, args.token)[0]
                    twice = curl_run(url, 2 * r, ca, args.token)[0]
                    b = best.setdefault(spelling, [float("inf")] * 3)
                    for i, figure in enumerate((mine["ms_per_request"], once, twice)):
                        b[i] = min(b[i], figure)
            return {s: (b[0], (b[2] - b[1]) * 1000 / r) for s, b in best.items()}

        # The ratio to curl for each spelling of the 10,000-bucket book, compact first; only the
        # benchmark's own nginx serves the other two.
        spelled_ratios = []
        for n in sizes:
            r = requests[n]
            seq, seq_conns = sequential(f"SIZE_{n}", r)
            mark = nginx.mark() if nginx else 0
            par = last_json(run([fetch, "fetch", f"SIZE_{n}", str(r), "4"], env=env))
            par_conns = nginx.connections(mark) if nginx else None
            curl_ms, curl_faults, curl_conns = curl(f"SIZE_{n}", r)
            spelled = in_turns(n, r) if nginx and n == SPELLED_BUCKETS else {}
            mine_ms, ref_ms = spelled.get("compact", (seq["ms_per_request"], curl_ms))
            ratio = mine_ms / ref_ms if ref_ms > 0 else float("nan")
            goal = "<= 1.3x" if n == SPELLED_BUCKETS else ""
            row(f"OrderBook {n} buckets: ms/request (curl CLI)", f"{mine_ms:.3f}", f"{ref_ms:.3f}",
                ratio, goal)
            fault_ratio = seq["faults_per_request"] / max(curl_faults, 0.01)
            row(f"OrderBook {n} buckets: page faults/request (curl CLI)",
                f"{seq['faults_per_request']:.1f}", f"{curl_faults:.1f}", fault_ratio,
                "<= 2x" if n == 10000 else "")
            row(f"OrderBook {n} buckets: ms/request, 4 threads (sequential)",
                f"{par['ms_per_request']:.3f}", f"{seq['ms_per_request']:.3f}",
                par["ms_per_request"] / seq["ms_per_request"], "")
            if nginx:
                row(f"OrderBook {n} buckets: TCP connections, 3 runs / 4 threads (10 curl runs)",
                    f"{seq_conns} / {par_conns}", f"{curl_conns}", None, "")
            if n == 10000:
                goals.append(("page faults per request vs curl", fault_ratio, 2.0, "<="))
            if n != SPELLED_BUCKETS:
                continue
            spelled_ratios.append((ratio, "compact"))
            for spelling, _ in SPELLINGS[1:]:
                if spelling not in spelled:
                    continue
                mine_ms, ref_ms = spelled[spelling]
                ratio = mine_ms / ref_ms if ref_ms > 0 else float("nan")
                row(f"OrderBook {n} buckets, {spelling}: ms/request (curl CLI)", f"{mine_ms:.3f}",
                    f"{ref_ms:.3f}", ratio, "<= 1.3x")
                spelled_ratios.append((ratio, spelling))
        if spelled_ratios:
            worst, spelling = max(spelled_ratios)
            goals.append((f"OrderBook 10,000 buckets vs curl, worst of {len(spelled_ratios)} "
                          f"spellings ({spelling})", worst, 1.3, "<="))

        gb = google_benchmark(os.path.join(args.bin, "k5_mapping_bench"), data, args.short)
        for n in sizes:
            mine, ref = gb.get(f"BM_MapK5/{n}"), gb.get(f"BM_MapSimdjson/{n}")
            if mine and ref:
                speed = ref / mine
                row(f"mapping {n} buckets: us (simdjson on-demand); ratio = speed", f"{mine:.1f}",
                    f"{ref:.1f}", speed, ">= 0.75x" if n == 10000 else "")
                if n == 10000:
                    goals.append(("mapping speed vs simdjson", speed, 0.75, ">="))
        for spelling, _ in SPELLINGS[1:]:
            mine = gb.get(f"BM_MapK5Spelled/{spelling}")
            ref = gb.get(f"BM_MapSimdjsonSpelled/{spelling}")
            if mine and ref:
                row(f"mapping {SPELLED_BUCKETS} buckets, {spelling}: us (simdjson on-demand); "
                    "ratio = speed", f"{mine:.1f}", f"{ref:.1f}", ref / mine, "")
        data_us, chars_us = gb.get("bookdata_us"), gb.get("from_chars_us")
        if data_us and chars_us:
            row("_BookData 10000 buckets: us, least of many, in turns (std::from_chars)",
                f"{data_us:.1f}", f"{chars_us:.1f}",
                data_us / chars_us, "<= 1.2x")
            goals.append(("_BookData vs std::from_chars", data_us / chars_us, 1.2, "<="))
        sz512, sz0 = gb.get("BM_Sz/512"), gb.get("BM_Sz/0")
        if sz512 and sz0:
            guard_ns = (sz512 - sz0) * 1000
            row("_Sz: ns with 512-unit err (null err)", f"{sz512 * 1000:.0f}", f"{sz0 * 1000:.0f}",
                None, "guard <= 50 ns")
            goals.append(("call guard, 512-unit err: added ns", guard_ns, 50, "<="))
        if gb.get("BM_MetaData"):
            row("_MetaData: ns with 512-unit err", f"{gb['BM_MetaData'] * 1000:.0f}", "", None, "")

        for n in ([10000] if args.short else [10000, 100000]):
            store = last_json(run([fetch, "store", f"SIZE_{n}", "2" if args.short else "5"], env=env))
            row(f"stored book {n} buckets: heap bytes/bucket, native", f"{store['bytes_per_bucket']:.1f}",
                "", None, "<= 96" if n == 10000 else "")
            if n == 10000:
                goals.append(("stored bytes per bucket, native", store["bytes_per_bucket"], 96, "<="))

        for spec in args.win32:
            label, folder = spec.split("=", 1)
            exe = os.path.join(folder, "k5_fetch_bench.exe")
            store = last_json(run([WINE_RUN, exe, "store", "SIZE_10000", "5"], env=env))
            row(f"stored book 10000 buckets: heap bytes/bucket, 32-bit DLL ({label})",
                f"{store['bytes_per_bucket']:.1f}", "", None, "<= 64")
            goals.append((f"stored bytes per bucket, 32-bit ({label})", store["bytes_per_bucket"],
                          64, "<="))
            cpu = last_json(run([WINE_RUN, exe, "cpu", "Z:" + os.path.join(data, "orderBook-10000.json"),
                                 "SIZE_10000", "40"], env=env))
            row(f"32-bit ({label}) mapping 10000: us, least of 40", f"{cpu['map_us']:.0f}", "",
                None, "")
            row(f"32-bit ({label}) _BookData 10000: us, least of 40 (std::from_chars)",
                f"{cpu['bookdata_us']:.0f}", f"{cpu['from_chars_us']:.0f}",
                cpu["bookdata_us"] / cpu["from_chars_us"], "")
    finally:
        if nginx:
            nginx.stop()

    # A server that answers after 200 ms: the test sandbox in the short form, else one started here.
    sandbox = None
    try:
        if nginx:
            sandbox = SlowSandbox(args.work, args.pki)
        slow_env = dict(os.environ, K5_BENCH_TOKEN=SANDBOX_TOKEN)
        refreshes = 2 if args.short else 20
        r = last_json(run([fetch, "refresh", SLOW_BOOK, str(refreshes)], env=slow_env))
        prefix = f"refresh 10000 buckets, server {SLOW_SERVER_MS} ms:"
        row(f"{prefix} caller's ms, mean of {refreshes} (OrderBook); ratio = speed-up",
            f"{r['start_mean_ms']:.3f}", f"{r['blocking_mean_ms']:.1f}",
            r["blocking_mean_ms"] / r["start_mean_ms"], "<= 1 ms")
        row(f"{prefix} caller's ms, median / worst (OrderBook)",
            f"{r['start_median_ms']:.3f} / {r['start_worst_ms']:.3f}",
            f"{r['blocking_median_ms']:.1f} / {r['blocking_worst_ms']:.1f}", None, "worst <= 1 ms")
        row(f"{prefix} of that in _Start + _Polls, mean / worst (in OrderBook)",
            f"{r['start_fetch_mean_ms']:.3f} / {r['start_fetch_worst_ms']:.3f}",
            f"{r['blocking_fetch_mean_ms']:.1f} / {r['blocking_fetch_worst_ms']:.1f}", None, "")
        # A slow call whose CPU time is small was a thread waiting for a core, not the library.
        row(f"{prefix} slowest call of the worst refresh: ms (its CPU ms)",
            f"{r['slowest_call']} {r['slowest_call_ms']:.3f}", f"{r['slowest_call_cpu_ms']:.3f}",
            None, "")
        row(f"{prefix} wall ms to the book, polls every ~1 ms (polls)",
            f"{r['start_wall_mean_ms']:.1f}", f"{r['polls_per_refresh']:.0f}", None, "")
        goals.append(("caller's time per refresh without waiting, mean ms", r["start_mean_ms"],
                      1.0, "<="))
        goals.append(("caller's time per refresh without waiting, worst ms", r["start_worst_ms"],
                      1.0, "<="))
        books, at_once = (9, 8) if args.short else (100, 8)
        o = last_json(run([fetch, "overlap", SLOW_BOOK, str(books), str(at_once)], env=slow_env))
        row(f"{books} books 10000 buckets, server {SLOW_SERVER_MS} ms: wall s, {at_once} under way "
            "(OrderBook one after another); ratio = speed-up",
            f"{o['overlapped_ms'] / 1000:.2f}", f"{o['sequential_ms'] / 1000:.2f}",
            o["sequential_ms"] / o["overlapped_ms"], "")
        request_log = (os.path.join(sandbox.state, "requests.jsonl") if sandbox
                       else args.request_log)
        snapshot_rows(args, slow_env, request_log, row, goals)
    finally:
        if sandbox:
            sandbox.stop()

    print("=== k5-mkview benchmark" + (" (short form: figures mean nothing)" if args.short else ""))
    print(f"machine: {os.cpu_count()} cores, load average {os.getloadavg()[0]:.2f} at the end")
    headers = ("measure (reference)", "k5-mkview", "reference", "ratio", "goal")
    widths = [max(len(str(r[i])) for r in rows + [headers]) for i in range(5)]
    line = "  ".join(h.ljust(w) for h, w in zip(headers, widths))
    print(line)
    print("-" * len(line))
    for r in rows:
        print("  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    print()
    for name, value, limit, sense in goals:
        met = value <= limit if sense == "<=" else value >= limit
        print(f"goal {name}: {value:.2f} (goal {sense} {limit}) {'met' if met else 'NOT met'}")


if __name__ == "__main__":
    main()
