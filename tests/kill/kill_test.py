#!/usr/bin/python3
"""Kill test: the real quelmo binary killed with SIGKILL while it answers writes.

Starts build/quelmo (or --binary) on a temporary HOME, logs in as the first
administrator and keeps several parallel connections busy with writes: switches
added and removed (127.77.0.0/24, one community per add that names it), alert
settings and the polling interval changed, seeded alerts acknowledged one by one
and all at once. At a random moment the process gets SIGKILL, often with
requests in flight. After each kill and restart:

  - users.json, switches.json, alert_config.json and alert_state.json parse as
    JSON and hold what their readers expect;
  - a temporary file left by the killed process never holds the only copy of a
    data file (the data file beside it exists and parses);
  - every change answered 200 before the kill is there: an added switch (with the
    community of the add that brought it) unless a later answered removal took
    it away, a removal answered 200 is gone, the last answered settings are the
    stored ones, an answered acknowledgement is in the state with an "ack_at"
    no earlier than the request; a request the kill cut off may or may not have
    been applied, and either outcome is accepted;
  - the restarted server lists the switches of the file and polls every 60 s
    again (the interval lives in memory only).

Port 5001 is fixed, so one run at a time. Exits 0 when every check held.
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PORT = 5001
HOST = "127.0.0.1"
ORIGIN = f"http://{HOST}:{PORT}"
SWITCH_ADDRESSES = [f"127.77.0.{n}" for n in range(10, 40)]
POLL_INTERVALS = [60, 120, 180, 240, 300]
DATA_FILES = ["users.json", "switches.json", "alert_config.json", "alert_state.json"]
ABSENT = None  # switch state: not in the inventory

# Active alerts written into alert_state.json before the first start, in its
# format: event key -> {"fired_at", "subject"}, plus one interface bookkeeping
# entry. Keys hold slashes, blanks, "%", "?", "#" and non-ASCII text, which
# must all survive the trip through the acknowledgement path.
SEEDED_STATE = {
    "127.0.9.1:if_down:GigabitEthernet1/0/3": {
        "fired_at": "2024-03-01 08:05:09",
        "subject": "Interface Down \u2014 edge-1 / GigabitEthernet1/0/3",
    },
    "127.0.9.1:interfaces_down": {"interfaces": ["GigabitEthernet1/0/3"]},
    "127.0.9.2:syslog:3:%LINK-3-UPDOWN: Interface Gi1/0/1, changed state to down": {
        "fired_at": "2024-03-01 08:06:00",
        "subject": "Syslog Error \u2014 edge-2",
    },
    "127.0.9.3:high_cpu": {"fired_at": "2024-03-01 08:07:00", "subject": "High CPU \u2014 core-1"},
    "127.0.9.4:env_alarm:Power Supply 1 (50% load) ? #2 caf\u00e9": {
        "fired_at": "2024-03-01 08:08:00",
        "subject": "Environmental Alarm \u2014 core-2",
    },
}
ALERT_KEYS = [key for key, entry in SEEDED_STATE.items() if "fired_at" in entry]


class Failure(Exception):
    pass


def local_time_text(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(seconds))


def port_answers():
    try:
        with socket.create_connection((HOST, PORT), timeout=0.5):
            return True
    except OSError:
        return False


class Server:
    """One quelmo process on the run's HOME, stopped only by SIGKILL to its PID."""

    def __init__(self, binary, home, log):
        self.binary, self.home, self.log = binary, home, log
        self.process = None

    def start(self):
        waited = 0.0
        while port_answers():
            if waited > 60:
                raise Failure(f"port {PORT} is taken by another program")
            time.sleep(0.5)
            waited += 0.5
        env = dict(os.environ, HOME=self.home)
        with open(self.log, "ab") as out:
            self.process = subprocess.Popen(
                [self.binary], env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                start_new_session=True)
        deadline = time.monotonic() + 30
        while not port_answers():
            if self.process.poll() is not None:
                raise Failure(f"quelmo ended at start with status {self.process.returncode} "
                              f"(log: {self.log})")
            if time.monotonic() > deadline:
                raise Failure("quelmo did not answer on port 5001 within 30 s")
            time.sleep(0.02)

    def kill(self):
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGKILL)
        if self.process:
            self.process.wait()


class Client:
    """Requests with the session cookie, one connection each."""

    def __init__(self):
        self.cookie = None
        self.lock = threading.Lock()

    def request(self, method, path, body=None, form=None, timeout=20):
        headers = {"Origin": ORIGIN, "Accept": "application/json"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        elif form is not None:
            data = urllib.parse.urlencode(form).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        with self.lock:
            if self.cookie:
                headers["Cookie"] = f"quelmo_session={self.cookie}"
        connection = http.client.HTTPConnection(HOST, PORT, timeout=timeout)
        try:
            connection.request(method, path, body=data, headers=headers)
            response = connection.getresponse()
            text = response.read()
            for header, value in response.getheaders():
                match = re.match(r"quelmo_session=([^;]*)", value) if header.lower() == "set-cookie" else None
                if match and match.group(1):
                    with self.lock:
                        self.cookie = match.group(1)
            return response.status, text
        finally:
            connection.close()

    def log_in(self, password):
        status, _ = self.request("POST", "/login", form={"username": "admin", "password": password})
        me_status, me = self.request("GET", "/api/me")
        if self.cookie is None or me_status != 200 or json.loads(me).get("username") != "admin":
            raise Failure(f"login as admin failed (POST /login {status}, /api/me {me_status})")


class Model:
    """What the data files may hold, given the answers seen so far.

    Every piece of state is a set of possible values: an answered change maps
    each possibility through the change; a change cut off by the kill keeps
    both the old and the changed possibilities. A check after a kill narrows
    each set to the value seen in the file.
    """

    def __init__(self):
        self.switches = {ip: {ABSENT} for ip in SWITCH_ADDRESSES}
        self.settings = {None}  # (cpu_pct, subject_prefix); None: never saved
        self.acked_since = {key: None for key in ALERT_KEYS}  # latest answered ack's send time

    @staticmethod
    def apply_switch(state, op):
        if op["kind"] == "remove":
            return ABSENT
        return op["community"] if state is ABSENT else state

    def record(self, op):
        answered = op["status"] == 200
        if op["kind"] in ("add", "remove"):
            before = self.switches[op["ip"]]
            after = {self.apply_switch(state, op) for state in before}
            self.switches[op["ip"]] = after if answered else before | after
        elif op["kind"] == "settings":
            value = (op["cpu_pct"], op["prefix"])
            self.settings = {value} if answered else self.settings | {value}
        elif op["kind"] in ("ack", "ack_all") and answered:
            for key in ([op["key"]] if op["kind"] == "ack" else ALERT_KEYS):
                previous = self.acked_since[key]
                self.acked_since[key] = max(previous or 0, op["sent"])


class Workload:
    """Worker threads that send writes until told to stop or the server dies."""

    def __init__(self, client, rng, counter, workers):
        self.client, self.rng, self.counter = client, rng, counter
        self.workers = workers
        self.lock = threading.Lock()
        self.busy = set()  # channels with a request in flight: switch addresses, "settings"
        self.done = []
        self.stop = threading.Event()
        self.threads = []

    def next_op(self):
        with self.lock:
            self.counter[0] += 1
            n = self.counter[0]
            roll = self.rng.random()
            free = [ip for ip in SWITCH_ADDRESSES if ip not in self.busy]
            if roll < 0.60 and free:
                ip = self.rng.choice(free)
                self.busy.add(ip)
                if self.rng.random() < 0.6:
                    return {"kind": "add", "ip": ip, "community": f"kill-{n}", "channel": ip}
                return {"kind": "remove", "ip": ip, "channel": ip}
            if roll < 0.72 and "settings" not in self.busy:
                self.busy.add("settings")
                return {"kind": "settings", "cpu_pct": n, "prefix": f"[kill {n}]", "channel": "settings"}
            if roll < 0.80:
                return {"kind": "polling", "interval": self.rng.choice(POLL_INTERVALS), "channel": None}
            if roll < 0.95:
                return {"kind": "ack", "key": self.rng.choice(ALERT_KEYS), "channel": None}
            return {"kind": "ack_all", "channel": None}

    def send(self, op):
        kind = op["kind"]
        if kind == "add":
            return self.client.request("POST", "/api/switches", {"ip": op["ip"], "community": op["community"]})
        if kind == "remove":
            return self.client.request("DELETE", f"/api/switches/{op['ip']}")
        if kind == "settings":
            body = {"thresholds": {"cpu_pct": op["cpu_pct"]}, "email": {"subject_prefix": op["prefix"]}}
            return self.client.request("POST", "/api/alert_config", body)
        if kind == "polling":
            return self.client.request("POST", "/api/config/polling", {"interval": op["interval"]})
        if kind == "ack":
            key = urllib.parse.quote(op["key"], safe="-_.!~*'()")  # encodeURIComponent
            return self.client.request("POST", f"/api/alerts/{key}/acknowledge")
        return self.client.request("POST", "/api/alerts/acknowledge_all")

    def work(self):
        while not self.stop.is_set():
            op = self.next_op()
            op["sent"] = time.time()
            try:
                op["status"], op["answer"] = self.send(op)
            except (OSError, http.client.HTTPException):
                op["status"] = None  # cut off: applied or not, nobody knows
            with self.lock:
                self.busy.discard(op["channel"])
                self.done.append(op)
            if op["status"] is None:
                return

    def start(self):
        self.threads = [threading.Thread(target=self.work, daemon=True) for _ in range(self.workers)]
        for thread in self.threads:
            thread.start()

    def join(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(60)
            if thread.is_alive():
                raise Failure("a request did not end within 60 s of the kill")


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def check_files(data, model, problems):
    """Checks the data directory against the model and narrows the model."""
    for name in DATA_FILES:
        path = os.path.join(data, name)
        if name in ("users.json", "switches.json", "alert_state.json") and not os.path.exists(path):
            problems.append(f"{name} is missing")
    parsed = {}
    for name in DATA_FILES:
        path = os.path.join(data, name)
        if os.path.exists(path):
            try:
                parsed[name] = read_json(path)
            except (ValueError, UnicodeDecodeError) as e:
                problems.append(f"{name} does not parse: {e}")
    for entry in os.listdir(data):
        if ".tmp" in entry:
            base = entry.split(".tmp")[0]
            # A first save of the alert settings cut by the kill leaves no file, as no save
            # at all does: allowed while no answered save says otherwise.
            first_save_cut = base == "alert_config.json" and None in model.settings
            if base not in parsed and base in DATA_FILES and not first_save_cut:
                problems.append(f"temporary file {entry} left while {base} is missing or broken")

    users = parsed.get("users.json")
    if users is not None and not (isinstance(users, dict) and "admin" in users):
        problems.append("users.json has no admin")

    switches = parsed.get("switches.json")
    if switches is not None:
        listed = switches.get("switches") if isinstance(switches, dict) else None
        if not isinstance(listed, list):
            problems.append("switches.json has no list of switches")
            listed = []
        found = {}
        for entry in listed:
            ip = entry.get("ip") if isinstance(entry, dict) else None
            if ip in found:
                problems.append(f"switches.json lists {ip} twice")
            found[ip] = entry.get("community") if isinstance(entry, dict) else None
        for ip in found:
            if ip not in model.switches:
                problems.append(f"switches.json holds {ip}, which was never added")
        for ip, possible in model.switches.items():
            state = found.get(ip, ABSENT)
            if state not in possible:
                problems.append(f"switch {ip}: file holds {state!r}, answered writes allow {sorted(map(repr, possible))}")
            model.switches[ip] = {state}

    config = parsed.get("alert_config.json")
    stored = None  # no settings saved yet
    if config is not None:
        try:
            stored = (config["thresholds"]["cpu_pct"], config["email"]["subject_prefix"])
        except (KeyError, TypeError):
            problems.append("alert_config.json lacks thresholds.cpu_pct or email.subject_prefix")
            stored = "unreadable"
    if stored != "unreadable" and stored not in model.settings:
        problems.append(f"alert settings: file holds {stored!r}, answered writes allow "
                        f"{sorted(map(repr, model.settings))}")
    model.settings = {stored}

    state = parsed.get("alert_state.json")
    if state is not None:
        if not isinstance(state, dict):
            problems.append("alert_state.json does not hold an object")
            state = {}
        for key, seeded in SEEDED_STATE.items():
            entry = state.get(key)
            if not isinstance(entry, dict):
                problems.append(f"alert state lost {key!r}")
                continue
            for member, value in seeded.items():
                if entry.get(member) != value:
                    problems.append(f"alert state {key!r}: {member} is {entry.get(member)!r}, not {value!r}")
            since = model.acked_since.get(key)
            if since is not None:
                ack_at = entry.get("ack_at")
                if entry.get("acknowledged") is not True or not isinstance(ack_at, str):
                    problems.append(f"answered acknowledgement of {key!r} is not in the state")
                elif ack_at < local_time_text(since):
                    problems.append(f"{key!r} acknowledged at {ack_at}, before the answered request "
                                    f"({local_time_text(since)})")


def read_password(data, server):
    """The first administrator's password, once the first start has written it."""
    path = os.path.join(data, "initial_admin_password")
    deadline = time.monotonic() + 30
    while not os.path.exists(path):
        if server.process.poll() is not None or time.monotonic() > deadline:
            raise Failure("quelmo wrote no initial_admin_password")
        time.sleep(0.02)
    with open(path) as f:
        return f.read().strip()


def check_restarted(client, data, problems):
    """The restarted server holds the inventory of the file and the default interval."""
    status, text = client.request("GET", "/api/switches")
    if status != 200:
        problems.append(f"GET /api/switches after restart answered {status}")
        return
    listed = sorted(s["ip"] for s in json.loads(text))
    in_file = sorted(s["ip"] for s in read_json(os.path.join(data, "switches.json"))["switches"])
    if listed != in_file:
        problems.append(f"after restart the server lists {listed}, the file holds {in_file}")
    status, text = client.request("GET", "/api/config/polling")
    if status != 200 or json.loads(text).get("interval") != 60:
        problems.append(f"after restart the polling interval is {text!r}, not 60")


def run(args):
    rng = random.Random(args.seed)
    home = tempfile.mkdtemp(prefix="quelmo-kill-")
    data = os.path.join(home, "Quelmo")
    os.makedirs(data)
    with open(os.path.join(data, "alert_state.json"), "w") as f:
        f.write(json.dumps(SEEDED_STATE, indent=2))
    log = os.path.join(home, "quelmo.log")
    server = Server(os.path.abspath(args.binary), home, log)
    model = Model()
    counter = [0]
    totals = {"kills": 0, "answered": 0, "cut_off": 0, "refused": 0}
    problems = []
    print(f"kill test: {args.kills} kills, seed {args.seed}, HOME {home}", flush=True)
    try:
        for round_number in range(1, args.kills + 1):
            server.start()
            if round_number > 1:
                # What the last kill left must hold before anything new is written.
                check_files(data, model, problems)
            password = read_password(data, server)
            client = Client()
            client.log_in(password)
            if round_number > 1:
                check_restarted(client, data, problems)
            workload = Workload(client, rng, counter, args.workers)
            workload.start()
            # Mostly mid-stream; sometimes at once, sometimes after a longer run.
            shape = rng.random()
            delay = rng.uniform(0, 0.05) if shape < 0.2 else rng.uniform(0.05, args.max_delay)
            time.sleep(delay)
            server.kill()
            totals["kills"] += 1
            workload.join()
            for op in sorted(workload.done, key=lambda o: o["sent"]):
                model.record(op)
                if op["status"] is None:
                    totals["cut_off"] += 1
                elif op["status"] == 200:
                    totals["answered"] += 1
                else:
                    totals["refused"] += 1
                    problems.append(f"{op['kind']} {op.get('ip') or op.get('key') or ''} answered "
                                    f"{op['status']}: {op['answer'][:200]!r}")
            check_files(data, model, problems)
            if problems:
                break
            if round_number % 10 == 0:
                print(f"  {round_number} kills, {totals['answered']} writes answered, "
                      f"{totals['cut_off']} cut off", flush=True)
    finally:
        server.kill()
    leftovers = [e for e in os.listdir(data) if ".tmp" in e]
    print(f"kills: {totals['kills']}, writes answered 200: {totals['answered']}, "
          f"cut off by a kill: {totals['cut_off']}, other answers: {totals['refused']}, "
          f"temporary files left in the data directory: {len(leftovers)}")
    if problems:
        print("FAILED:")
        for problem in problems:
            print("  " + problem)
        print(f"data directory and server log kept in {home}")
        return 1
    if not args.keep:
        shutil.rmtree(home, ignore_errors=True)
    print("all checks held")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", default="build/quelmo")
    parser.add_argument("--kills", type=int, default=200)
    parser.add_argument("--workers", type=int, default=4, help="parallel connections")
    parser.add_argument("--max-delay", type=float, default=1.5, help="longest run before a kill, s")
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--keep", action="store_true", help="keep the temporary HOME")
    args = parser.parse_args()
    if not os.access(args.binary, os.X_OK):
        print(f"no quelmo binary at {args.binary}", file=sys.stderr)
        return 2
    try:
        return run(args)
    except Failure as e:
        print(f"FAILED: {e}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
