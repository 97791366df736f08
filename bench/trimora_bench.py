"""The program under measurement, shared by the bench scripts: started on port 0 with its own
home, its printed address read back (and the time to it), requests on one keep-alive
connection, event streams, and its memory."""
import http.client
import os
import shutil
import re
import socket
import subprocess
import tempfile
import time


class Trimora:
    def __init__(self, binary, home, keep_alive=False):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_CACHE_HOME=home + "/.cache")
        args = [binary, "--no-browser", "--addr", "127.0.0.1:0"] + (["--keep-alive"] if keep_alive else [])
        started = time.perf_counter()
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     env=env, text=True)
        for line in self.proc.stdout:
            m = re.search(r"http://([\d.]+):(\d+)/\?t=([0-9a-f]+)", line)
            if m:
                self.startup = time.perf_counter() - started
                self.host, self.port, token = m.group(1), int(m.group(2)), m.group(3)
                break
        else:
            raise SystemExit("trimora printed no address")
        self.conn = http.client.HTTPConnection(self.host, self.port)
        # The token is exchanged once for the cookie (a secret of its own) and the API key,
        # which comes with the redirect ("/#k=KEY").
        self.conn.request("GET", "/?t=" + token)
        r = self.conn.getresponse()
        r.read()
        self.key = r.getheader("Location", "").partition("#k=")[2]
        self.cookie = (r.getheader("Set-Cookie") or "").split(";")[0]
        if not self.key or not self.cookie.startswith("trimora_%d=" % self.port):
            raise SystemExit("the token exchange gave no cookie and key")

    def client(self, timeout=None):
        """Another client of the same server, with its own connection (one per thread)."""
        other = Trimora.__new__(Trimora)
        other.proc, other.host, other.port, other.cookie, other.key = self.proc, self.host, self.port, self.cookie, self.key
        other.conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
        return other

    def request(self, method, target, body=None):
        """(status, body bytes) on the kept connection, reopened when the server closed it."""
        headers = {"Cookie": self.cookie, "X-Trimora-Key": self.key}
        if body is not None:
            headers["Content-Type"] = "application/json"
        for attempt in (1, 2):
            try:
                self.conn.request(method, target, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = http.client.HTTPConnection(self.host, self.port)
                return r.status, data
            except (http.client.HTTPException, ConnectionError):
                # The server closes idle keep-alive connections; open a new one once.
                self.conn.close()
                self.conn = http.client.HTTPConnection(self.host, self.port)
                if attempt == 2:
                    raise

    def request_ok(self, method, target, body=None):
        """request() for a timed call: an answer other than 200 is a failure, not a figure."""
        status, data = self.request(method, target, body)
        if status != 200:
            raise BenchFailed("%s %s answered %d: %s" % (method, target, status, data[:200]))
        return status, data

    def open_events(self):
        """An event stream, read line by line, past its ": hello" line."""
        s = socket.create_connection((self.host, self.port))
        s.sendall(("GET /api/events HTTP/1.1\r\nHost: %s:%d\r\nCookie: %s\r\nX-Trimora-Key: %s\r\n\r\n"
                   % (self.host, self.port, self.cookie, self.key)).encode())
        stream = s.makefile("rb")
        s.close()  # the file keeps the connection open
        for line in stream:
            if line.strip() == b": hello":
                return stream
        raise SystemExit("event stream closed before its hello")

    def rss_kib(self, field="VmRSS"):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return -1

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class BenchFailed(Exception):
    """A measurement that did not happen: the section reports it and fails, never a zero figure."""


def run_threads(target, args_list):
    """Runs target(*args) on one thread each and waits for all; the first exception a thread
    raised is raised here, so a client that failed cannot leave an empty figure behind."""
    import threading
    errors = []

    def guarded(*args):
        try:
            target(*args)
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=args) for args in args_list]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    if errors:
        raise BenchFailed("%d of %d client threads failed; first: %r" % (len(errors), len(threads), errors[0]))


BENCH_CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME", os.path.expanduser("~/.cache")), "trimora-bench")


def looped_two_hours(name, minute_args):
    """A two-hour source made once from one minute (ffmpeg's arguments before the output name),
    looped without re-encoding and kept under the user's cache folder as `name`."""
    return looped_minutes(name, minute_args, 120)


def looped_minutes(name, minute_args, minutes):
    """A source of `minutes` made once from one minute, as looped_two_hours; the container
    follows `name`'s extension."""
    path = os.path.join(BENCH_CACHE, name)
    if os.path.exists(path):
        return path
    os.makedirs(BENCH_CACHE, exist_ok=True)
    work = tempfile.mkdtemp(prefix="trimora-long-", dir=BENCH_CACHE)
    run = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y"]
    try:
        minute = os.path.join(work, "minute" + os.path.splitext(name)[1])
        subprocess.run([*run, *minute_args, minute], check=True)
        part = os.path.join(work, "looped" + os.path.splitext(name)[1])
        subprocess.run([*run, "-stream_loop", str(minutes - 1), "-i", minute, "-c", "copy", part], check=True)
        os.rename(part, path)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return path
