"""What the end-to-end scripts share: checks that report and carry on,
polling with a deadline, JSON calls, the development hub with its admin API,
finding llama-server children, stopping the agent, and the end of a run
(logs shown on failure, the temporary folder removed, the exit status).

A script imports it from the folder beside its own:

  sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_lib"))
  from harness import check, wait, ...
"""
import contextlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

# What failed, in order; a script exits 1 when it is not empty.
failures = []
# How much of a failure's detail is shown; a script may set its own.
detail_limit = 400


def check(what, cond, detail=""):
    """Prints "ok: what" or "FAIL: what (detail)", the detail cut to
    detail_limit characters, and records a failure."""
    detail = str(detail)
    if len(detail) > detail_limit:
        detail = detail[:detail_limit] + "..."
    print(("ok: " if cond else "FAIL: ") + what + ("" if cond else f" ({detail})"), flush=True)
    if not cond:
        failures.append(what)
    return cond


def wait(pred, secs, what):
    """pred's first true value within secs (exceptions count as not yet);
    a failed check named what, and None, when none comes."""
    end = time.time() + secs
    last = None
    while time.time() < end:
        try:
            v = pred()
            if v:
                return v
        except Exception as e:
            last = e
        time.sleep(0.05)
    check(what, False, f"not within {secs} s" + (f" (last error: {last!r})" if last else ""))
    return None


def call(method, url, body=None, timeout=60, headers=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers=dict({"Content-Type": "application/json"}, **(headers or {})))
    with urllib.request.urlopen(req, timeout=timeout) as r:
        text = r.read().decode()
    return json.loads(text) if text else None


def servers_using(path, inside=False, with_exe=False, program="llama-server"):
    """Pids of program's processes (llama-server unless named) whose command
    line mentions path; with inside, only those with an argument that is path
    or lies inside it. With with_exe, (pid, executable) pairs."""
    found = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/cmdline", "rb") as f:
                raw = f.read()
            exe = os.readlink(f"/proc/{d}/exe") if with_exe else None
        except OSError:
            continue
        if inside:
            args = raw.decode(errors="replace").split("\0")
            match = any(program in a for a in args) and any(a == path or a.startswith(path + "/")
                                                                  for a in args)
        else:
            cmd = raw.replace(b"\0", b" ").decode(errors="replace")
            match = program in cmd and path in cmd
        if match:
            found.append((int(d), exe) if with_exe else int(d))
    return found


def model_state(hbs, mid):
    """The model's entry in the newest heartbeat that lists models (the list
    is sent only when it changed)."""
    for hb in reversed(hbs or []):
        if "models" in hb:
            for m in hb["models"] or []:
                if m["id"] == mid:
                    return m
            return None
    return None


def model_loaded(hbs, mid):
    """Whether the newest heartbeat that lists models lists mid as loaded."""
    for hb in reversed(hbs or []):
        if "models" in hb:
            return any(m["id"] == mid and m.get("loaded") for m in hb["models"] or [])
    return False


def chat_dispatch(rid, model, text):
    return {"request_id": rid, "model": model, "kind": "chat",
            "chat": {"model": model, "stream": True, "messages": [{"role": "user", "content": text}]}}


def fake_battery(tmp):
    """A power-supply folder under tmp with one battery, charging, that a
    mount namespace can lay over /sys/class/power_supply: (the folder, the
    battery's status file, the unshare program), or None where that cannot
    be done here."""
    supplies = os.path.join(tmp, "power_supply")
    os.makedirs(os.path.join(supplies, "BAT0"))
    with open(os.path.join(supplies, "BAT0", "type"), "w") as f:
        f.write("Battery\n")
    status = os.path.join(supplies, "BAT0", "status")
    with open(status, "w") as f:
        f.write("Charging\n")
    unshare = shutil.which("unshare")
    probe = unshare and subprocess.run([unshare, "-m", "sh", "-c", f"mount --bind {supplies} /sys/class/power_supply"],
                                       capture_output=True)
    if not probe or probe.returncode != 0:
        return None
    return supplies, status, unshare


class Hub:
    """The development hub on a free loopback port.

    files is served under /files/ (at bps bytes a second when bps is given),
    each of tokens enrolls a node, args go to the hub as they are; the hub
    writes its addresses to ready (a fresh folder under tmp when None)."""

    def __init__(self, devhub, tmp, files=None, bps=None, tokens=("tok",), args=(), ready=None, start_secs=20,
                 stdout=None):
        ready = ready or os.path.join(tempfile.mkdtemp(dir=tmp), "hub-ready.json")
        cmd = [devhub, "-addr", "127.0.0.1:0", "-ready-file", ready, "-quiet", "-heartbeat-ms", "300"]
        for t in tokens:
            cmd += ["-enroll-token", t]
        if files:
            cmd += ["-files", files]
        if bps is not None:
            cmd += ["-files-bps", str(bps)]
        self.proc = subprocess.Popen(cmd + list(args), stdout=stdout)
        self.urls = wait(lambda: os.path.getsize(ready) > 0 and json.load(open(ready)), start_secs, "devhub starts")
        self.http, self.ws = self.urls["http"], self.urls["ws"]

    def admin(self, method, path, body=None, timeout=60):
        return call(method, self.http + path, body, timeout)

    def heartbeats(self, node):
        evs = self.admin("GET", f"/admin/nodes/{node}/heartbeats?since=0&min=1&wait_ms=5000")
        return [e["detail"] for e in evs.get("events") or []]

    def events(self, node, types, since=0, wait_ms=0, min_count=1):
        q = f"/admin/events?node={node}&type={types}&since={since}&min={min_count}&wait_ms={wait_ms}"
        return self.admin("GET", q)["events"]

    def job(self, node, dispatch, wait_ms=30000):
        return self.admin("POST", "/admin/jobs", {"node_id": node, "wait_ms": wait_ms, "dispatch": dispatch})

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(20)


def enroll(agent, name, env, token="tok", cwd=None):
    """The node id `agent enroll` gives, checked as "name: enroll"."""
    out = subprocess.run([agent, "enroll", token], env=env, capture_output=True, text=True, cwd=cwd)
    check(f"{name}: enroll", out.returncode == 0, out.stderr)
    return out.stdout.strip().removeprefix("enrolled as ")


def ctl_status(agent, env):
    """`agent ctl status` as JSON, None when it fails."""
    out = subprocess.run([agent, "ctl", "status"], env=env, capture_output=True, text=True, timeout=20)
    return json.loads(out.stdout) if out.returncode == 0 else None


def stop(proc):
    """SIGTERM, then the exit status within 30 s (None, and SIGKILL, past it)."""
    proc.send_signal(signal.SIGTERM)
    try:
        return proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        return None


def kill(proc):
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def show_logs(tmp, names=None, last=40, skip=None, note=None):
    """When something failed: the last lines of each log in tmp (names, or
    every *.log), leaving out lines that contain skip."""
    if not failures:
        return
    for name in names if names is not None else sorted(n for n in os.listdir(tmp) if n.endswith(".log")):
        p = os.path.join(tmp, name)
        if os.path.exists(p):
            lines = [l for l in open(p).readlines() if skip is None or skip not in l]
            print(f"--- {name} ({note or f'last {last} lines'})")
            print("".join(lines[-last:]))


def remove(tmp):
    """Removes tmp, or keeps it and says so when KEEP_E2E is set."""
    if not os.environ.get("KEEP_E2E"):
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print("kept", tmp)


def exit_status():
    if failures:
        print(f"{len(failures)} failure(s)")
        sys.exit(1)


@contextlib.contextmanager
def run_dir(prefix, **logs):
    """A temporary folder for one run: on the way out, the logs when
    something failed (logs as for show_logs), the folder removed, and exit
    status 1 after failures."""
    tmp = tempfile.mkdtemp(prefix=prefix)
    try:
        yield tmp
    finally:
        show_logs(tmp, **logs)
        remove(tmp)
    exit_status()
