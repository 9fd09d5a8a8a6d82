#!/usr/bin/env python3
"""End to end: the agent binary serving real children through its built-in
engine, driven by the development hub.

  engine_e2e.py <agent> <devhub> <llama-server double> <tiny model writer>

With the double first on PATH: the hub's desired list names two models whose
download references point at the hub's file server; heartbeats show the
download growing, then the load, then the models loaded; streamed chat,
tool-call and embeddings jobs come back whole; a model dropped from the list
is stopped; a pause with nothing desired unloads everything; SIGTERM leaves
no child behind. Then,
when this machine has the real llama-server (CALVEX_TEST_LLAMA_SERVER), the
same agent loads a tiny real model, streams one chat job and unloads it.
"""
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_lib"))
from harness import Hub, chat_dispatch, check, enroll, fake_battery, model_state, run_dir, servers_using, stop, wait

AGENT, DEVHUB, DOUBLE, TINY = sys.argv[1:5]


def start_hub(tmp, files):
    # Paced per answer: the 80 MB model comes in 8 ranges at once, so about
    # 5 s, long enough for heartbeats to see it grow even on a busy machine.
    return Hub(DEVHUB, tmp, files, bps=2 << 20)


class Agent:
    def __init__(self, tmp, name, hub, env):
        self.dir = os.path.join(tmp, name)
        base = {k: v for k, v in os.environ.items()
                if k not in ("CALVEX_ENGINE", "CALVEX_RESERVE", "CALVEX_ENROLLMENT_TOKEN")}
        # Release checks go to the local hub (which has none), never to the
        # real download host.
        self.env = dict(base, CALVEX_HUB_URL=hub.ws, CALVEX_DATA_DIR=self.dir,
                        CALVEX_UPDATE_URL=hub.http + "/dl/update-none.json", **env)
        self.node = enroll(AGENT, name, self.env)
        self.log = open(os.path.join(tmp, name + ".log"), "w")
        self.proc = subprocess.Popen([AGENT, "run"], env=self.env, stderr=self.log)

    def stop(self):
        return stop(self.proc)

def data_text(job):
    return "".join(f.get("text", "") for f in job.get("frames") or [] if f.get("kind") == "data")


def with_double(tmp):
    files = os.path.join(tmp, "files")
    os.makedirs(files)
    # GGUF files; the chat model padded big enough for progress reports on the
    # way (every 32 MiB), throttled by the hub.
    for name, size in (("chat.gguf", 80 << 20), ("emb.gguf", 0)):
        path = os.path.join(files, name)
        subprocess.run([TINY, path], check=True)
        if size:
            os.truncate(path, size)
    hub = start_hub(tmp, files)
    # The double takes a while to "load", so heartbeats see that phase too.
    agent = Agent(tmp, "node", hub, {"PATH": os.path.dirname(DOUBLE) + ":" + os.environ["PATH"],
                                     "FAKE_LLAMA_LOAD_MS": "1500", "CALVEX_ENGINE_SANDBOX": "false"})
    node, models = agent.node, os.path.join(agent.dir, "models")
    chat = {"id": "org/chat:q4", "download_ref": hub.http + "/files/chat.gguf", "size_mb": 80, "type": "chat"}
    emb = {"id": "emb", "download_ref": hub.http + "/files/emb.gguf", "size_mb": 1, "type": "embedding"}
    try:
        hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [chat, emb]})

        def loaded(mid):
            hbs = hub.heartbeats(node)
            return (model_state(hbs, mid) or {}).get("loaded")

        # ctl status shows the same progress to the owner while it lasts.
        shown = []

        def ctl_sample():
            try:
                out = subprocess.run([AGENT, "ctl", "status"], env=agent.env, capture_output=True, text=True,
                                     timeout=20)
                if out.returncode == 0:
                    shown.extend(json.loads(out.stdout).get("provisioning") or [])
            except (subprocess.TimeoutExpired, ValueError):
                pass
            return True

        wait(lambda: ctl_sample() and loaded("org/chat:q4") and loaded("emb"), 60, "both models load")
        check("ctl status shows the download",
              any(p["model"] == "org/chat:q4" and p["phase"] == "downloading" for p in shown), shown)
        final = json.loads(subprocess.run([AGENT, "ctl", "status"], env=agent.env, capture_output=True,
                                          text=True).stdout or "{}")
        check("ctl status has no provisioning key once loaded", "provisioning" not in final, final)
        prog = [p for hb in hub.heartbeats(node) for p in hb.get("provisioning") or [] if p["model"] == "org/chat:q4"]
        done = sorted({p.get("done_mb", 0) for p in prog if p["phase"] == "downloading"})
        check("heartbeats show the download growing", len(done) >= 2 and done[-1] > 0, prog)
        check("heartbeats show the load", any(p["phase"] == "loading" for p in prog), prog)
        check("progress is gone once loaded", not hub.heartbeats(node)[-1].get("provisioning"))
        check("two children run", len(servers_using(models)) == 2)
        # Enrolling again while the agent runs must not take its children for strays.
        subprocess.run([AGENT, "enroll", "tok"], env=agent.env, capture_output=True, text=True)
        check("enroll beside a running agent leaves its children", len(servers_using(models)) == 2,
              servers_using(models))

        job = hub.job(node, chat_dispatch("c1", "org/chat:q4", "one two three four"))
        job = hub.admin("GET", f"/admin/jobs/{job['request_id']}?wait_ms=30000&frames=1")
        check("chat job streams pieces", len([f for f in job["frames"] if f.get("kind") == "data"]) > 2, job)
        check("chat job text is whole", data_text(job) == "You said: one two three four", data_text(job))
        check("chat job ends with a trailer",
              job["state"] == "done" and (job.get("trailer") or {}).get("finish_reason") == "stop", job.get("trailer"))

        script = {"tool_calls": [{"index": 0, "id": "call_1", "name": "get_weather",
                                  "arguments": '{"city":"Paris"}', "pieces": 3}]}
        job = hub.job(node, chat_dispatch("t1", "org/chat:q4", "fake:" + json.dumps(script)))
        job = hub.admin("GET", f"/admin/jobs/{job['request_id']}?wait_ms=30000&frames=1")
        calls = (job.get("trailer") or {}).get("tool_calls") or []
        check("tool-call trailer carries the assembled call",
              len(calls) == 1 and calls[0]["function"]["name"] == "get_weather"
              and calls[0]["function"]["arguments"] == '{"city":"Paris"}', job.get("trailer"))

        job = hub.job(node, {"request_id": "e1", "model": "emb", "kind": "embeddings",
                             "embeddings": {"model": "emb", "input": "hello"}})
        job = hub.admin("GET", f"/admin/jobs/{job['request_id']}?wait_ms=30000&frames=1")
        try:
            vec = json.loads(data_text(job))["data"][0]["embedding"]
        except Exception:
            vec = []
        check("embeddings job returns the child's vector", len(vec) == 8, job)

        hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [emb]})
        wait(lambda: len(servers_using(models)) == 1 and not loaded("org/chat:q4"), 30,
             "a model dropped from the list is stopped")

        # Paused with nothing desired: everything is unloaded.
        paused = int(time.time()) + 3600
        hub.admin("POST", f"/admin/nodes/{node}/script",
                  {"config": {"enabled": True, "run_on_battery": False, "paused_until": paused}, "desired": None})
        wait(lambda: not servers_using(models), 30, "a pause unloads everything")

        hub.admin("POST", f"/admin/nodes/{node}/script",
                  {"config": {"enabled": True, "run_on_battery": False}, "desired": [chat, emb]})
        wait(lambda: len(servers_using(models)) == 2, 60, "resumed: the models load again")
        rc = agent.stop()
        check("SIGTERM stops the agent with status 0", rc == 0, rc)
        check("no child outlives the agent", not servers_using(models), servers_using(models))
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
        hub.stop()
    return agent


def crash_and_restart(tmp):
    """A killed agent takes its children along; the next start sweeps what an
    earlier run left behind before it starts anything."""
    files = os.path.join(tmp, "crash-files")
    os.makedirs(files)
    subprocess.run([TINY, os.path.join(files, "m.gguf")], check=True)
    hub = start_hub(tmp, files)
    env = {"PATH": os.path.dirname(DOUBLE) + ":" + os.environ["PATH"], "CALVEX_ENGINE_SANDBOX": "false"}
    agent = Agent(tmp, "crash", hub, env)
    node, models = agent.node, os.path.join(agent.dir, "models")
    strays = []
    try:
        ref = hub.http + "/files/m.gguf"
        hub.admin("POST", f"/admin/nodes/{node}/script",
                  {"desired": [{"id": "a", "download_ref": ref}, {"id": "b", "download_ref": ref}]})
        wait(lambda: len(servers_using(models)) == 2, 60, "crash: two children run")
        agent.proc.kill()
        agent.proc.wait()
        wait(lambda: not servers_using(models), 1, "crash: children die with a SIGKILLed agent")
        for p in servers_using(models):
            os.kill(p, signal.SIGKILL)

        # Left behind: a child named by a stale record, and one from an older
        # agent that kept no record but points into the models directory.
        hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": None})
        for name in ("recorded", "foreign"):
            strays.append(subprocess.Popen(
                [DOUBLE, "--model", os.path.join(models, "a.gguf"), "--alias", name, "--port", "0"],
                stderr=subprocess.DEVNULL, start_new_session=True))
        pids_dir = os.path.join(agent.dir, "engine-pids")
        os.makedirs(pids_dir, exist_ok=True)
        with open(os.path.join(pids_dir, f"{strays[0].pid}.json"), "w") as f:
            json.dump({"pid": strays[0].pid, "model": "recorded", "port": 1}, f)
        agent.log = open(os.path.join(tmp, "crash2.log"), "w")
        agent.proc = subprocess.Popen([AGENT, "run"], env=agent.env, stderr=agent.log)
        for s in strays:
            try:
                s.wait(20)
            except subprocess.TimeoutExpired:
                pass
        check("restart: the recorded stray is killed", strays[0].poll() == -signal.SIGKILL, strays[0].poll())
        check("restart: the foreign stray is killed", strays[1].poll() == -signal.SIGKILL, strays[1].poll())
        check("restart: the stale record is gone", not os.listdir(pids_dir), os.listdir(pids_dir))
        log = open(os.path.join(tmp, "crash2.log")).read()
        check("restart: both kills are logged",
              "killed stray llama-server from a previous agent run" in log
              and "killed foreign llama-server referencing our data dirs" in log, log[-400:])
        check("restart: SIGTERM stops the agent", agent.stop() == 0)
    finally:
        for s in strays:
            if s.poll() is None:
                s.kill()
        if agent.proc.poll() is None:
            agent.proc.kill()
        hub.stop()


def reserve_loop(tmp):
    """The VRAM reserve with the owner at the keyboard: pressure sheds the
    least recently used model, a load during the cool-down is deferred, and
    on battery everything goes. Battery is read from a power-supply folder
    mounted in a mount namespace of the agent's own (skipped where that is
    not possible)."""
    found = fake_battery(tmp)
    if not found:
        print("skipped: the reserve run (needs a mount namespace to show a battery)")
        return
    supplies, status, unshare = found
    logind = os.path.join(tmp, "logind")
    os.makedirs(logind)
    with open(os.path.join(logind, "sessions"), "w") as f:
        f.write("      2 1000 owner seat0 tty2\n")
    with open(os.path.join(logind, "session-2"), "w") as f:
        f.write("Id=2\nSeat=seat0\nRemote=no\nIdleHint=no\n")
    free = os.path.join(tmp, "vram-free")
    with open(free, "w") as f:
        f.write("20000\n")

    files = os.path.join(tmp, "reserve-files")
    os.makedirs(files)
    subprocess.run([TINY, os.path.join(files, "m.gguf")], check=True)
    hub = start_hub(tmp, files)
    fakes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
    env = {"PATH": os.path.dirname(DOUBLE) + ":" + fakes + ":" + os.environ["PATH"], "CALVEX_ENGINE_SANDBOX": "false",
           "CALVEX_RESERVE": "1", "FAKE_NVIDIA_SMI_FREE_FILE": free, "FAKE_LOGINCTL_DIR": logind}
    agent = Agent(tmp, "reserve", hub, env)
    agent.proc.kill()
    agent.proc.wait()
    agent.log = open(os.path.join(tmp, "reserve.log"), "w")
    agent.proc = subprocess.Popen(
        [unshare, "-m", "sh", "-c", f'mount --bind "$1" /sys/class/power_supply && exec "$2" run', "sh",
         supplies, AGENT], env=agent.env, stderr=agent.log)
    node, models = agent.node, os.path.join(agent.dir, "models")
    log = lambda: open(os.path.join(tmp, "reserve.log")).read()
    try:
        check("reserve: the loop starts", wait(lambda: "vram reserve loop enabled (ADR-0027)" in log(), 20, "start"))
        ref = hub.http + "/files/m.gguf"
        hub.admin("POST", f"/admin/nodes/{node}/script",
                  {"desired": [{"id": "a", "download_ref": ref}, {"id": "b", "download_ref": ref}]})
        wait(lambda: len(servers_using(models)) == 2, 60, "reserve: two models load")
        # b serves a job, so a is the one used least recently.
        hub.job(node, chat_dispatch("r1", "b", "hello"))

        with open(free, "w") as f:
            f.write("2500\n")
        wait(lambda: servers_using(models) and all("--alias b" in open(f"/proc/{p}/cmdline").read().replace("\0", " ")
                                                  for p in servers_using(models)), 30,
             "reserve: pressure sheds the least recently used model")
        wait(lambda: hub.heartbeats(node)[-1].get("reason") == "vram-pressure", 10,
             "reserve: heartbeats say vram-pressure")
        wait(lambda: 'load of \\"a\\" deferred — VRAM reserve (ADR-0027)' in log(), 30,
             "reserve: a load during the cool-down is deferred")

        with open(free, "w") as f:
            f.write("20000\n")
        with open(status, "w") as f:
            f.write("Discharging\n")
        wait(lambda: not servers_using(models), 30, "reserve: on battery every model unloads")
        wait(lambda: hub.heartbeats(node)[-1].get("reason") == "battery", 10, "reserve: heartbeats say battery")
        check("reserve: SIGTERM stops the agent", agent.stop() == 0)
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
        hub.stop()


def with_real_server(tmp, real):
    files = os.path.join(tmp, "real-files")
    os.makedirs(files)
    subprocess.run([TINY, os.path.join(files, "tiny.gguf")], check=True)
    hub = start_hub(tmp, files)
    agent = Agent(tmp, "real", hub, {"CALVEX_LLAMA_SERVER_BIN": real, "CALVEX_ENGINE_SANDBOX": "false",
                                     "CALVEX_LLAMA_CTX_SIZE": "2048"})
    node, models = agent.node, os.path.join(agent.dir, "models")
    try:
        hub.admin("POST", f"/admin/nodes/{node}/script",
                  {"desired": [{"id": "tiny", "download_ref": hub.http + "/files/tiny.gguf", "type": "chat"}]})

        def loaded():
            hbs = hub.heartbeats(node)
            return (model_state(hbs, "tiny") or {}).get("loaded")

        wait(loaded, 60, "real: the tiny model loads")
        d = chat_dispatch("r1", "tiny", "hello")
        d["chat"]["max_tokens"] = 8
        job = hub.job(node, d)
        job = hub.admin("GET", f"/admin/jobs/{job['request_id']}?wait_ms=60000&frames=1")
        check("real: chat job streams and ends with a trailer",
              job["state"] == "done" and len(data_text(job)) > 0
              and (job.get("trailer") or {}).get("finish_reason") in ("length", "stop"),
              job)
        paused = int(time.time()) + 3600
        hub.admin("POST", f"/admin/nodes/{node}/script",
                  {"config": {"enabled": True, "run_on_battery": False, "paused_until": paused}, "desired": None})
        wait(lambda: not servers_using(models), 30, "real: unloaded on pause")
        check("real: SIGTERM stops the agent", agent.stop() == 0)
    finally:
        if agent.proc.poll() is None:
            agent.proc.kill()
        hub.stop()


def main():
    with run_dir("calvex-engine-e2e-", names=("node.log", "crash.log", "crash2.log", "reserve.log", "real.log"),
                 skip='"level":"INFO","msg":"s', note="last 40 lines but sizing and starting") as tmp:
        with_double(tmp)
        crash_and_restart(tmp)
        reserve_loop(tmp)
        real = os.environ.get("CALVEX_TEST_LLAMA_SERVER") or os.environ.get("CALVEX_TEST_LLAMA_SERVER_BUILD") or ""
        if real and os.access(real, os.X_OK):
            with_real_server(tmp, real)
        else:
            print("skipped: the real llama-server run (set CALVEX_TEST_LLAMA_SERVER)")


main()
