#!/usr/bin/env python3
"""End to end: the agent binary's children, driven by the development hub,
with the llama-server double first on PATH.

  children_e2e.py <agent> <devhub> <llama-server double> <tiny model writer>

Lookalikes: with the models folder given as the relative "models", llama-servers
whose command lines merely contain that name (another folder called models, a
sibling "models-old") survive enroll and an agent start; only the one with a
model inside the agent's own models folder is killed.

Hung child: the child of a loaded model is stopped (SIGSTOP); jobs the hub
gives up on after 3 s leave the node's in-flight count within a few seconds
of each reset; the child is killed and replaced, and a later job succeeds.
"""
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_lib"))
import harness
from harness import Hub, chat_dispatch, check, enroll, model_state, run_dir, stop, wait

AGENT, DEVHUB, DOUBLE, TINY = sys.argv[1:5]


def servers_using(path):
    """Pids of llama-server processes with an argument inside path."""
    return harness.servers_using(path, inside=True)


def state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


class Agent:
    def __init__(self, tmp, name, hub, env, cwd=None):
        self.dir = os.path.join(tmp, name)
        self.cwd = cwd
        self.logpath = os.path.join(tmp, name + ".log")
        base = {k: v for k, v in os.environ.items()
                if k not in ("CALVEX_ENGINE", "CALVEX_RESERVE", "CALVEX_ENROLLMENT_TOKEN", "CALVEX_MODELS_DIR")}
        self.env = dict(base, CALVEX_HUB_URL=hub.ws, CALVEX_DATA_DIR=self.dir,
                        PATH=os.path.dirname(DOUBLE) + ":" + os.environ["PATH"], CALVEX_ENGINE_SANDBOX="false", **env)
        self.node = enroll(AGENT, name, self.env, cwd=cwd)
        self.proc = None

    def start(self):
        self.log = open(self.logpath, "a")
        self.proc = subprocess.Popen([AGENT, "run"], env=self.env, stderr=self.log, cwd=self.cwd)

    def logtext(self):
        return open(self.logpath).read()

    def stop(self):
        return stop(self.proc)


def lookalikes(tmp):
    """The start sweep kills only servers with an argument inside our folders."""
    hub = Hub(DEVHUB, tmp, tmp)
    home = os.path.join(tmp, "look")
    os.makedirs(home)
    ours = os.path.join(home, "models")
    sibling = os.path.join(home, "models-old")
    elsewhere = os.path.join(tmp, "elsewhere", "models")
    for d in (ours, sibling, elsewhere):
        os.makedirs(d, exist_ok=True)
        subprocess.run([TINY, os.path.join(d, "a.gguf")], check=True)
    procs = {}
    for name, d in (("ours", ours), ("sibling", sibling), ("elsewhere", elsewhere)):
        procs[name] = subprocess.Popen([DOUBLE, "--model", os.path.join(d, "a.gguf"), "--alias", name, "--port", "0"],
                                       stderr=subprocess.DEVNULL, start_new_session=True)
    agent = None
    try:
        # The folder as the owner may write it: relative, resolved from the agent's working directory.
        agent = Agent(tmp, "look-node", hub, {"CALVEX_MODELS_DIR": "models"}, cwd=home)
        try:
            procs["ours"].wait(20)
        except subprocess.TimeoutExpired:
            pass
        check("lookalikes: enroll kills the server inside our models folder",
              procs["ours"].poll() == -signal.SIGKILL, procs["ours"].poll())
        # Again, for the start of the agent itself.
        procs["ours"] = subprocess.Popen(
            [DOUBLE, "--model", os.path.join(ours, "a.gguf"), "--alias", "ours", "--port", "0"],
            stderr=subprocess.DEVNULL, start_new_session=True)
        agent.start()
        try:
            procs["ours"].wait(20)
        except subprocess.TimeoutExpired:
            pass
        check("lookalikes: the start kills the server inside our models folder",
              procs["ours"].poll() == -signal.SIGKILL, procs["ours"].poll())
        wait(lambda: hub.heartbeats(agent.node), 20, "lookalikes: the agent runs")
        for name in ("sibling", "elsewhere"):
            check(f"lookalikes: the server in {name} survives", procs[name].poll() is None, procs[name].poll())
        log = agent.logtext()
        check("lookalikes: one foreign kill logged per start",
              log.count("killed foreign llama-server referencing our data dirs") == 1, log[-400:])
        check("lookalikes: SIGTERM stops the agent", agent.stop() == 0)
    finally:
        for p in procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()
        if agent and agent.proc and agent.proc.poll() is None:
            agent.proc.kill()
        hub.stop()


def hung_child(tmp):
    """A stopped child is noticed, killed and replaced; jobs to it end."""
    files = os.path.join(tmp, "hung-files")
    os.makedirs(files)
    subprocess.run([TINY, os.path.join(files, "m.gguf")], check=True)
    hub = Hub(DEVHUB, tmp, files)
    agent = Agent(tmp, "hung-node", hub, {})
    node, models = agent.node, os.path.join(agent.dir, "models")
    stopped = None
    try:
        agent.start()
        hub.admin("POST", f"/admin/nodes/{node}/script",
                  {"desired": [{"id": "m", "download_ref": hub.http + "/files/m.gguf", "type": "chat"}]})
        wait(lambda: (model_state(hub.heartbeats(node), "m") or {}).get("loaded"), 60, "hung: the model loads")
        pids = servers_using(models)
        if not check("hung: one child runs", len(pids) == 1, pids):
            return
        stopped = pids[0]
        os.kill(stopped, signal.SIGSTOP)
        wait(lambda: state(stopped) == "T", 5, "hung: the child is stopped")

        def inflight():
            return hub.heartbeats(node)[-1].get("inflight", 0)

        # Each job is reset by the hub after 3 s; the node lets go of it at its
        # next keepalive (every 5 s), well before the next job comes.
        for i in range(3):
            hub.admin("POST", "/admin/jobs", {"node_id": node, "dispatch": chat_dispatch(f"h{i}", "m", "hello"),
                                              "options": {"reset_after_ms": 3000}})
            wait(lambda: inflight() == 1, 5, f"hung: job {i} is in flight")
            job = hub.admin("GET", f"/admin/jobs/h{i}?wait_ms=10000")
            check(f"hung: the hub resets job {i}", job["state"] == "reset", job["state"])
            reset_at = time.time()
            wait(lambda: inflight() == 0, 8, f"hung: job {i} leaves the in-flight count")
            print(f"  job {i}: in flight again 0 after {time.time() - reset_at:.1f} s", flush=True)

        wait(lambda: state(stopped) in (None, "Z"), 45, "hung: the stopped child is killed")
        log = agent.logtext()
        check("hung: the kill is logged", "llama-server stopped answering; killing it" in log, log[-400:])
        wait(lambda: [p for p in servers_using(models) if p != stopped and state(p) not in (None, "Z")], 30,
             "hung: a new child replaces it")
        wait(lambda: (model_state(hub.heartbeats(node), "m") or {}).get("loaded"), 30, "hung: the model is loaded again")
        job = hub.admin("POST", "/admin/jobs", {"node_id": node, "dispatch": chat_dispatch("after", "m", "hello again"),
                                                "wait_ms": 30000})
        job = hub.admin("GET", "/admin/jobs/after?wait_ms=30000&frames=1")
        text = "".join(f.get("text", "") for f in job.get("frames") or [] if f.get("kind") == "data")
        check("hung: a later job succeeds", job["state"] == "done" and text == "You said: hello again", job)
        check("hung: SIGTERM stops the agent", agent.stop() == 0)
        check("hung: no child outlives the agent", not servers_using(models), servers_using(models))
    finally:
        if stopped and state(stopped) == "T":
            os.kill(stopped, signal.SIGKILL)
        if agent.proc and agent.proc.poll() is None:
            agent.proc.kill()
        hub.stop()


def main():
    with run_dir("calvex-children-e2e-", names=("look-node.log", "hung-node.log"),
                 skip='"level":"INFO","msg":"s', note="last 40 lines but sizing and starting") as tmp:
        lookalikes(tmp)
        hung_child(tmp)


main()
