#!/usr/bin/env python3
"""End to end: whole-bundle updates on Linux with the real agent and tray app.

  bundle_e2e.py <agent> <agent-next> <tray> <tray_update> <devhub> <release-tool>
                <scripts/package> <version> <next-version> <shots dir>

scripts/package builds the bundle of this version (the installed one) and of
the next (served by the development hub, whose appcast signs it with the
release key). Each installation is the installed bundle unpacked into a
directory of its own with a data directory beside it; this script plays the
service manager and starts the bundle's agent again when it stops.

  agent, feed refused    bad signature, wrong length, relabelled old archive,
                         escaping entry: nothing changed, nothing left behind
  agent, tray running    no download; once it is gone: download, stage,
                         exchange, marker, stop
  agent, new bundle      registers as the next version, committed after 60 s
                         connected, ".previous" removed
  agent, never connects  rolled back after 3 starts, the report sent once
  tray                   "Check for Updates…" installs and relaunches; the
                         agent's update target makes it install silently;
                         kicks within 600 s check once
The tray cases and the rollback run while the new bundle waits out its
minute of probation.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

AGENT, AGENT_NEXT, TRAY, TRAY_UPDATE, DEVHUB, RELEASE, PACKAGE, CUR, NEXT, SHOTS = sys.argv[1:11]
ARCH = os.uname().machine
failures = []
procs = []


def check(what, cond, detail=""):
    detail = str(detail)
    if len(detail) > 600:
        detail = detail[:600] + "..."
    print(("ok: " if cond else "FAIL: ") + what + ("" if cond else f" ({detail})"), flush=True)
    if not cond:
        failures.append(what)
    return cond


def wait(pred, secs):
    end = time.time() + secs
    while time.time() < end:
        try:
            v = pred()
            if v:
                return v
        except Exception:
            pass
        time.sleep(0.1)
    return None


def call(method, url, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        text = r.read().decode()
    return json.loads(text) if text else None


def start(args, env, out):
    p = subprocess.Popen(args, env=env, stdout=out, stderr=subprocess.STDOUT)
    procs.append(p)
    return p


def stop(p, sig=signal.SIGTERM):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return p.returncode


def tree(root):
    """Every path under root with its bytes (links as their target)."""
    out = {}
    for dirpath, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(dirpath, n)
            rel = os.path.relpath(p, root)
            if os.path.islink(p):
                out[rel] = "-> " + os.readlink(p)
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    out[rel] = f.read()
            else:
                out[rel] = "/"
    return out


def log_lines(data):
    try:
        with open(os.path.join(data, "agent.log")) as f:
            return [json.loads(l) for l in f if l.strip()]
    except FileNotFoundError:
        return []


def logged(data, msg, **attrs):
    return [l for l in log_lines(data) if l.get("msg") == msg and all(str(l.get(k)) == v for k, v in attrs.items())]


tmp = tempfile.mkdtemp(prefix="calvex-bundle-e2e-")
try:
    subprocess.run([RELEASE, "keygen", "-private", f"{tmp}/release.key", "-public", f"{tmp}/release.pub"],
                   check=True, capture_output=True)
    pub = open(f"{tmp}/release.pub").read().strip()
    bundles, dl = f"{tmp}/bundles", f"{tmp}/dl"
    os.makedirs(bundles)
    os.makedirs(dl)
    ready = f"{tmp}/ready"
    hub = start([DEVHUB, "-addr", "127.0.0.1:0", "-ready-file", ready, "-quiet", "-heartbeat-ms", "300",
                 "-bundle-dir", bundles, "-release-key", f"{tmp}/release.key", "-dl", dl],
                os.environ.copy(), subprocess.DEVNULL)
    if not wait(lambda: os.path.getsize(ready) > 0, 30):
        sys.exit("devhub did not start")
    urls = json.load(open(ready))
    HTTP, WS = urls["http"], urls["ws"]
    feed_name = f"appcast-linux-{ARCH}.xml"
    feed = f"{HTTP}/dl/{feed_name}"

    def package(agent, version):
        out = subprocess.run(["bash", PACKAGE, "--no-build", "--agent", agent, "--tray", TRAY, "--version", version,
                              "--feed-url", feed, "--public-key", pub, "--out", f"{tmp}/dist"],
                             capture_output=True, text=True, env={k: v for k, v in os.environ.items()
                                                                  if k != "CALVEX_RELEASE_TOOL"})
        check(f"scripts/package builds the {version} bundle", out.returncode == 0, out.stderr)
        return f"{tmp}/dist/calvex-linux-{ARCH}-{version}.tar.gz"

    old_archive = package(AGENT, CUR)
    new_archive = package(AGENT_NEXT, NEXT)
    served = f"{bundles}/calvex-linux-{ARCH}-{NEXT}.tar.gz"
    shutil.copy(new_archive, served)
    with open(served + ".notes", "w") as f:
        f.write("Faster model loads.\nThe tray app and the agent update together.\n")

    def sign(path):
        return subprocess.run([RELEASE, "sign-archive", "-key", f"{tmp}/release.key", "-file", path],
                              check=True, capture_output=True, text=True).stdout.strip()

    def hand_made_feed(path, version, signature, length):
        """A feed in -dl (answered instead of the hub's own) announcing path."""
        name = os.path.basename(path)
        shutil.copy(path, f"{dl}/{name}")
        with open(f"{dl}/{feed_name}", "w") as f:
            f.write(f'<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><item>'
                    f'<sparkle:version>{version}</sparkle:version>'
                    f'<enclosure url="{HTTP}/dl/{name}" length="{length}" sparkle:edSignature="{signature}"/>'
                    f'</item></channel></rss>')

    n_installs = [0]

    def install():
        """A fresh installation of the installed bundle, enrolled."""
        n_installs[0] += 1
        i = f"{tmp}/i{n_installs[0]}"
        # The tray app hands its agents the data directory under
        # XDG_CONFIG_HOME; the agent run here uses the same one.
        apps, data = f"{i}/apps", f"{i}/config/calvex"
        os.makedirs(apps)
        with tarfile.open(old_archive) as t:
            t.extractall(apps)
        tok = f"tok-{n_installs[0]}"
        call("POST", f"{HTTP}/admin/tokens", {"token": tok})
        env = {k: v for k, v in os.environ.items() if not k.startswith("CALVEX_")}
        env.update(XDG_CONFIG_HOME=f"{i}/config", CALVEX_HUB_URL=WS, CALVEX_DATA_DIR=data, CALVEX_ENGINE="echo", CALVEX_UPDATE_INTERVAL="1s",
                   CALVEX_BUNDLE_GUI_GRACE="1ms", CALVEX_BUNDLE_DRAIN_WAIT="30s")
        out = subprocess.run([f"{apps}/calvex/bin/calvex", "enroll", tok], env=env, capture_output=True, text=True)
        check(f"install {n_installs[0]}: enroll", out.returncode == 0, out.stderr)
        node = out.stdout.strip().removeprefix("enrolled as ")
        return apps, data, env, node

    def agent_run(apps, env, name):
        return start([f"{apps}/calvex/bin/calvex", "run"], env, open(f"{tmp}/{name}.out", "ab"))

    def registered_as(node, version):
        evs = call("GET", f"{HTTP}/admin/nodes/{node}/registrations")["events"]
        return any(e["detail"].get("agent_version") == version for e in evs)

    def events(kind):
        return call("GET", f"{HTTP}/admin/events?type={kind}")["events"]

    def nothing_left(apps, data, before):
        return (tree(apps) == before and not os.path.exists(f"{data}/bundle-update-pending.json")
                and not [n for n in os.listdir(apps) if n.startswith(".calvex-update-staging-")])

    # ---- refused releases change nothing -----------------------------------
    apps, data, env, node = install()
    before = tree(apps)
    escaping = f"{tmp}/escaping.tar.gz"
    with tarfile.open(escaping, "w:gz") as t, tarfile.open(new_archive) as src:
        for m in src.getmembers():
            t.addfile(m, src.extractfile(m) if m.isfile() else None)
        evil = tarfile.TarInfo("../../outside")
        evil.size = 1
        t.addfile(evil, __import__("io").BytesIO(b"x"))
    cases = [
        ("bad signature", new_archive, NEXT, sign(old_archive), os.path.getsize(new_archive),
         "Sparkle EdDSA signature of the archive is invalid"),
        ("wrong length", new_archive, NEXT, sign(new_archive), os.path.getsize(new_archive) + 1,
         "bundleupdate: archive length"),
        ("relabelled old archive", old_archive, NEXT, sign(old_archive), os.path.getsize(old_archive),
         f'staged bundle declares version \\"{CUR}\\", expected \\"{NEXT}\\"'),
        ("escaping entry", escaping, NEXT, sign(escaping), os.path.getsize(escaping), "illegal path"),
    ]
    agent = agent_run(apps, env, "refused")
    for what, path, version, sig, length, want in cases:
        hand_made_feed(path, version, sig, length)
        ok = wait(lambda: [l for l in logged(data, "bundle update attempt failed") if want in json.dumps(l)], 30)
        check(f"refused ({what}): the attempt fails and says why", ok, log_lines(data)[-3:])
        check(f"refused ({what}): nothing changed, nothing left behind", nothing_left(apps, data, before))
        check(f"refused ({what}): nothing outside", not os.path.exists(f"{tmp}/i1/outside") and not os.path.exists(f"{tmp}/i1/apps/outside")
              and not os.path.exists(f"{tmp}/outside"))
    stop(agent)
    os.remove(f"{dl}/{feed_name}")

    # ---- the tray running: no download; gone: the update installs -----------
    gui = f"{tmp}/gui/CalvexMenuBar"
    os.makedirs(os.path.dirname(gui))
    shutil.copy(shutil.which("sleep"), gui)
    fake_gui = start([gui, "600"], env, subprocess.DEVNULL)
    seen = len(events("appcast"))
    agent = agent_run(apps, env, "install")
    check("tray running: the agent registers", wait(lambda: registered_as(node, CUR), 30))
    time.sleep(4)  # four timer checks
    check("tray running: no feed fetched, nothing downloaded",
          len(events("appcast")) == seen and not events("bundle_download"))
    stop(fake_gui)
    rc = wait(lambda: agent.poll() is not None and [agent.returncode], 90)
    check("installed: the agent stops with status 0 so the service starts the new bundle", rc == [0], rc)
    check("installed: the agent logged it",
          logged(data, "bundle update installed", version=NEXT, previous=CUR), log_lines(data)[-5:])
    root = f"{apps}/calvex"
    check("installed: the bundle path holds the new bundle",
          open(f"{root}/bin/calvex", "rb").read() == open(AGENT_NEXT, "rb").read())
    check("installed: the old bundle is kept beside it",
          open(f"{root}.previous/bin/calvex", "rb").read() == open(AGENT, "rb").read())
    marker = json.load(open(f"{data}/bundle-update-pending.json"))
    check("installed: the marker names both versions and the retained bundle",
          marker["version"] == NEXT and marker["previous_version"] == CUR
          and marker["previous_path"] == root + ".previous", marker)
    check("installed: no staging left", not [n for n in os.listdir(apps) if n.startswith(".calvex-update-staging-")])
    # No checks of its own while the cases below count feed fetches.
    agent = agent_run(apps, dict(env, CALVEX_UPDATE_INTERVAL="1h"), "probation")
    check("probation: the new bundle registers", wait(lambda: registered_as(node, NEXT), 30))
    probation_started = time.time()

    # ---- meanwhile: a new bundle that never connects is rolled back ---------
    apps4, data4, env4, node4 = install()
    a4 = agent_run(apps4, env4, "rollback")
    rc = wait(lambda: a4.poll() is not None and [a4.returncode], 90)
    check("rollback: the new bundle is installed", rc == [0] and os.path.exists(f"{data4}/bundle-update-pending.json"),
          rc)
    call("POST", f"{HTTP}/admin/nodes/{node4}/faults", {"kind": "refuse", "on": "register", "count": 0,
                                                         "reason": "refused by the test"})
    for n in range(1, 4):
        a4 = agent_run(apps4, env4, "rollback")
        counted = wait(lambda: json.load(open(f"{data4}/bundle-update-pending.json")).get("starts") == n, 30)
        check(f"rollback: start {n} counted", counted)
        stop(a4)
    a4 = agent_run(apps4, env4, "rollback")
    rc = wait(lambda: a4.poll() is not None and [a4.returncode], 30)
    check("rollback: the 4th start restores the previous bundle and stops", rc == [0], rc)
    check("rollback: the bundle path holds the previous bundle again",
          open(f"{apps4}/calvex/bin/calvex", "rb").read() == open(AGENT, "rb").read())
    check("rollback: the marker is gone", not os.path.exists(f"{data4}/bundle-update-pending.json"))
    call("DELETE", f"{HTTP}/admin/nodes/{node4}/faults")
    env4["CALVEX_UPDATE_INTERVAL"] = "1h"  # the restored agent must not take it again at once
    a4 = agent_run(apps4, env4, "rollback")
    reports = lambda: [e["detail"]["last_rollback"] for e in
                       call("GET", f"{HTTP}/admin/nodes/{node4}/registrations")["events"]
                       if e["detail"].get("last_rollback")]
    check("rollback: the restored agent reports it", wait(reports, 30))
    before_regs = len(call("GET", f"{HTTP}/admin/nodes/{node4}/registrations")["events"])
    call("POST", f"{HTTP}/admin/nodes/{node4}/close", {"mode": "abrupt"})
    wait(lambda: len(call("GET", f"{HTTP}/admin/nodes/{node4}/registrations")["events"]) > before_regs, 30)
    r = reports()
    check("rollback: reported in exactly one REGISTER", len(r) == 1, r)
    check("rollback: the report names the versions and why",
          r and r[0]["from"] == NEXT and r[0]["to"] == CUR
          and r[0].get("reason") == "bundle update not committed after 3 starts", r)
    stop(a4)

    # ---- the tray's updater -------------------------------------------------
    os.makedirs(SHOTS, exist_ok=True)

    def tray_procs(apps):
        """Pids of tray apps running from the bundle in apps."""
        out = []
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    if os.readlink(f"/proc/{pid}/exe").startswith(f"{apps}/calvex/bin/CalvexMenuBar"):
                        out.append(int(pid))
                except OSError:
                    pass
        return out

    def kill_trays(apps):
        for pid in tray_procs(apps):
            os.kill(pid, signal.SIGTERM)
        wait(lambda: not tray_procs(apps), 20)

    apps5, data5, env5, node5 = install()
    seen = len(events("bundle_download"))
    out = subprocess.run([TRAY_UPDATE, f"{apps5}/calvex", data5, SHOTS], env=env5, capture_output=True, text=True,
                         timeout=120)
    check("tray: Check for Updates… installs the new bundle and relaunches", out.returncode == 0, out.stderr)
    check("tray: downloaded once", len(events("bundle_download")) == seen + 1)
    check("tray: the bundle path holds the new bundle",
          open(f"{apps5}/calvex/bin/calvex", "rb").read() == open(AGENT_NEXT, "rb").read())
    check("tray: the relaunched app runs from the bundle", wait(lambda: tray_procs(apps5), 20))
    check("tray: it removes the bundle it replaced", wait(lambda: not os.path.exists(f"{apps5}/calvex.previous"), 20))
    kill_trays(apps5)
    shots = sorted(os.listdir(SHOTS))
    check("tray: pictures of the update window", any("found" in s for s in shots), shots)

    # A directed update: the hub's directive reaches the agent, the agent's
    # status the tray, which installs silently (the agent itself yields to it).
    # The tray first: with it running the agent fetches nothing itself.
    apps6, data6, env6, node6 = install()
    tray6 = start([f"{apps6}/calvex/bin/CalvexMenuBar"], env6, open(f"{tmp}/tray6.out", "ab"))
    wait(lambda: tray_procs(apps6), 20)
    a6 = agent_run(apps6, env6, "directed")
    check("directed: the agent registers", wait(lambda: registered_as(node6, CUR), 30))
    call("POST", f"{HTTP}/admin/nodes/{node6}/script", {"update": {"target_version": NEXT}})
    check("directed: the tray installs silently",
          wait(lambda: open(f"{apps6}/calvex/bin/calvex", "rb").read() == open(AGENT_NEXT, "rb").read(), 60),
          open(f"{tmp}/tray6.out").read()[-800:])
    check("directed: the tray relaunches from the new bundle",
          wait(lambda: tray6.poll() is not None and [p for p in tray_procs(apps6)], 30))
    check("directed: the agent left it to the tray (no marker of its own)",
          not os.path.exists(f"{data6}/bundle-update-pending.json"))
    kill_trays(apps6)
    stop(a6)

    # Kicks within 600 s: one check. The relaunched tray runs the newest
    # version, the hub directs a newer one the feed does not have yet.
    tray6 = start([f"{apps6}/calvex/bin/CalvexMenuBar"], env6, open(f"{tmp}/tray6b.out", "ab"))
    wait(lambda: tray_procs(apps6), 20)
    seen = len(events("appcast"))
    a6 = agent_run(apps6, env6, "directed")
    call("POST", f"{HTTP}/admin/nodes/{node6}/script", {"update": {"target_version": "99.0.0"}})
    check("kicks: the first finds nothing newer", wait(lambda: len(events("appcast")) > seen, 30))
    time.sleep(8)  # four more polls, four more kicks
    check("kicks: within 600 s one check only", len(events("appcast")) == seen + 1, len(events("appcast")) - seen)
    stop(tray6)
    stop(a6)

    # ---- the new bundle's probation ends: committed --------------------------
    committed = wait(lambda: not os.path.exists(f"{data}/bundle-update-pending.json"),
                     max(0, 90 - (time.time() - probation_started)))
    check("probation: committed after a minute connected", committed)
    check("probation: took at least the minute", time.time() - probation_started >= 55)
    check("probation: the retained bundle is removed", not os.path.exists(f"{root}.previous"))
    # The marker goes first, the log line just after it.
    check("probation: the agent logged it", wait(lambda: logged(data, "bundle update committed after probation"), 10))
    check("probation: the agent still runs", agent.poll() is None)
    stop(agent)
finally:
    # Relaunched tray apps run in sessions of their own.
    for pid in os.listdir("/proc"):
        try:
            if pid.isdigit() and os.readlink(f"/proc/{pid}/exe").startswith(tmp):
                os.kill(int(pid), signal.SIGKILL)
        except OSError:
            pass
    for p in procs:
        if p.poll() is None:
            p.kill()
            p.wait()
    shutil.rmtree(tmp, ignore_errors=True)

print(f"{0 if failures else 1} passed, {len(failures)} failed")
sys.exit(1 if failures else 0)
