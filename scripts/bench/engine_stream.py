"""Driver of scripts/bench/engine-stream (see there)."""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BUILD, TOKENS = sys.argv[1], int(sys.argv[2])
AGENT = os.path.join(BUILD, "services/agent/cmd/agent/agent")
DOUBLE = os.path.join(BUILD, "fakes/bin/llama-server")
TINY = os.path.join(BUILD, "fakes/write_tiny_model")
DEVHUB = os.path.join(BUILD, "tools/devhub")
FLOOR = os.path.join(BUILD, "services/agent/cmd/agent/agent_relay_floor")
TICK = os.sysconf("SC_CLK_TCK")


def call(method, url, body=None, timeout=300):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=timeout) as r:
        text = r.read().decode()
    return json.loads(text) if text else None


def wait(pred, secs):
    end = time.time() + secs
    while time.time() < end:
        try:
            if pred():
                return True
        except Exception:
            pass
        time.sleep(0.05)
    raise SystemExit("timed out")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Setup:
    def __init__(self, tmp, engine_env):
        files = os.path.join(tmp, "files")
        os.makedirs(files, exist_ok=True)
        subprocess.run([TINY, os.path.join(files, "m.gguf")], check=True)
        ready = os.path.join(tempfile.mkdtemp(dir=tmp), "ready.json")
        self.hub = subprocess.Popen([DEVHUB, "-addr", "127.0.0.1:0", "-ready-file", ready, "-quiet",
                                     "-enroll-token", "tok", "-heartbeat-ms", "500", "-files", files])
        wait(lambda: os.path.getsize(ready) > 0, 20)
        urls = json.load(open(ready))
        self.http = urls["http"]
        data = tempfile.mkdtemp(dir=tmp)
        env = dict(os.environ, CALVEX_HUB_URL=urls["ws"], CALVEX_DATA_DIR=data, CALVEX_ENGINE_SANDBOX="false",
                   CALVEX_LOG_LEVEL="warn", PATH=os.path.dirname(DOUBLE) + ":" + os.environ["PATH"],
                   CALVEX_SERVING_PROFILE="datacenter", CALVEX_VRAM_BUDGET_MB="65536", CALVEX_MAX_PARALLEL="63",
                   **engine_env)
        out = subprocess.run([AGENT, "enroll", "tok"], env=env, capture_output=True, text=True, check=True)
        self.node = out.stdout.strip().removeprefix("enrolled as ")
        self.agent = subprocess.Popen([AGENT, "run"], env=env, stderr=subprocess.DEVNULL)

    def admin(self, method, path, body=None):
        return call(method, self.http + path, body)

    def close(self):
        self.agent.send_signal(signal.SIGTERM)
        self.agent.wait(30)
        self.hub.send_signal(signal.SIGTERM)
        self.hub.wait(20)


def perf_start(pid):
    """perf stat on the agent (every thread, those started later too, and
    the processes it starts), or None where perf is missing or not allowed."""
    if not shutil.which("perf"):
        return None
    out = tempfile.NamedTemporaryFile("w+", suffix=".perf")
    p = subprocess.Popen(["perf", "stat", "-x", ",", "-o", out.name, "-e",
                          "context-switches,raw_syscalls:sys_enter", "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.2)
    if p.poll() is not None:
        return None
    return p, out


def perf_stop(handle):
    """{"context-switches": n, "raw_syscalls:sys_enter": n} or {}."""
    if not handle:
        return {}
    p, out = handle
    p.send_signal(signal.SIGINT)
    p.wait(10)
    got = {}
    for line in open(out.name):
        parts = line.strip().split(",")
        if len(parts) > 3 and parts[0] and parts[0][0].isdigit():
            got[parts[2]] = float(parts[0])
    out.close()
    return got


def run_jobs(s, model, n, message):
    s.admin("DELETE", "/admin/records")
    perf = perf_start(s.agent.pid)
    before = cpu_seconds(s.agent.pid)

    def one(i):
        s.admin("POST", "/admin/jobs", {"node_id": s.node, "wait_ms": 600000, "dispatch": {
            "request_id": f"j{i}", "model": model, "kind": "chat",
            "chat": {"model": model, "stream": True, "messages": [{"role": "user", "content": message}]}}})

    threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
    start = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.time() - start
    cpu = cpu_seconds(s.agent.pid) - before
    counted = perf_stop(perf)
    jobs = s.admin("GET", "/admin/jobs?frames=1")
    jobs = jobs if isinstance(jobs, list) else jobs.get("jobs", [])
    lat, pieces = [], 0
    for j in jobs:
        for f in j.get("frames") or []:
            if f.get("kind") != "data":
                continue
            pieces += 1
            for word in f.get("text", "").split():
                if word.isdigit() and len(word) > 15:
                    lat.append((f["t_unix_nano"] - int(word)) / 1000)
    return pieces, cpu, took, lat, counted


def report(label, n, pieces, cpu, took, lat, counted=None):
    line = f"{label:<10} {n:>3} jobs  {pieces:>7} pieces  {pieces / took:>9.0f} pieces/s  " \
           f"agent CPU {cpu * 1e6 / max(pieces, 1):>6.1f} us/piece"
    if counted and "context-switches" in counted and "raw_syscalls:sys_enter" in counted:
        line += f"  switches {counted['context-switches'] / max(pieces, 1):>5.1f}" \
                f"  syscalls {counted['raw_syscalls:sys_enter'] / max(pieces, 1):>5.1f} /piece"
    median = None
    if lat:
        lat.sort()
        median = statistics.median(lat)
        line += f"  latency median {median:>7.1f} us  p99 {lat[int(len(lat) * 0.99) - 1]:>8.1f} us"
    print(line, flush=True)
    return cpu * 1e6 / max(pieces, 1), median


def floor(pieces):
    """The relay floor's CPU per piece and median latency (agent_relay_floor)."""
    out = subprocess.run([FLOOR, str(pieces), "2000"], capture_output=True, text=True, check=True).stdout
    print(f"floor        1 relay   {out.strip()}", flush=True)
    words = out.split()
    return float(words[words.index("CPU") + 1]), float(words[words.index("median") + 1])


def main():
    tmp = tempfile.mkdtemp(prefix="calvex-stream-bench-")
    try:
        s = Setup(tmp, {})
        s.admin("POST", f"/admin/nodes/{s.node}/script",
                {"desired": [{"id": "m", "download_ref": s.http + "/files/m.gguf", "type": "chat"}]})
        wait(lambda: any(m.get("loaded") for m in (s.admin("GET", f"/admin/nodes/{s.node}").get("models") or [])),
             60)
        # As fast as the double can write: throughput and CPU; the latency
        # is then mostly the backlog of a saturated pipeline. Paced at one
        # token per 2 ms a job (32,000 pieces/s at 64 jobs), nothing queues
        # and the latency is what the agent adds to each piece.
        fast = "fake:" + json.dumps({"stamp": TOKENS})
        paced = "fake:" + json.dumps({"stamp": max(TOKENS // 4, 1), "delay_ms": 2})
        for n in (1, 64):
            report("builtin", n, *run_jobs(s, "m", n, fast))
            got = report("  paced", n, *run_jobs(s, "m", n, paced))
            if n == 1:
                lone = got
        s.close()
        # The least a process relaying lone pieces costs here: one wake-up, a
        # read and a send per piece, between loopback TCP sockets as the
        # agent's are.
        floor_cpu, floor_median = floor(max(TOKENS // 4, 1))
        print(f"one paced job against the floor: CPU {lone[0] / floor_cpu:.2f} x ({lone[0]:.1f} us against "
              f"{floor_cpu:.1f} us; goal 25 us)" + (f", latency median {lone[1] / floor_median:.2f} x "
              f"({lone[1]:.1f} us against {floor_median:.1f} us; goal 200 us)" if lone[1] else ""), flush=True)

        s = Setup(tmp, {"CALVEX_ENGINE": "echo"})
        wait(lambda: s.admin("GET", f"/admin/nodes/{s.node}").get("connected"), 30)
        words = " ".join(["w"] * (TOKENS // 4))
        for n in (1, 64):
            report("echo", n, *run_jobs(s, "echo/echo-1", n, words))
        s.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


main()
