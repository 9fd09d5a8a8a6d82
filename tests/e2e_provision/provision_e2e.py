#!/usr/bin/env python3
"""End to end: a node with no llama-server anywhere provisions its engine
from the development hub, which bundles and signs a llama-server at start.

  provision_e2e.py <agent> <devhub> <llama-server double> <tiny model writer> <release tool>

The bundled program is the real llama-server when this machine has one
(CALVEX_TEST_LLAMA_SERVER), the double otherwise.

- Provisioning: heartbeats and `agent ctl status` show the engine being
  downloaded, the log says "engine provisioned", the desired tiny model is
  loaded with the provisioned program and a chat job answers. The manifest
  and the bundle are each fetched once.
- Restart with the engine on disk: nothing is fetched; with the "current"
  link gone (an interrupted switch), only the manifest is fetched and the
  same version is linked again.
- Bad signature, digest mismatch, wrong platform: nothing is downloaded but
  the manifest (the mismatched bundle leaves nothing behind), the node says
  why in its log and in `ctl status`, and fetches the manifest again after
  its 60-second pause.
- A figure: the time from the first manifest request to "engine
  provisioned" on loopback, unthrottled.
"""
import datetime
import gzip
import json
import os
import platform
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_lib"))
import harness
from harness import call, check, ctl_status, enroll, kill, model_loaded, run_dir, stop, wait

AGENT, DEVHUB, DOUBLE, TINY, RELEASE = sys.argv[1:6]
harness.detail_limit = 600
HOST_OS = "darwin" if sys.platform == "darwin" else "linux"
HOST_ARCH = {"x86_64": "amd64", "amd64": "amd64", "aarch64": "arm64", "arm64": "arm64"}.get(platform.machine(),
                                                                                        platform.machine())
# The node asks for the manifest of its accelerator: "cuda" where nvidia-smi
# answers, "cpu" elsewhere.
ACCELS = ("cpu", "cuda")


def clean_path():
    """PATH without any directory that holds a llama-server."""
    dirs = [d for d in os.environ.get("PATH", "").split(":")
            if d and not any(os.path.exists(os.path.join(d, n)) for n in ("llama-server", "llama-server.exe"))]
    return ":".join(dirs)


def release(*args):
    out = subprocess.run([RELEASE, *args], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(f"release {args[0]}: {out.stderr}")
    return out.stdout


class Hub(harness.Hub):
    # One-time enrollment tokens: one for each node the hub enrolls.
    TOKENS = 4

    def __init__(self, tmp, name, server, bps=0):
        self.dir = os.path.join(tmp, name)
        self.files, self.dl = os.path.join(self.dir, "files"), os.path.join(self.dir, "dl")
        os.makedirs(self.files)
        os.makedirs(self.dl)
        subprocess.run([TINY, os.path.join(self.files, "tiny.gguf")], check=True)
        self.key = os.path.join(self.dir, "release.key")
        release("keygen", "-private", self.key, "-public", self.key + ".pub")
        ready = os.path.join(self.dir, "ready.json")
        self.tokens = [f"tok-{name}-{i}" for i in range(self.TOKENS)]
        args = ["-dl", self.dl, "-engine-bin", server, "-release-key", self.key]
        if bps:
            args += ["-engine-bps", str(bps)]
        super().__init__(DEVHUB, tmp, self.files, tokens=self.tokens, args=args, ready=ready, start_secs=30,
                         stdout=subprocess.DEVNULL)
        self.pubkey = self.urls["release_pubkey"]

    def manifest_name(self, accel):
        return f"llama-server-{HOST_OS}-{HOST_ARCH}-{accel}.json"

    def manifest(self):
        return call("GET", self.http + "/dl/" + self.manifest_name("cpu"))

    def last_seq(self):
        return self.admin("GET", "/admin/state")["last_seq"]

    def fetches(self, since=0):
        evs = self.admin("GET", f"/admin/events?since={since}&type=dl")
        return [e["detail"]["uri"] for e in evs.get("events") or []]


class Agent:
    def __init__(self, tmp, name, hub, env=None):
        self.name, self.tmp = name, tmp
        self.dir = os.path.join(tmp, name)
        self.tmpdir = os.path.join(tmp, name + "-tmp")
        os.makedirs(self.tmpdir)
        base = {k: v for k, v in os.environ.items()
                if not k.startswith("CALVEX_") or k.startswith("CALVEX_TEST_")}
        self.env = dict(base, PATH=clean_path(), TMPDIR=self.tmpdir, CALVEX_HUB_URL=hub.ws, CALVEX_DATA_DIR=self.dir,
                        CALVEX_UPDATE_PUBKEY=hub.pubkey, CALVEX_UPDATE_URL=hub.http + "/dl/update-none.json",
                        CALVEX_ENGINE_SANDBOX="false", CALVEX_LLAMA_CTX_SIZE="2048", **(env or {}))
        self.node = enroll(AGENT, name, self.env, hub.tokens.pop())
        self.runs = 0
        self.start()

    def start(self):
        self.runs += 1
        self.log_path = os.path.join(self.tmp, f"{self.name}-{self.runs}.log")
        self.proc = subprocess.Popen([AGENT, "run"], env=self.env, stderr=open(self.log_path, "w"))

    def log(self):
        return open(self.log_path).read()

    def log_lines(self, msg):
        out = []
        for line in self.log().splitlines():
            try:
                rec = json.loads(line)
            except ValueError:
                continue
            if rec.get("msg") == msg:
                out.append(rec)
        return out

    def status(self):
        return ctl_status(AGENT, self.env)

    def engine_dir(self):
        return os.path.join(self.dir, "engine")

    def leftovers(self):
        """Version directories, extraction directories and downloads."""
        left = [n for n in os.listdir(self.tmpdir) if n.startswith("calvex-engine-")]
        if os.path.isdir(self.engine_dir()):
            left += [n for n in os.listdir(self.engine_dir()) if n not in ("highest_version",)]
        return left

    def stop(self):
        return stop(self.proc)

    def kill(self):
        kill(self.proc)


def log_time(rec):
    """A log line's time (RFC 3339 with up to nine fractional digits) in
    seconds."""
    m = re.match(r"(.{19})(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", rec["time"])
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    return datetime.datetime.fromisoformat(m.group(1) + zone).timestamp() + float("0." + (m.group(2) or "0"))


def servers_using(path):
    """(pid, executable) of llama-server processes whose command line mentions path."""
    return harness.servers_using(path, with_exe=True)


def engine_entries(hbs):
    return [p for hb in hbs for p in hb.get("provisioning") or [] if p["model"] == "llama-server"]


def bad_manifests(hub, tmp):
    """Hand-made manifests in the hub's -dl folder, one per fault: a changed
    version under the old signature, a digest of other bytes, another
    platform. Each names the real bundle (with the fault in its query), so a
    download would show."""
    good = hub.manifest()
    other = os.path.join(tmp, "other-bytes")
    with open(other, "w") as f:
        f.write("not the bundle\n")
    bundle = good["url"]
    bad_sig = dict(good, version="9.9.9", url=bundle + "?fault=signature")
    signed = lambda os_, url: json.loads(release(
        "sign-manifest", "-key", hub.key, "-file", other, "-version", "1.0.0", "-os", os_, "-arch", HOST_ARCH,
        "-url", url))
    digest = signed(HOST_OS, bundle + "?fault=digest")
    # The digest of other bytes, signed: the download is refused after it.
    plat = signed("darwin" if HOST_OS == "linux" else "linux", bundle + "?fault=platform")
    cases = {"signature": (bad_sig, "engine provision: update: manifest signature invalid"),
             "digest": (digest, "engine provision: download: sha256 mismatch"),
             "platform": (plat, "engine provision: manifest is for ")}
    for name, (m, _) in cases.items():
        with open(os.path.join(hub.dl, f"bad-{name}.json"), "w") as f:
            json.dump(m, f)
    return cases


def start_bad_nodes(tmp, server):
    hub = Hub(tmp, "bad-hub", server)
    cases = bad_manifests(hub, tmp)
    agents = {name: Agent(tmp, "bad-" + name, hub, {"CALVEX_ENGINE_MANIFEST_URL": f"{hub.http}/dl/bad-{name}.json"})
              for name in cases}
    return hub, cases, agents


def check_bad_nodes(hub, cases, agents):
    try:
        for name, (_, reason) in cases.items():
            a = agents[name]
            manifest_uri = f"/dl/bad-{name}.json"
            # The second attempt comes after the first pause of 60 s; what
            # follows is checked once it has failed as well.
            wait(lambda: hub.fetches().count(manifest_uri) >= 2, 90, f"{name}: the node retries")
            wait(lambda: len(a.log_lines("engine provisioning failed; will retry")) >= 2, 30,
                 f"{name}: the second attempt fails")
            fetched = [u for u in hub.fetches() if f"fault={name}" in u]
            if name == "digest":
                check(f"{name}: the bundle is downloaded once per attempt", len(fetched) >= 1, fetched)
            else:
                check(f"{name}: nothing is downloaded beyond the manifest", not fetched, fetched)
            check(f"{name}: nothing is left behind", not a.leftovers(), a.leftovers())
            retries = a.log_lines("engine provisioning failed; will retry")
            check(f"{name}: the log says why and that it retries",
                  len(retries) >= 2 and all(r.get("err", "").startswith(reason) for r in retries)
                  and retries[0].get("backoff") == 60 * 10**9, retries[:2])
            st = a.status() or {}
            check(f"{name}: ctl status says why", st.get("provisioning_error", "").startswith(reason), st)
            check(f"{name}: ctl status shows no progress between attempts",
                  not [p for p in st.get("provisioning") or [] if p["model"] == "llama-server"], st)
            check(f"{name}: the node still runs", a.proc.poll() is None, a.proc.poll())
            check(f"{name}: no llama-server is found", "engine provisioned" not in a.log())
            check(f"{name}: SIGTERM stops the agent", a.stop() == 0)
    finally:
        for a in agents.values():
            a.kill()
        hub.stop()


def provision_and_serve(tmp, server, real):
    # Throttled to about four seconds, so that heartbeats (once a second at
    # the most) see the download.
    with open(server, "rb") as f:
        bundle_size = len(gzip.compress(f.read(), 6))
    hub = Hub(tmp, "hub", server, bps=max(bundle_size // 4, 64 << 10))
    agent = Agent(tmp, "node", hub)
    node, models = agent.node, os.path.join(agent.dir, "models")
    try:
        check("no llama-server on the node's PATH", shutil.which("llama-server", path=agent.env["PATH"]) is None)
        tiny = {"id": "tiny", "download_ref": hub.http + "/files/tiny.gguf", "type": "chat"}
        hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [tiny]})

        shown = []

        def sample():
            st = agent.status()
            if st:
                shown.extend(p for p in st.get("provisioning") or [] if p["model"] == "llama-server")
            return "engine provisioned" in agent.log()

        wait(sample, 60, "the log says the engine is provisioned")
        bins = [r.get("bin") for r in agent.log_lines("engine provisioned")]
        version_dir = os.path.realpath(os.path.join(agent.engine_dir(), "current"))
        check("the program is installed in the version directory the current link names",
              os.path.dirname(version_dir) == agent.engine_dir() and bins == [os.path.join(version_dir, "llama-server")],
              (bins, version_dir))
        entries = engine_entries(hub.heartbeats(node))
        check("heartbeats show the engine downloading",
              any(p["phase"] == "downloading" for p in entries), entries)
        check("ctl status shows the engine downloading", any(p["phase"] == "downloading" for p in shown), shown)
        check("the node said it was provisioning at start",
              "no llama-server program yet: provisioning the engine" in open(os.path.join(agent.dir,
                                                                                         "agent.log")).read())

        wait(lambda: model_loaded(hub.heartbeats(node), "tiny"), 90, "the tiny model loads")
        running = servers_using(models)
        check("the child is the provisioned program",
              len(running) == 1 and running[0][1] == os.path.join(version_dir, "llama-server"), running)
        check("heartbeats no longer show the engine",
              not engine_entries(hub.heartbeats(node)[-1:]), hub.heartbeats(node)[-1])
        st = agent.status() or {}
        check("ctl status has no provisioning left", "provisioning" not in st and "provisioning_error" not in st, st)

        d = {"request_id": "c1", "model": "tiny", "kind": "chat",
             "chat": {"model": "tiny", "stream": True, "max_tokens": 8,
                      "messages": [{"role": "user", "content": "hello there"}]}}
        job = hub.job(node, d, wait_ms=60000)
        job = hub.admin("GET", f"/admin/jobs/{job['request_id']}?wait_ms=60000&frames=1")
        text = "".join(f.get("text", "") for f in job.get("frames") or [] if f.get("kind") == "data")
        check("a chat job answers", job["state"] == "done" and (text == "You said: hello there" if not real else text),
              job)
        fetched = hub.fetches()
        check("the manifest and the bundle are fetched once each",
              len(fetched) == 2 and fetched[0].endswith(".json") and fetched[1].startswith("/dl/engine/"), fetched)
        check("SIGTERM stops the agent", agent.stop() == 0)

        # Restart with the engine on disk: it is found at once.
        seq = hub.last_seq()
        agent.start()
        wait(lambda: model_loaded(hub.heartbeats(node), "tiny") and hub.last_seq() > seq and servers_using(models),
             60, "restart: the model loads again")
        check("restart: nothing is fetched", not hub.fetches(seq), hub.fetches(seq))
        check("restart: no provisioning", "provisioning the engine" not in agent.log())
        check("restart: SIGTERM stops the agent", agent.stop() == 0)

        # An interrupted switch left no "current": only the manifest is fetched.
        os.remove(os.path.join(agent.engine_dir(), "current"))
        seq = hub.last_seq()
        agent.start()
        wait(lambda: "engine provisioned" in agent.log(), 60, "relink: provisioned again")
        fetched = hub.fetches(seq)
        check("relink: only the manifest is fetched",
              len(fetched) == 1 and fetched[0].endswith(".json"), fetched)
        check("relink: the same version is current again",
              os.path.realpath(os.path.join(agent.engine_dir(), "current")) == version_dir)
        check("relink: SIGTERM stops the agent", agent.stop() == 0)
        check("no child outlives the agent", not servers_using(models), servers_using(models))
    finally:
        agent.kill()
        hub.stop()


def measure(tmp, server):
    hub = Hub(tmp, "fast-hub", server)
    agent = Agent(tmp, "fast", hub)
    try:
        wait(lambda: "engine provisioned" in agent.log(), 60, "timing: provisioned")
        first = agent.log_lines("no llama-server found; provisioning the engine")
        done = agent.log_lines("engine provisioned")
        size = os.path.getsize(os.path.realpath(os.path.join(agent.engine_dir(), "current", "llama-server")))
        if first and done:
            took = log_time(done[0]) - log_time(first[0])
            print(f"figure: provisioned a {size / 1048576:.1f} MB llama-server in {took * 1000:.0f} ms on loopback "
                  f"(manifest, download with digest, extraction, switch; unthrottled)", flush=True)
        check("timing: SIGTERM stops the agent", agent.stop() == 0)
    finally:
        agent.kill()
        hub.stop()


def main():
    real = os.environ.get("CALVEX_TEST_LLAMA_SERVER") or os.environ.get("CALVEX_TEST_LLAMA_SERVER_BUILD") or ""
    real = real if real and os.access(real, os.X_OK) else ""
    server = real or DOUBLE
    print(f"bundling {'the real llama-server' if real else 'the llama-server double'}: {server}", flush=True)
    with run_dir("calvex-provision-e2e-", last=30) as tmp:
        # The faulty nodes wait out a 60 s pause; the rest runs meanwhile.
        bad = start_bad_nodes(tmp, server)
        provision_and_serve(tmp, server, bool(real))
        measure(tmp, server)
        check_bad_nodes(*bad)


main()
