#!/usr/bin/env python3
"""End to end: the owner's side of a running agent, with the development hub.

  owner_e2e.py <agent> <devhub> <llama-server double> <tiny model writer> <fakes dir>

Battery: with CALVEX_RESERVE unset, the built-in engine's models are shed
when the machine goes on battery and the hub says not to run on battery;
heartbeats say "battery". The battery is a power-supply folder mounted over
/sys/class/power_supply in a mount namespace of the agent's own (skipped
where that is not possible).

Sleep: with the login manager's tool (a double of systemd-inhibit that
records its hold while it runs) first on PATH, the agent holds off idle sleep
while a streamed job runs and only then, `agent ctl status` says so, and the
hold dies with a SIGKILLed agent. Without a login manager the agent says so
once in its log and serves all the same.
"""
import json
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_lib"))
from harness import Hub, check, ctl_status, enroll, fake_battery, model_loaded, run_dir, servers_using, stop, wait

AGENT, DEVHUB, DOUBLE, TINY, FAKES = [os.path.abspath(a) for a in sys.argv[1:6]]


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    # A zombie is no holder either.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class Agent:
    def __init__(self, tmp, name, hub, env, wrap=None):
        self.tmp, self.name = tmp, name
        self.dir = os.path.join(tmp, name)
        base = {k: v for k, v in os.environ.items()
                if k not in ("CALVEX_ENGINE", "CALVEX_RESERVE", "CALVEX_ENROLLMENT_TOKEN", "CALVEX_RUN_ON_BATTERY")
                and not k.startswith("FAKE_")}
        self.env = dict(base, CALVEX_HUB_URL=hub.ws, CALVEX_DATA_DIR=self.dir, **env)
        self.node = enroll(AGENT, name, self.env)
        self.start(wrap)

    def start(self, wrap=None):
        self.log = open(os.path.join(self.tmp, self.name + ".log"), "a")
        self.proc = subprocess.Popen((wrap or []) + [AGENT, "run"], env=self.env, stderr=self.log)

    def status(self):
        return ctl_status(AGENT, self.env)

    def log_text(self):
        return open(os.path.join(self.tmp, self.name + ".log")).read()

    def stop(self):
        return stop(self.proc)


def battery(tmp):
    found = fake_battery(tmp)
    if not found:
        print("skipped: the battery run (needs a mount namespace to show a battery)")
        return
    supplies, status, unshare = found
    files = os.path.join(tmp, "files")
    os.makedirs(files)
    subprocess.run([TINY, os.path.join(files, "m.gguf")], check=True)
    hub = Hub(DEVHUB, tmp, files)
    env = {"PATH": os.path.dirname(DOUBLE) + ":" + os.environ["PATH"], "CALVEX_ENGINE_SANDBOX": "false"}
    wrap = [unshare, "-m", "sh", "-c", f'mount --bind "$1" /sys/class/power_supply && exec "$2" "$3"', "sh",
            supplies]
    agent = Agent(tmp, "battery", hub, env, wrap)
    node, models = agent.node, os.path.join(agent.dir, "models")
    try:
        hub.admin("POST", f"/admin/nodes/{node}/script",
                  {"config": {"enabled": True, "run_on_battery": False},
                   "desired": [{"id": "a", "download_ref": hub.http + "/files/m.gguf"}]})
        wait(lambda: model_loaded(hub.heartbeats(node), "a") and servers_using(models), 60,
             "battery: the model loads on mains")
        check("battery: no reserve loop without CALVEX_RESERVE",
              "vram reserve loop enabled" not in agent.log_text(), agent.log_text()[-400:])
        hb = hub.heartbeats(node)[-1]
        check("battery: on mains the reason is unknown", hb.get("reason") == "unknown", hb)

        with open(status, "w") as f:
            f.write("Discharging\n")
        wait(lambda: not servers_using(models), 45, "battery: on battery the model is shed")
        wait(lambda: hub.heartbeats(node)[-1].get("reason") == "battery", 10, "battery: heartbeats say battery")
        shed = [json.loads(l) for l in agent.log_text().splitlines() if '"vram reserve: shed models"' in l]
        check("battery: the shed is logged with its reason",
              len(shed) == 1 and shed[0].get("reason") == "battery" and shed[0].get("unload") == ["a"], shed)
        check("battery: SIGTERM stops the agent", agent.stop() == 0)
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
        hub.stop()


def long_job(hub, node, rid, words):
    text = " ".join(["w"] * words)
    return hub.admin("POST", "/admin/jobs",
                     {"node_id": node, "wait_ms": 60000, "options": {"omit_payloads": True},
                      "dispatch": {"request_id": rid, "model": "echo/echo-1", "kind": "chat",
                                   "chat": {"model": "echo/echo-1", "stream": True,
                                            "messages": [{"role": "user", "content": text}]}}},
                     timeout=90)


def in_background(f, *args):
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("v", f(*args)), daemon=True)
    t.start()
    return t, result


def sleep_hold(tmp):
    holds_dir = os.path.join(tmp, "inhibit")
    bin_dir = os.path.join(tmp, "inhibit-bin")
    os.makedirs(bin_dir)
    os.symlink(os.path.join(FAKES, "systemd-inhibit"), os.path.join(bin_dir, "systemd-inhibit"))

    def holds():
        """Pids of the holders that still hold (their process runs)."""
        d = os.path.join(holds_dir, "holds")
        return [int(p) for p in (os.listdir(d) if os.path.isdir(d) else []) if alive(int(p))]

    def holder_processes():
        """Pids of every process under a holder (they carry its FAKE_INHIBIT_DIR)."""
        mark = f"FAKE_INHIBIT_DIR={holds_dir}".encode()
        pids = []
        for d in os.listdir("/proc"):
            try:
                with open(f"/proc/{d}/environ", "rb") as f:
                    if mark in f.read().split(b"\0") and alive(int(d)) and int(d) != agent.proc.pid:
                        pids.append(int(d))
            except (OSError, ValueError):
                pass
        return pids

    hub = Hub(DEVHUB, tmp)
    env = {"PATH": bin_dir + ":" + os.environ["PATH"], "CALVEX_ENGINE": "echo", "FAKE_INHIBIT_DIR": holds_dir}
    agent = Agent(tmp, "sleep", hub, env)
    node = agent.node
    try:
        wait(lambda: (agent.status() or {}).get("connected"), 20, "sleep: the agent connects")
        check("sleep: idle, nothing is held", not holds() and agent.status().get("sleep_inhibitor") == "released",
              agent.status())

        t, res = in_background(long_job, hub, node, "s1", 1500)
        wait(lambda: (agent.status() or {}).get("inflight") == 1, 10, "sleep: the job is in flight")
        wait(lambda: holds(), 10, "sleep: held while the job streams")
        wait(lambda: agent.status().get("sleep_inhibitor") == "held", 10, "sleep: ctl status shows it held")
        check("sleep: one hold for the job", len(holds()) == 1, holds())
        first = holds()
        t.join(90)
        check("sleep: the job ended with its trailer", (res.get("v") or {}).get("state") == "done", res)
        wait(lambda: not holds(), 10, "sleep: released after the job")
        wait(lambda: agent.status().get("sleep_inhibitor") == "released", 10, "sleep: ctl status shows it released")
        check("sleep: the holder has ended", first and not alive(first[0]), first)

        t, res = in_background(long_job, hub, node, "s2", 3000)
        wait(lambda: holds(), 10, "sleep: held again for the next job")
        agent.proc.kill()
        agent.proc.wait()
        wait(lambda: not holds(), 5, "sleep: the hold dies with a SIGKILLed agent")
        wait(lambda: not holder_processes(), 5, "sleep: nothing of the holder outlives the agent")
        t.join(90)

        # No login manager: said once, and jobs are served all the same.
        agent.env["FAKE_INHIBIT_NO_BUS"] = "1"
        agent.start()
        wait(lambda: (agent.status() or {}).get("connected"), 20, "sleep: the agent connects again")
        for rid in ("n1", "n2"):
            job = long_job(hub, node, rid, 50)
            check(f"sleep: without a login manager job {rid} is served", job.get("state") == "done", job)
        warned = [l for l in agent.log_text().splitlines()
                  if '"msg":"cannot hold off idle sleep while jobs run; going on without"' in l]
        check("sleep: without a login manager it is said once",
              len(warned) == 1 and '"level":"WARN"' in warned[0] and "Failed to inhibit" in warned[0], warned)
        check("sleep: ctl status shows it unavailable", agent.status().get("sleep_inhibitor") == "unavailable",
              agent.status())
        check("sleep: SIGTERM stops the agent", agent.stop() == 0)
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
        hub.stop()


def main():
    with run_dir("calvex-owner-e2e-", names=("battery.log", "sleep.log"),
                 skip='"level":"INFO","msg":"s', note="last 40 lines but sizing and starting") as tmp:
        battery(tmp)
        sleep_hold(tmp)


main()
