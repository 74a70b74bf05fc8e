"""Tests of the k5 sandbox: run with  python3 -m unittest discover -s sandbox -p 'test_*.py'

The sandbox is started once, detached, with certificates and state in a temporary directory and
the dev deployment's settings on free loopback ports of its own (a copy of the deployment file in
that directory), so it runs beside the sandbox that the other suites share on the dev ports."""

import contextlib
import gzip
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib
from decimal import Decimal

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "k5_sandbox.py")
DEV_DEPLOYMENT_FILE = os.path.join(os.path.dirname(HERE), "cmake", "deployments", "dev.cmake")
sys.path.insert(0, HERE)
import k5_sandbox as sb  # noqa: E402

# Set by setUpModule: the deployment the sandbox under test serves and its port per environment.
DEPLOYMENT = None
PORT = None
TIME = "2019-12-23T15:00:00Z"
UNAUTHORIZED = b'{"errorMessage":"Insufficient authorization to perform request."}'
BAD_INSTRUMENT = b'{"errorMessage":"Invalid value specified for \'instrument\'"}'

_tmp = None
_verified = None
_slow = {}  # FAULT_SLOW's reply, fetched in the background while the other tests run
_held = []  # connections left hanging on FAULT_HANG until the sandbox has been stopped


def run_cli(*args, env=None, timeout=60):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, timeout=timeout, env=env)


# The fixed ports of this project's sandboxes and servers (the dev deployment's 47841 to 47845,
# the benchmark's 47941): the system may offer them while they are free, but a test run or a
# benchmark is about to take them.
PROJECT_PORTS = range(47800, 48000)


def free_ports(n):
    """n loopback ports that nothing is bound to right now (the system's choice), none of them
    one of PROJECT_PORTS."""
    socks = []
    try:
        while len([s for s in socks if s.getsockname()[1] not in PROJECT_PORTS]) < n:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(sock)  # held until the end, so that the system offers another port
            sock.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks if s.getsockname()[1] not in PROJECT_PORTS]
    finally:
        for sock in socks:
            sock.close()


def write_deployment(path, ports):
    """The dev deployment file with each environment's host on the port given for it."""
    with open(DEV_DEPLOYMENT_FILE) as f:
        text = f.read()
    for env in sb.ENVIRONMENTS:
        text, n = re.subn(rf'(set\(K5_ENV_{env.upper()}_HOST "https://localhost:)[0-9]+"',
                          rf'\g<1>{ports[env]}"', text)
        assert n == 1, f"no host line for {env} in {DEV_DEPLOYMENT_FILE}"
    with open(path, "w") as f:
        f.write(text)


def setUpModule():
    global _tmp, _verified, DEPLOYMENT, PORT
    _tmp = tempfile.mkdtemp(prefix="k5-sandbox-test-")
    deployment_file = os.path.join(_tmp, "deployment.cmake")
    # A port found free may be taken by another program before the sandbox binds it: then again.
    for _ in range(5):
        write_deployment(deployment_file, dict(zip(sb.ENVIRONMENTS, free_ports(len(sb.ENVIRONMENTS)))))
        r = run_cli("start", "--deployment", deployment_file, "--pki", pki_dir(), "--state", state_dir())
        if r.returncode == 0:
            break
    else:
        shutil.rmtree(_tmp, ignore_errors=True)
        raise RuntimeError("sandbox did not start:\n" + r.stderr.decode(errors="replace"))
    DEPLOYMENT = sb.read_deployment(deployment_file)
    PORT = {env: DEPLOYMENT["envs"][env]["port"] for env in sb.ENVIRONMENTS}
    _verified = ssl.create_default_context(cafile=os.path.join(pki_dir(), "ca.pem"))
    _slow["thread"] = threading.Thread(
        target=lambda: _slow.update(reply=call("trade", book_target("orderBook", "FAULT_SLOW"))), daemon=True)
    _slow["thread"].start()


def tearDownModule():
    started = time.monotonic()
    r = run_cli("stop", "--state", state_dir())
    took = time.monotonic() - started
    for sock in _held:
        sock.close()
    try:
        assert r.returncode == 0, r.stderr
        # A connection held open by FAULT_HANG must not keep the sandbox from ending.
        assert took < 5, f"stop took {took:.1f} s with {len(_held)} connection(s) hanging"
        with open(os.path.join(state_dir(), "sandbox.log")) as f:
            assert "k5 sandbox stopped" in f.read(), "sandbox did not shut down cleanly"
    finally:
        shutil.rmtree(_tmp, ignore_errors=True)


def pki_dir():
    return os.path.join(_tmp, "pki")


def state_dir():
    return os.path.join(_tmp, "state")


def connect(env, context=None):
    if context is None:
        context = _verified if env != "dev" else ssl._create_unverified_context()
    return http.client.HTTPSConnection("localhost", PORT[env], context=context, timeout=10)


def call(env, target, method="GET", headers=None, body=None, token="fixed", conn=None):
    """One request; returns (status, response headers, body). token "fixed" sends the
    environment's fixed token, None sends no Authorization header."""
    headers = dict(headers or {})
    if token == "fixed":
        token = f"sandbox-{env}-token"
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    own = conn is None
    conn = conn or connect(env)
    try:
        conn.request(method, target, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        if own:
            conn.close()


def book_target(kind, instrument, time_text=None):
    return f"/v3/instruments/{instrument}/{kind}" + (f"?time={time_text}" if time_text is not None else "")


def exchange_by_hand(env, target):
    """One GET over TLS with the TLS layer driven by hand, so that how the TCP connection ended
    shows (the ssl module reports a reset as an unexpected EOF). Returns (bytes received, "reset"
    or "closed")."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ssl._create_unverified_context().wrap_bio(incoming, outgoing, server_hostname="localhost")
    got = b""
    with socket.create_connection(("127.0.0.1", PORT[env]), timeout=10) as sock:
        def flush():
            data = outgoing.read()
            if data:
                sock.sendall(data)
        try:
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    flush()
                    incoming.write(sock.recv(65536))
            tls.write(f"GET {target} HTTP/1.1\r\nHost: localhost\r\n"
                      f"Authorization: Bearer sandbox-{env}-token\r\n\r\n".encode())
            flush()
            while True:
                data = sock.recv(65536)
                if not data:
                    return got, "closed"
                incoming.write(data)
                with contextlib.suppress(ssl.SSLWantReadError, ssl.SSLZeroReturnError):
                    while True:
                        got += tls.read(65536)
        except ConnectionResetError:
            return got, "reset"


def read_log():
    with open(os.path.join(state_dir(), "requests.jsonl")) as f:
        return [json.loads(line) for line in f]


class BookContentTests(unittest.TestCase):
    """The books themselves, straight from make_book."""

    # instrument, expected market price, bucket width (None: not pinned down)
    MARKETS = [
        ("EUR_USD", "1.10250", "0.00050"),
        ("USD_JPY", "109.500", "0.050"),
        ("GBP_USD", "1.27000", "0.00050"),
        ("XAU_USD", "2000.00", "0.50"),
        ("AUD_CAD", None, "0.00050"),
        ("CHF_JPY", None, "0.050"),
        ("SOMETHING-ELSE", None, None),
        ("SIZE_1", None, None),
    ]

    def test_books_are_well_formed(self):
        for instrument, price, width in self.MARKETS:
            for kind in sb.BOOK_KINDS:
                with self.subTest(instrument=instrument, kind=kind):
                    book = sb.make_book(kind, instrument, None)
                    self.assertEqual(list(book), ["instrument", "time", "unixTime", "price", "bucketWidth", "buckets"])
                    self.assertEqual(book["instrument"], instrument)
                    self.assertEqual(book["time"], sb.DEFAULT_TIME)
                    self.assertEqual(book["unixTime"], "1796983200")
                    if price:
                        self.assertEqual(book["price"], price)
                    if width:
                        self.assertEqual(book["bucketWidth"], width)
                    self.check_buckets(book)

    def check_buckets(self, book):
        price, width = Decimal(book["price"]), Decimal(book["bucketWidth"])
        decimals = len(book["price"].partition(".")[2])
        self.assertGreater(width, 0)
        self.assertEqual(len(book["bucketWidth"].partition(".")[2]), decimals)
        buckets = book["buckets"]
        self.assertTrue(buckets)
        for b in buckets:
            self.assertEqual(list(b), ["price", "longCountPercent", "shortCountPercent"])
            self.assertTrue(all(isinstance(v, str) for v in b.values()), b)
            self.assertEqual(len(b["price"].partition(".")[2]), decimals, b)
            self.assertEqual(len(b["longCountPercent"].partition(".")[2]), 4, b)
        prices = [Decimal(b["price"]) for b in buckets]
        self.assertTrue(all(b - a == width for a, b in zip(prices, prices[1:])), "steps of bucketWidth")
        self.assertLessEqual(prices[0], price)
        self.assertGreaterEqual(prices[-1] + width, price)
        self.assertEqual(sum(Decimal(b["longCountPercent"]) + Decimal(b["shortCountPercent"]) for b in buckets), 100)
        for side in ("longCountPercent", "shortCountPercent"):
            values = [Decimal(b[side]) for b in buckets]
            if len(values) >= 20:  # more mass near the price than in the far tails
                near = min(range(len(prices)), key=lambda i: abs(prices[i] - price))
                self.assertGreater(values[near], values[0])
                self.assertGreater(values[near], values[-1])

    def test_size_instruments_have_exactly_that_many_buckets(self):
        for n in (0, 1, 3, 10000):
            with self.subTest(n=n):
                book = sb.make_book("positionBook", f"SIZE_{n}", TIME)
                self.assertEqual(len(book["buckets"]), n)
                if n:
                    self.assertEqual(sum(Decimal(b["shortCountPercent"]) + Decimal(b["longCountPercent"])
                                         for b in book["buckets"]), 100)
                    self.assertGreater(Decimal(book["buckets"][0]["price"]), 0)

    def test_kinds_and_times_give_different_books(self):
        order = sb.make_book("orderBook", "EUR_USD", TIME)
        position = sb.make_book("positionBook", "EUR_USD", TIME)
        later = sb.make_book("orderBook", "EUR_USD", "2019-12-23T16:00:00Z")
        self.assertNotEqual(order["buckets"], position["buckets"])
        self.assertNotEqual(order["buckets"], later["buckets"])
        self.assertEqual(later["unixTime"], "1577116800")

    def test_a_time_gets_the_snapshot_at_or_before_it(self):
        # (asked, snapshot): snapshots lie on a 20-minute grid; an offset is read as UTC.
        rows = [
            ("2026-12-11T09:40:00Z", "2026-12-11T09:40:00Z"),
            ("2026-12-11T09:59:59Z", "2026-12-11T09:40:00Z"),
            ("2026-12-11T09:39:59.5Z", "2026-12-11T09:20:00Z"),
            ("2026-12-11T11:10:00+01:00", "2026-12-11T10:00:00Z"),
            ("2026-12-11T00:00:00Z", "2026-12-11T00:00:00Z"),
        ]
        for asked, snapshot in rows:
            with self.subTest(asked=asked):
                book = sb.make_book("positionBook", "EUR_USD", asked)
                self.assertEqual(book["time"], snapshot)
                self.assertEqual(book, sb.make_book("positionBook", "EUR_USD", snapshot))
                self.assertEqual(int(book["unixTime"]), sb.unix_time(snapshot))
        self.assertEqual(sb.make_book("orderBook", "EUR_USD", None), sb.make_book("orderBook", "EUR_USD", sb.DEFAULT_TIME))

    def test_long_share_moves_between_snapshots(self):
        def share(kind, seconds):
            text = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))
            buckets = sb.make_book(kind, "EUR_USD", text)["buckets"]
            return sum(Decimal(b["longCountPercent"]) for b in buckets)
        start = sb.unix_time(sb.DEFAULT_TIME) - 3 * 86400
        for kind in sb.BOOK_KINDS:
            with self.subTest(kind=kind):
                shares = [share(kind, start + i * 3600) for i in range(72)]
                self.assertTrue(all(20 <= s <= 80 for s in shares), shares)
                self.assertGreater(max(shares) - min(shares), 15)  # crosses the usual 60/40 levels
                self.assertGreater(len(set(shares)), 60)
        self.assertNotEqual(share("orderBook", start), share("positionBook", start))

    def test_cli_prints_the_same_bytes_in_any_process(self):
        # Guards against anything salted per process (such as hash()) leaking into the values.
        expected = sb.book_body("orderBook", "NZD_CHF", TIME) + b"\n"
        for seed in ("1", "2"):
            with self.subTest(PYTHONHASHSEED=seed):
                r = run_cli("book", "orderBook", "NZD_CHF", TIME, env=dict(os.environ, PYTHONHASHSEED=seed))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, expected)


class BookServiceTests(unittest.TestCase):
    def test_books_served(self):
        for kind in sb.BOOK_KINDS:
            for time_text in (None, TIME, "not-a-time"):
                with self.subTest(kind=kind, time=time_text):
                    status, headers, body = call("practice", book_target(kind, "EUR_USD", time_text))
                    self.assertEqual(status, 200)
                    self.assertEqual(headers["Content-Type"], "application/json")
                    self.assertEqual(body, sb.book_body(kind, "EUR_USD", time_text))
                    book = json.loads(body)[kind]
                    self.assertEqual(book["instrument"], "EUR_USD")
                    self.assertEqual(book["time"], sb.snapshot_time(time_text)[0])
                    self.assertEqual(call("practice", book_target(kind, "EUR_USD", time_text))[2], body)

    def test_path_and_query_escapes_are_decoded(self):
        status, _, body = call("trade", "/v3/instruments/EUR%2FUSD/orderBook?x=1&time=2019-12-23T15%3A00%3A00%2B01:00")
        self.assertEqual(status, 200)
        book = json.loads(body)["orderBook"]
        self.assertEqual((book["instrument"], book["time"]), ("EUR/USD", "2019-12-23T14:00:00Z"))
        self.assertEqual(book["unixTime"], "1577109600")

    def test_authorization(self):
        cases = [
            ("no header", "practice", None),
            ("wrong token", "practice", "Bearer nope"),
            ("another environment's token", "practice", "Bearer sandbox-trade-token"),
            ("wrong scheme", "practice", "Basic sandbox-practice-token"),
            ("empty token", "practice", "Bearer "),
        ]
        for name, env, value in cases:
            with self.subTest(name):
                headers = {"Authorization": value} if value is not None else {}
                status, h, body = call(env, book_target("orderBook", "EUR_USD"), headers=headers, token=None)
                self.assertEqual((status, body), (401, UNAUTHORIZED))
                self.assertEqual(h["Content-Type"], "application/json")
        for env in sb.ENVIRONMENTS:
            with self.subTest("fixed token", env=env):
                self.assertEqual(call(env, book_target("orderBook", "EUR_USD"))[0], 200)

    def test_routing(self):
        cases = [
            ("GET", "/v3/instruments/EUR_USD/candles", 404),
            ("GET", "/v3/instruments//orderBook", 404),
            ("GET", "/v3/instruments/EUR_USD/orderBook/", 404),
            ("GET", "/v3/instruments/SIZE_100001/orderBook", 404),
            ("GET", "/v3/instruments/DELAY_120001_EUR_USD/orderBook", 404),
            ("GET", "/v3/instruments/DELAY_x_EUR_USD/orderBook", 404),
            ("GET", "/v3/instruments/DELAY_100_/orderBook", 404),
            ("GET", "/v3/instruments/DELAY_100/orderBook", 404),
            ("GET", "/v3/instruments/TAG__EUR_USD/orderBook", 404),
            ("GET", "/v3/instruments/TAG_x_/orderBook", 404),
            ("GET", "/v3/instruments/TAG_x/orderBook", 404),
            ("GET", "/v3/instruments/TAG_a-b_EUR_USD/orderBook", 404),
            ("GET", "/v3/instruments/HOLD_x_/orderBook", 404),
            ("GET", "/v3/instruments/HOLD_x/orderBook", 404),
            ("GET", "/v3/instruments/RELEASE_/orderBook", 404),
            ("GET", "/v3/instruments/RELEASE_a-b/orderBook", 404),
            ("POST", "/v3/instruments/EUR_USD/orderBook", 405),
            ("GET", sb.TOKEN_PATH, 405),
        ]
        for method, target, expected in cases:
            with self.subTest(method=method, target=target):
                status, headers, body = call("staging_trade", target, method=method)
                self.assertEqual(status, expected)
                self.assertIn("errorMessage", json.loads(body))

    def test_content_encoding_follows_accept_encoding(self):
        cases = [
            (None, None),
            ("identity", None),
            ("gzip", "gzip"),
            ("deflate", "deflate"),
            ("deflate, gzip", "gzip"),
            ("gzip;q=0, deflate", "deflate"),
            ("br", None),
            ("*", "gzip"),
        ]
        plain = sb.book_body("positionBook", "USD_JPY", None)
        for accept, expected in cases:
            with self.subTest(accept=accept):
                conn = connect("practice")
                conn.putrequest("GET", book_target("positionBook", "USD_JPY"), skip_accept_encoding=True)
                conn.putheader("Authorization", "Bearer sandbox-practice-token")
                if accept is not None:
                    conn.putheader("Accept-Encoding", accept)
                conn.endheaders()
                resp = conn.getresponse()
                body = resp.read()
                conn.close()
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.headers["Content-Encoding"], expected)
                self.assertEqual(int(resp.headers["Content-Length"]), len(body))
                self.assertEqual(decode(body, expected), plain)

    def test_dev_certificate_is_not_vouched_for_by_the_ca(self):
        conn = connect("dev", context=_verified)
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", book_target("orderBook", "EUR_USD"))
        conn.close()
        status, _, body = call("dev", book_target("orderBook", "EUR_USD"))
        self.assertEqual(status, 200)
        self.assertEqual(body, sb.book_body("orderBook", "EUR_USD"))

    def test_stats_conn_proves_connection_reuse(self):
        conn = connect("staging_practice")
        for _ in range(10):
            self.assertEqual(call("staging_practice", book_target("orderBook", "EUR_USD"), conn=conn)[0], 200)
        status, _, body = call("staging_practice", book_target("positionBook", "STATS_CONN"), conn=conn)
        conn.close()
        self.assertEqual(status, 200)
        first = json.loads(body)["positionBook"]
        self.assertEqual((first["instrument"], first["price"], first["buckets"]), ("STATS_CONN", "11", []))
        status, _, body = call("staging_practice", book_target("orderBook", "STATS_other"))
        second = json.loads(body)["orderBook"]
        self.assertEqual(second["price"], "1")
        self.assertEqual(int(second["bucketWidth"]), int(first["bucketWidth"]) + 1)
        self.assertEqual(int(second["time"]), int(first["time"]) + 1)
        stats = json.loads(call("trade", sb.STATS_PATH, token=None)[2])
        self.assertEqual(stats["requests"]["staging_practice"], int(second["time"]))
        self.assertEqual(stats["connections"]["staging_practice"], int(second["bucketWidth"]))


def decode(body, encoding):
    if encoding == "gzip":
        return gzip.decompress(body)
    if encoding == "deflate":
        try:
            return zlib.decompress(body)
        except zlib.error:
            return zlib.decompress(body, -15)
    return body


class FaultTests(unittest.TestCase):
    def test_slow_reply_is_the_normal_book(self):
        _slow["thread"].join(timeout=30)
        status, _, body = _slow["reply"]
        self.assertEqual((status, body), (200, sb.book_body("orderBook", "FAULT_SLOW")))

    def test_delay_replies_as_the_rest_of_the_name_would_after_the_delay(self):
        cases = [
            ("orderBook", 100, "EUR_USD", "sandbox-trade-token"),
            ("positionBook", 0, "SIZE_10000", "sandbox-trade-token"),
            ("positionBook", 50, "FAULT_404", "sandbox-trade-token"),
            ("orderBook", 50, "FAULT_NULL", "sandbox-trade-token"),
            ("orderBook", 50, "DELAY_50_USD_JPY", "sandbox-trade-token"),
            ("orderBook", 50, "EUR_USD", "nope"),
        ]
        for kind, ms, rest, token in cases:
            with self.subTest(kind=kind, ms=ms, rest=rest, token=token):
                started = time.monotonic()
                delayed = call("trade", book_target(kind, f"DELAY_{ms}_{rest}", TIME), token=token)
                took = time.monotonic() - started
                direct = call("trade", book_target(kind, rest, TIME), token=token)
                self.assertEqual(delayed[0], direct[0])
                self.assertEqual(delayed[2], direct[2])
                self.assertEqual(delayed[1]["Content-Encoding"], direct[1]["Content-Encoding"])
                self.assertGreaterEqual(took, ms / 1000)

    def test_a_delay_holds_up_only_its_own_connection(self):
        done = threading.Event()
        target = book_target("orderBook", "DELAY_1500_EUR_USD")
        waiter = threading.Thread(target=lambda: (call("trade", target), done.set()), daemon=True)
        waiter.start()
        for _ in range(500):  # until the delayed request is under way
            if any(e.get("target") == target for e in read_log()):
                break
            time.sleep(0.01)
        else:
            self.fail("the delayed request never arrived")
        self.assertEqual(call("trade", book_target("orderBook", "EUR_USD"))[0], 200)
        self.assertFalse(done.is_set(), "the plain request waited for the delayed one")
        waiter.join(timeout=10)
        self.assertTrue(done.is_set())

    def test_a_tag_replies_as_the_rest_of_the_name_would(self):
        cases = [
            ("orderBook", "TAG_a1_EUR_USD", "EUR_USD", "sandbox-trade-token"),
            ("positionBook", "TAG_Zz9_FAULT_404", "FAULT_404", "sandbox-trade-token"),
            ("orderBook", "TAG_x_DELAY_50_FAULT_NULL", "DELAY_50_FAULT_NULL", "sandbox-trade-token"),
            ("positionBook", "DELAY_50_TAG_x_SIZE_3", "SIZE_3", "sandbox-trade-token"),
            ("orderBook", "TAG_x_TAG_y_STATS_A", "STATS_A", "sandbox-trade-token"),
            ("orderBook", "TAG_x_EUR_USD", "EUR_USD", "nope"),
        ]
        for kind, tagged, rest, token in cases:
            with self.subTest(tagged=tagged, token=token):
                conn = connect("trade")  # STATS_ counts requests on the connection: one each
                try:
                    got = call("trade", book_target(kind, tagged, TIME), token=token, conn=conn)
                finally:
                    conn.close()
                conn = connect("trade")
                try:
                    direct = call("trade", book_target(kind, rest, TIME), token=token, conn=conn)
                finally:
                    conn.close()
                self.assertEqual(got[0], direct[0])
                if not rest.startswith("STATS_"):  # its time is the port's count of requests
                    self.assertEqual(got[2], direct[2])
                self.assertEqual(got[1]["Content-Encoding"], direct[1]["Content-Encoding"])
                logged = [e["target"] for e in read_log() if e.get("event") == "request"]
                self.assertIn(book_target(kind, tagged, TIME), logged, "logged as sent")

    def test_a_hold_waits_for_the_release_of_its_label(self):
        held_target = book_target("orderBook", "HOLD_sel1_EUR_USD", TIME)
        replies = []
        holders = [threading.Thread(target=lambda: replies.append(call("trade", held_target)), daemon=True)
                   for _ in range(2)]
        for t in holders:
            t.start()
        for _ in range(1000):  # until both are held
            held = sum(e.get("target") == held_target for e in read_log())
            if held == 2:
                break
            time.sleep(0.01)
        self.assertEqual(held, 2)
        # Another label's release lets neither go.
        self.assertEqual(call("trade", book_target("orderBook", "RELEASE_sel2"))[0], 200)
        self.assertEqual(replies, [], "a held request was answered before its release")
        status, _, body = call("trade", book_target("orderBook", "RELEASE_sel1"))
        self.assertEqual((status, body), (200, sb.book_body("orderBook", "RELEASE_sel1")))
        for t in holders:
            t.join(timeout=10)
        direct = call("trade", book_target("orderBook", "EUR_USD", TIME))
        self.assertEqual([(r[0], r[2]) for r in replies], [(direct[0], direct[2])] * 2)
        # Released for the rest of the run: a later hold of the label goes on at once, as its rest.
        self.assertEqual(call("trade", book_target("orderBook", "HOLD_sel1_FAULT_404"))[:3:2],
                         (404, BAD_INSTRUMENT))

    def test_hang_reads_the_request_and_sends_nothing(self):
        sock = socket.create_connection(("127.0.0.1", PORT["practice"]), timeout=10)
        tls = _verified.wrap_socket(sock, server_hostname="localhost")
        _held.append(tls)  # closed only after the sandbox is stopped
        tls.sendall(f"GET {book_target('orderBook', 'FAULT_HANG')} HTTP/1.1\r\nHost: localhost\r\n"
                    "Authorization: Bearer sandbox-practice-token\r\n\r\n".encode())
        tls.settimeout(0.5)
        with self.assertRaises(TimeoutError):
            tls.recv(1)
        logged = [e for e in read_log() if e.get("event") == "request" and "FAULT_HANG" in e["target"]]
        self.assertEqual(len(logged), 1, "the request was read")

    def test_trickle_sends_the_plain_book_a_byte_a_second(self):
        conn = connect("practice")
        try:
            conn.request("GET", book_target("orderBook", "FAULT_TRICKLE", TIME),
                         headers={"Authorization": "Bearer sandbox-practice-token", "Accept-Encoding": "gzip"})
            resp = conn.getresponse()
            body = sb.book_body("orderBook", "FAULT_TRICKLE", TIME)
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.headers["Content-Type"], "application/json")
            self.assertEqual(resp.headers["Content-Length"], str(len(body)))
            self.assertIsNone(resp.headers["Content-Encoding"])
            got, arrivals = b"", []
            for _ in range(2):
                got += resp.read(1)
                arrivals.append(time.monotonic())
            self.assertEqual(got, body[:2])
            for gap in (b - a for a, b in zip(arrivals, arrivals[1:])):
                self.assertGreater(gap, 0.7)
                self.assertLess(gap, 5)
        finally:
            conn.close()

    def test_faults(self):
        for kind in sb.BOOK_KINDS:
            conn = connect("trade")
            for instrument, expected_status, check in self.cases(kind):
                with self.subTest(kind=kind, instrument=instrument):
                    status, headers, body = call("trade", book_target(kind, instrument, "abc"), conn=conn)
                    self.assertEqual(status, expected_status)
                    if isinstance(check, bytes):
                        self.assertEqual(body, check)
                    else:
                        check(self, body, headers)
            conn.close()

    @staticmethod
    def cases(kind):
        k = kind.encode()

        def book(check):
            return lambda t, body, headers: check(t, json.loads(body)[kind])

        def forced(instrument, encoding):
            def check(t, body, headers):
                t.assertEqual(headers["Content-Encoding"], "deflate" if encoding == "rawdeflate" else encoding)
                t.assertEqual(sb.encode_body(sb.book_body(kind, instrument, "abc"), encoding), body)
            return check

        def no_length(t, body, headers):
            t.assertEqual(body, b"")
            t.assertIsNone(headers["Content-Length"])

        def empty(t, body, headers):
            t.assertEqual((body, headers["Content-Length"]), (b"", "0"))

        def high_bytes(t, body, headers):
            t.assertIn("EUR€USD".encode(), body)
            parsed = json.loads(body.decode("utf-8"))[kind]
            t.assertEqual((parsed["instrument"], parsed["time"]), ("EUR€USD", "2019-12-23T15:00:00Zé"))

        def numbers(t, body, headers):
            plain = sb.make_book(kind, "FAULT_NUMBERS", "abc")
            t.assertIn(b'"price":' + plain["price"].encode() + b",", body)
            t.assertIn(b'"bucketWidth":' + plain["bucketWidth"].encode() + b",", body)
            parsed = json.loads(body)[kind]
            t.assertIsInstance(parsed["buckets"][0]["longCountPercent"], float)
            t.assertIsInstance(parsed["buckets"][-1]["price"], float)

        def redirect(location):
            return lambda t, body, headers: t.assertEqual(headers["Location"], location)

        def bad_gzip(t, body, headers):
            t.assertEqual(headers["Content-Encoding"], "gzip")
            t.assertEqual(body[:3], b"\x1f\x8b\x08")
            t.assertRaises(zlib.error, gzip.decompress, body)

        base = f"https://localhost:{PORT['trade']}/v3/instruments"
        return [
            ("FAULT_404", 404, BAD_INSTRUMENT),
            ("FAULT_500", 500, b'{"errorMessage":"Internal server error"}'),
            ("FAULT_204", 204, no_length),
            ("FAULT_NULL", 200, b"null"),
            ("FAULT_EMPTY", 200, empty),
            ("FAULT_SPACES", 200, b" \r\n\t  "),
            ("FAULT_HIGHBYTES", 200, high_bytes),
            ("FAULT_MALFORMED", 200, b'{"' + k + b'": {"instrument": "EUR_USD", "price": '),
            ("FAULT_WRONGKIND", 200, b'{"' + k + b'": [1,2]}'),
            ("FAULT_WRONGKIND_TEXT", 200, book(lambda t, b: t.assertEqual(b["price"], {"a": 1}))),
            ("FAULT_TOPARRAY", 200, b"[]"),
            ("FAULT_NOBOOK", 200, b'{"somethingElse": {"price":"1"}}'),
            ("FAULT_NULLBOOK", 200, b'{"' + k + b'": null}'),
            ("FAULT_NOBUCKETS", 200, book(lambda t, b: t.assertEqual(list(b), ["instrument", "time", "unixTime", "price", "bucketWidth"]))),
            ("FAULT_NOTIME", 200, book(lambda t, b: t.assertEqual(list(b), ["instrument", "unixTime", "price", "bucketWidth", "buckets"]))),
            ("FAULT_NOINSTRUMENT", 200, book(lambda t, b: t.assertEqual(list(b), ["time", "unixTime", "price", "bucketWidth", "buckets"]))),
            ("FAULT_BADNUMBER", 200, book(lambda t, b: t.assertEqual(b["buckets"][0]["price"], "1.10x"))),
            ("FAULT_NUMBERS", 200, numbers),
            ("FAULT_REDIRECT", 302, redirect(f"{base}/EUR_USD/{kind}?time=abc")),
            ("FAULT_REDIRECT_LOOP", 302, redirect(f"{base}/FAULT_REDIRECT_LOOP/{kind}?time=abc")),
            ("FAULT_BADGZIP", 200, bad_gzip),
            ("FAULT_GZIP", 200, forced("FAULT_GZIP", "gzip")),
            ("FAULT_DEFLATE", 200, forced("FAULT_DEFLATE", "deflate")),
            ("FAULT_RAWDEFLATE", 200, forced("FAULT_RAWDEFLATE", "rawdeflate")),
            ("FAULT_DEEP", 200, b'{"' + k + b'":' + b"[" * 1000000),
            ("FAULT_NO_SUCH_THING", 404, BAD_INSTRUMENT),
            ("fault_404", 200, book(lambda t, b: t.assertEqual(b["instrument"], "fault_404"))),
        ]

    def test_faults_that_break_the_connection(self):
        cases = [
            ("FAULT_CUT", http.client.IncompleteRead),
            ("FAULT_CLOSE", http.client.RemoteDisconnected),
        ]
        for instrument, error in cases:
            for kind in sb.BOOK_KINDS:
                with self.subTest(instrument=instrument, kind=kind):
                    with self.assertRaises(error):
                        call("practice", book_target(kind, instrument))


    def test_resets_and_closes_end_the_connection_as_named(self):
        cases = [
            ("FAULT_RESET_BEFORE", "reset", False),
            ("FAULT_RESET_DURING", "reset", True),
            ("FAULT_CUT", "closed", True),
            ("FAULT_CUT_IDENTITY", "closed", True),
            ("FAULT_CLOSE", "closed", False),
        ]
        for instrument, ending, headers_sent in cases:
            with self.subTest(instrument=instrument):
                got, how = exchange_by_hand("practice", book_target("orderBook", instrument))
                self.assertEqual(how, ending)
                self.assertEqual(got.startswith(b"HTTP/1.1 200 OK\r\n"), headers_sent, got[:100])
                if headers_sent:  # half the body, not all of it
                    head, _, body = got.partition(b"\r\n\r\n")
                    length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                    self.assertEqual(len(body), length // 2)

    def test_refused_redirects_to_a_port_that_refuses(self):
        status, headers, _ = call("practice", book_target("positionBook", "FAULT_REFUSED"))
        self.assertEqual(status, 302)
        location = headers["Location"]
        prefix = "https://127.0.0.1:"
        self.assertTrue(location.startswith(prefix), location)
        port, _, path = location[len(prefix):].partition("/")
        self.assertEqual(path, "v3/instruments/EUR_USD/positionBook")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", int(port)), timeout=5).close()

    def test_sized_faults(self):
        spaces = b" " * 200001  # more than one piece of the stream, not a whole number of them
        status, headers, body = call("practice", book_target("orderBook", "FAULT_LENGTH_200001"))
        self.assertEqual((status, headers["Content-Length"], headers["Transfer-Encoding"]), (200, "200001", None))
        self.assertEqual(body, spaces)
        status, headers, body = call("practice", book_target("orderBook", "FAULT_CHUNKED_200001"))
        self.assertEqual((status, headers["Content-Length"], headers["Transfer-Encoding"]), (200, None, "chunked"))
        self.assertEqual(body, spaces)
        # Any length is declared, also one no client should read.
        conn = connect("practice")
        try:
            conn.request("GET", book_target("orderBook", "FAULT_LENGTH_5000000000"),
                         headers={"Authorization": "Bearer sandbox-practice-token"})
            resp = conn.getresponse()
            self.assertEqual((resp.status, resp.headers["Content-Length"]), (200, "5000000000"))
            self.assertEqual(resp.read(10), b" " * 10)
        finally:
            conn.close()
        self.assertEqual(call("practice", book_target("orderBook", f"FAULT_CHUNKED_{sb.MAX_STREAM_BYTES + 1}"))[0], 404)

    def test_padded_books_decode_to_exactly_their_size(self):
        for size, accept in ((3 * (1 << 20) + 7, "gzip"), (300000, "deflate"), (250001, None)):
            with self.subTest(size=size, accept=accept):
                instrument = f"FAULT_PADDED_{size}"
                headers = {"Accept-Encoding": accept} if accept else {}
                status, reply_headers, body = call("practice", book_target("positionBook", instrument), headers=headers)
                self.assertEqual(status, 200)
                self.assertEqual(reply_headers["Content-Encoding"], accept)
                self.assertLess(len(body), size if accept else size + 1)
                decoded = decode(body, accept)
                book = sb.book_body("positionBook", instrument)
                self.assertEqual(len(decoded), size)
                self.assertEqual(decoded[:len(book)], book)
                self.assertEqual(decoded[len(book):].strip(b" "), b"")
                self.assertEqual(json.loads(decoded)["positionBook"]["instrument"], instrument)
        # Shorter than the book itself: no such padded book.
        self.assertEqual(call("practice", book_target("orderBook", "FAULT_PADDED_100"))[0], 404)

    def test_gzip_bomb(self):
        for mib in (1, 3, 8):  # the CRC of the whole is put together from one MiB's
            with self.subTest(mib=mib):
                small = sb.gzip_bomb(mib << 20)
                self.assertLess(len(small), 16 << 10)
                self.assertEqual(gzip.decompress(small), bytes(mib << 20))  # CRC and size checked too
        self.assertRaises(ValueError, sb.gzip_bomb, (1 << 20) + 1)
        status, headers, body = call("practice", book_target("orderBook", "FAULT_BOMB"),
                                     headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, headers["Content-Encoding"]), (200, "gzip"))
        self.assertEqual(body, sb.gzip_bomb(sb.BOMB_BYTES))
        self.assertLess(len(body), sb.BOMB_BYTES // 500)


class TokenTests(unittest.TestCase):
    ENV = "staging_trade"

    def form(self, code="00" * 16, **changes):
        conf = DEPLOYMENT["envs"][self.ENV]
        fields = {"client_id": conf["client_id"], "client_secret": conf["client_secret"],
                  "grant_type": "authorization_code", "code": code,
                  "redirect_uri": DEPLOYMENT["redirect_uri"]}
        fields.update(changes)
        return "&".join(f"{k}={v}" for k, v in fields.items() if v is not None)

    def post(self, body, env=None):
        return call(env or self.ENV, sb.TOKEN_PATH, method="POST", body=body, token=None,
                    headers={"Content-Type": "application/x-www-form-urlencoded"})

    @staticmethod
    def code(exp, magic=0x4B35, value=1.5):
        return struct.pack("<dii", value, magic, exp).hex()

    def test_issued_token_opens_books_of_its_environment_only(self):
        code = self.code(7)
        status, headers, body = self.post(self.form(code))
        self.assertEqual(status, 200)
        reply = json.loads(body)
        token = f"issued-{self.ENV}-{code}"
        self.assertEqual(reply, {"access_token": token, "token_type": "Bearer", "expires_in": 86400})
        self.assertEqual(call(self.ENV, book_target("orderBook", "EUR_USD"), token=token)[0], 200)
        self.assertEqual(call("trade", book_target("orderBook", "EUR_USD"), token=token)[0], 401)

    def test_rejected_requests(self):
        other = DEPLOYMENT["envs"]["trade"]
        cases = [
            ("other environment's client", dict(client_id=other["client_id"], client_secret=other["client_secret"]), 401, "invalid_client"),
            ("wrong secret", dict(client_secret="x" * 32), 401, "invalid_client"),
            ("no client_id", dict(client_id=None), 401, "invalid_client"),
            ("grant type", dict(grant_type="client_credentials"), 400, "invalid_grant"),
            ("short code", dict(code="ab" * 15), 400, "invalid_grant"),
            ("upper-case code", dict(code="AB" * 16), 400, "invalid_grant"),
            ("redirect_uri percent-encoded", dict(redirect_uri="https%3A%2F%2Fk5-mkview.example"), 400, "invalid_grant"),
            ("no redirect_uri", dict(redirect_uri=None), 400, "invalid_grant"),
        ]
        for name, changes, expected_status, error in cases:
            with self.subTest(name):
                status, _, body = self.post(self.form(**changes))
                self.assertEqual(status, expected_status)
                reply = json.loads(body)
                self.assertEqual(reply["error"], error)
                self.assertTrue(reply["error_description"])
        self.assertEqual(self.post(self.form(), env="trade")[0], 401, "credentials are per environment")

    def test_faults_chosen_by_code(self):
        cases = [
            (401, 401, {"error": "invalid_client", "error_description": "Client authentication failed"}),
            (400, 400, {"error": "invalid_grant", "error_description": "Authorization code expired"}),
            (4010, 401, b""),
            (2001, 200, {"token_type": "Bearer"}),
            (2002, 200, b""),
            (2003, 200, b"null"),
            (2004, 200, b'{"access_token": '),
            (2005, 200, b'\xef\xbb\xbf{"access_token":"bom-token"}'),
            (4130, 400, b" " * 0x4B35),  # as many spaces as magic says
        ]
        for exp, expected_status, expected in cases:
            with self.subTest(exp=exp):
                status, _, body = self.post(self.form(self.code(exp)))
                self.assertEqual(status, expected_status)
                self.assertEqual(json.loads(body) if isinstance(expected, dict) else body, expected)


class ObservationTests(unittest.TestCase):
    def test_requests_are_logged_verbatim(self):
        body = b"\xe9\xff\x00client_id=x&y=\xc3\xa9"
        target = "/v1/oauth2/access_token?x=%41+b&&"
        conn = connect("practice")
        call("practice", book_target("orderBook", "EUR_USD"), conn=conn, headers={"x-MiXeD-Case": "first"})
        call("practice", target, method="POST", body=body, token=None, conn=conn,
             headers={"x-MiXeD-Case": "second", "Content-Type": "text/plain"})
        conn.close()
        entries = read_log()
        mine = [e for e in entries if e.get("event") == "request" and e["headers"].get("x-MiXeD-Case") in ("first", "second")]
        self.assertEqual(len(mine), 2)
        first, second = mine
        self.assertEqual(second["conn"], first["conn"])
        self.assertEqual((first["seq_on_conn"], second["seq_on_conn"]), (1, 2))
        self.assertEqual((second["env"], second["port"], second["method"]), ("practice", PORT["practice"], "POST"))
        self.assertEqual(second["target"], target)
        self.assertEqual(second["body"].encode("latin-1"), body)
        self.assertEqual(second["body_hex_prefix"], body[:8].hex())
        self.assertEqual(second["headers"]["Content-Length"], str(len(body)))
        self.assertEqual(first["headers"]["Authorization"], "Bearer sandbox-practice-token")
        opened = [e for e in entries if e.get("event") == "connection" and e["conn"] == first["conn"]]
        self.assertEqual(len(opened), 1)


class PkiTests(unittest.TestCase):
    def openssl(self, *args, cwd):
        return subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True, timeout=30)

    def test_concurrent_creation_and_reuse(self):
        d = os.path.join(_tmp, "pki-concurrent")
        starters = [subprocess.Popen([sys.executable, SCRIPT, "pki", "--pki", d],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for _ in range(2)]
        for p in starters:
            _, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
        self.assertEqual(self.openssl("verify", "-CAfile", "ca.pem", "server.pem", cwd=d).returncode, 0)
        self.assertNotEqual(self.openssl("verify", "-CAfile", "ca.pem", "dev.pem", cwd=d).returncode, 0)
        san = self.openssl("x509", "-in", "server.pem", "-noout", "-ext", "subjectAltName", cwd=d).stdout
        self.assertIn("DNS:localhost", san)
        self.assertIn("IP Address:127.0.0.1", san)

        with open(os.path.join(d, "ca.pem"), "rb") as f:
            ca = f.read()
        os.remove(os.path.join(d, "server.pem"))
        sb.ensure_pki(d)
        with open(os.path.join(d, "ca.pem"), "rb") as f:
            self.assertEqual(f.read(), ca, "a still-good CA must be kept")
        self.assertEqual(self.openssl("verify", "-CAfile", "ca.pem", "server.pem", cwd=d).returncode, 0)
        self.assertEqual(sorted(n for n in os.listdir(d) if not n.startswith(".")), sorted(sb.PKI_FILES))


class DeploymentTests(unittest.TestCase):
    def test_broken_deployments_are_refused(self):
        # Edits of the project's own dev file, which reads as sound.
        with open(DEV_DEPLOYMENT_FILE) as f:
            good = f.read()
        ports = {env: conf["port"] for env, conf in sb.read_deployment(DEV_DEPLOYMENT_FILE)["envs"].items()}
        trade = f'"https://localhost:{ports["staging_trade"]}"'
        cases = [
            ("missing secret", good.replace('set(K5_ENV_TRADE_CLIENT_SECRET', 'set(UNUSED')),
            ("host without port", good.replace(trade, '"https://localhost"')),
            ("plain http", good.replace(trade, trade.replace("https:", "http:"))),
            ("shared port", good.replace(f':{ports["staging_trade"]}"', f':{ports["staging_practice"]}"')),
            ("no redirect uri", good.replace("K5_REDIRECT_URI", "K5_OTHER")),
        ]
        for name, text in cases:
            with self.subTest(name):
                self.assertNotEqual(text, good, "the edit found nothing to change")
                path = os.path.join(_tmp, "broken.cmake")
                with open(path, "w") as f:
                    f.write(text)
                with self.assertRaises(sb.DeploymentError):
                    sb.read_deployment(path)

    def test_stop_without_a_sandbox_succeeds(self):
        r = run_cli("stop", "--state", os.path.join(_tmp, "never-started"))
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
