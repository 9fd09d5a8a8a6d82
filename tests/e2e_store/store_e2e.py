#!/usr/bin/env python3
"""End to end: the agent's model store, driven by the development hub.

  store_e2e.py <agent> <devhub> <llama-server double> <tiny model writer>

An abandoned download: the agent is killed while a model downloads, the hub
drops that model, and under a tight disk cap the next model's download
reclaims the abandoned partial file, not the whole model that is newer.

Two ids, one file name: "org/m" (a chat model) and "org_m" (a reasoning
model) sanitize to the same file name; desired together, each is downloaded
to its own file and answers as itself, also after a restart.

Exits 77 (skipped) when a program it needs is missing.
"""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_lib"))
import harness
from harness import check, enroll, kill, run_dir, stop, wait

AGENT, DEVHUB, DOUBLE, TINY = sys.argv[1:5]
MiB = 1 << 20


class Hub(harness.Hub):
    def __init__(self, tmp, files, bps):
        super().__init__(DEVHUB, tmp, files, bps)
        self.since = 0

    def desire(self, node, models):
        self.admin("POST", f"/admin/nodes/{node}/script", {"desired": models})

    def mark(self, node):
        """From now on, only heartbeats sent after this call count (a
        restarted agent's, not its predecessor's)."""
        evs = self.admin("GET", f"/admin/nodes/{node}/heartbeats?since=0&min=1&wait_ms=1")
        self.since = max([self.since] + [e["seq"] for e in evs.get("events") or []])

    def loaded(self, node, mid):
        """Whether the newest heartbeat that lists models shows mid loaded."""
        evs = self.admin("GET", f"/admin/nodes/{node}/heartbeats?since={self.since}&min=1&wait_ms=5000")
        for hb in reversed([e["detail"] for e in evs.get("events") or []]):
            if "models" in hb:
                return any(m["id"] == mid and m.get("loaded") for m in hb["models"] or [])
        return False

    def job(self, node, rid, model, text):
        """A streamed chat job's (reasoning, data) texts."""
        d = {"request_id": rid, "model": model, "kind": "chat",
             "chat": {"model": model, "stream": True, "messages": [{"role": "user", "content": text}]}}
        self.admin("POST", "/admin/jobs", {"node_id": node, "wait_ms": 30000, "dispatch": d})
        job = self.admin("GET", f"/admin/jobs/{rid}?wait_ms=30000&frames=1")
        frames = job.get("frames") or []
        text_of = lambda kind: "".join(f.get("text", "") for f in frames if f.get("kind") == kind)
        return text_of("reasoning"), text_of("data")


class Agent:
    def __init__(self, tmp, name, hub, env):
        self.tmp, self.name = tmp, name
        self.dir = os.path.join(tmp, name)
        self.models = os.path.join(self.dir, "models")
        base = {k: v for k, v in os.environ.items()
                if not k.startswith("CALVEX_") or k == "CALVEX_TEST_LLAMA_SERVER"}
        self.env = dict(base, CALVEX_HUB_URL=hub.ws, CALVEX_DATA_DIR=self.dir, CALVEX_ENGINE_SANDBOX="false",
                        PATH=os.path.dirname(DOUBLE) + ":" + os.environ["PATH"], **env)
        self.node = enroll(AGENT, name, self.env)
        self.runs = 0
        self.start()

    def start(self, **env):
        self.runs += 1
        self.log = os.path.join(self.tmp, f"{self.name}-{self.runs}.log")
        self.proc = subprocess.Popen([AGENT, "run"], env=dict(self.env, **env), stderr=open(self.log, "w"))

    def log_text(self):
        return open(self.log).read()

    def stop(self):
        return stop(self.proc)

    def kill(self):
        kill(self.proc)


def tiny(path, size=0, script=None):
    subprocess.run([TINY, path] + ([script] if script else []), check=True)
    if size:
        os.truncate(path, size)


def abandoned_download(tmp):
    files = os.path.join(tmp, "abandoned-files")
    os.makedirs(files)
    tiny(os.path.join(files, "good.gguf"), 20 * MiB)
    tiny(os.path.join(files, "big.gguf"), 60 * MiB)
    tiny(os.path.join(files, "next.gguf"), 20 * MiB)
    hub = Hub(tmp, files, 8 * MiB)
    ref = lambda name: hub.http + "/files/" + name
    good = {"id": "good", "download_ref": ref("good.gguf"), "size_mb": 20, "type": "chat"}
    big = {"id": "big", "download_ref": ref("big.gguf"), "size_mb": 60, "type": "chat"}
    nxt = {"id": "next", "download_ref": ref("next.gguf"), "size_mb": 20, "type": "chat"}
    agent = Agent(tmp, "abandoned", hub, {})
    node, models = agent.node, agent.models
    part = os.path.join(models, "big.gguf.part")
    try:
        hub.desire(node, [good])
        wait(lambda: hub.loaded(node, "good"), 60, "abandoned: the good model loads")
        # The hub moves on to a big model; the agent dies in the middle of it.
        hub.desire(node, [big])
        wait(lambda: os.path.exists(part) and os.path.getsize(part) >= 24 * MiB, 60,
             "abandoned: the big model downloads")
        agent.kill()
        left = os.path.getsize(part) // MiB
        check("abandoned: a partial download is left behind", 24 <= left < 60, left)

        # Back, with a 45 MB cap, the big model no longer wanted. The good
        # model is used again (newer than the abandoned part); then the next
        # model needs 20 MB: good 20 + part + 20 is over the cap, and
        # dropping the part alone is enough.
        hub.desire(node, [good])
        hub.mark(node)
        agent.start(CALVEX_AUTO_DOWNLOAD_MB="45")
        wait(lambda: hub.loaded(node, "good"), 60, "abandoned: the good model loads again")
        hub.desire(node, [nxt])
        wait(lambda: hub.loaded(node, "next"), 60, "abandoned: the next model loads")
        check("abandoned: the partial download is reclaimed",
              not os.path.exists(part) and not os.path.exists(part + ".validator"), os.listdir(models))
        check("abandoned: the good model is kept", os.path.exists(os.path.join(models, "good.gguf")),
              os.listdir(models))
        evicted = re.findall(r'"msg":"evicting model weights \(disk budget\)","name":"([^"]*)"', agent.log_text())
        check("abandoned: only the abandoned model is evicted", evicted == ["big"], evicted)
        check("abandoned: SIGTERM stops the agent", agent.stop() == 0)
    finally:
        agent.kill()
        hub.stop()


def shared_file_name(tmp):
    files = os.path.join(tmp, "shared-files")
    os.makedirs(files)
    tiny(os.path.join(files, "chat.gguf"))
    tiny(os.path.join(files, "reasoning.gguf"),
         script=json.dumps({"reasoning": "thinking it over", "content": "I am the reasoning model"}))
    hub = Hub(tmp, files, 0)
    chat = {"id": "org/m", "download_ref": hub.http + "/files/chat.gguf", "size_mb": 1, "type": "chat"}
    reasoning = {"id": "org_m", "download_ref": hub.http + "/files/reasoning.gguf", "size_mb": 1, "type": "chat"}
    agent = Agent(tmp, "shared", hub, {})
    node, models = agent.node, agent.models
    try:
        hub.desire(node, [chat, reasoning])

        def both_answer(run):
            wait(lambda: hub.loaded(node, "org/m") and hub.loaded(node, "org_m"), 60, f"shared {run}: both load")
            said = hub.job(node, f"c{run}", "org/m", "hello")
            check(f"shared {run}: org/m answers as the chat model", said == ("", "You said: hello"), said)
            said = hub.job(node, f"r{run}", "org_m", "hello")
            check(f"shared {run}: org_m answers as the reasoning model",
                  said == ("thinking it over", "I am the reasoning model"), said)

        both_answer(1)
        weights = sorted(f for f in os.listdir(models) if f.endswith(".gguf"))
        check("shared: two files", len(weights) == 2 and "org_m.gguf" in weights
              and any(re.fullmatch(r"org_m-[0-9a-f]{8}\.gguf", f) for f in weights), weights)
        inodes = {f: os.stat(os.path.join(models, f)).st_ino for f in weights}
        check("shared: SIGTERM stops the agent", agent.stop() == 0)

        # A restart finds each id's file again: nothing is fetched anew.
        hub.mark(node)
        agent.start()
        both_answer(2)
        check("shared: the files are the same after a restart",
              {f: os.stat(os.path.join(models, f)).st_ino for f in weights} == inodes, os.listdir(models))
        check("shared: nothing downloaded after the restart", "downloading model" not in agent.log_text())
        check("shared: SIGTERM stops the agent again", agent.stop() == 0)
    finally:
        agent.kill()
        hub.stop()


def main():
    for prog in (AGENT, DEVHUB, DOUBLE, TINY):
        if not os.access(prog, os.X_OK):
            print(f"skipped: {prog} is missing")
            sys.exit(77)
    with run_dir("calvex-store-e2e-", last=30) as tmp:
        abandoned_download(tmp)
        shared_file_name(tmp)


main()
