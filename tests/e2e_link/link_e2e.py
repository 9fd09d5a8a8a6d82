#!/usr/bin/env python3
"""End to end: what crosses the hub link when answers and lists outgrow a
frame, with the agent binary, the development hub and the llama-server
double first on PATH.

  link_e2e.py <agent> <devhub> <llama-server double> <tiny model writer>

- An embeddings answer of over 200 KiB reaches the hub whole, as data frames
  of at most 64 KiB followed by its trailer; one that fits a frame still
  goes out as one frame.
- A dispatch with a member of the wrong type is answered with an
  "invalid_request" trailer naming the member.
- Six heartbeat answers, each desiring 100 new models whose downloads fail:
  the node stays registered, every heartbeat fits its frame, the list holds
  only what the node has or is asked for now, and a reconnection registers
  again.
"""
import base64
import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_lib"))
from harness import Hub, call, check, run_dir, wait

AGENT, DEVHUB, DOUBLE, TINY = sys.argv[1:5]
FRAME = 65536


def model_list(hb):
    return [m["id"] for m in hb.get("models") or []]


def embeddings_answers(hub, node):
    body = {"model": "emb", "input": ["one", "two", "three", "four", "five"]}
    resp = call("POST", hub.http + "/v1/embeddings", body, headers={"X-Devhub-Node": node})
    vecs = [d["embedding"] for d in resp.get("data") or []]
    size = len(json.dumps(resp))
    check("a 5 x 4096 embeddings answer reaches the client whole",
          len(vecs) == 5 and all(len(v) == 4096 for v in vecs) and size > 200 << 10, (len(vecs), size))

    job = hub.admin("POST", "/admin/jobs", {"node_id": node, "wait_ms": 30000, "dispatch": {
        "request_id": "big", "model": "emb", "kind": "embeddings", "embeddings": body}})
    job = hub.admin("GET", f"/admin/jobs/{job['request_id']}?wait_ms=30000&frames=1")
    data = [f for f in job["frames"] if f["kind"] == "data"]
    joined = b"".join(base64.b64decode(f["b64"]) if "b64" in f else f["text"].encode() for f in data)
    check("the big answer comes as several data frames of at most 64 KiB",
          len(data) >= 4 and all(f["size"] <= FRAME for f in data) and all(f["size"] == FRAME for f in data[:-1]),
          [f["size"] for f in data])
    check("the data frames join into the whole response",
          joined and len(json.loads(joined)["data"]) == 5 and job["data_bytes"] >= 200 << 10, job["data_bytes"])
    check("the big answer ends with its trailer",
          job["state"] == "done" and job["frames"][-1]["kind"] == "trailer"
          and (job.get("trailer") or {}).get("finish_reason") == "stop" and not job.get("violations"), job)

    job = hub.admin("POST", "/admin/jobs", {"node_id": node, "wait_ms": 30000, "dispatch": {
        "request_id": "small", "model": "emb", "kind": "embeddings", "embeddings": {"model": "emb", "input": "x"}}})
    job = hub.admin("GET", f"/admin/jobs/{job['request_id']}?wait_ms=30000&frames=1")
    check("an answer that fits goes out as one data frame, then the trailer",
          [f["kind"] for f in job["frames"] if f["kind"] != "keepalive"] == ["data", "trailer"]
          and job["state"] == "done", [f["kind"] for f in job["frames"]])


def wrong_type_dispatch(hub, node):
    for value, field in (("2.0", "chat.max_tokens"), ('"abc"', "chat.max_tokens"),
                         ("18446744073709551616", "chat.max_tokens")):
        payload = ('{"request_id":"bad-1","model":"emb","kind":"chat","chat":{"model":"emb",'
                   '"messages":[{"role":"user","content":"hi"}],"max_tokens":' + value + '}}')
        job = hub.admin("POST", "/admin/jobs", {"node_id": node, "wait_ms": 30000,
                                                "envelope": {"type": "DISPATCH", "payload_raw": payload}})
        job = hub.admin("GET", f"/admin/jobs/{job['request_id']}?wait_ms=30000&frames=1")
        err = (job.get("trailer") or {}).get("error") or {}
        check(f"max_tokens {value}: answered with invalid_request naming {field}",
              (job.get("trailer") or {}).get("request_id") == "bad-1" and err.get("code") == "invalid_request"
              and f"field {field} " in err.get("message", ""), job.get("trailer"))


def long_model_lists(hub, node, emb):
    since = hub.admin("GET", "/admin/state")["last_seq"]
    batches = []
    for b in range(6):
        batch = [{"id": f"e2e-vendor/a-long-model-family-name-b{b}-{i:03d}-instruct-q4_k_m",
                  "download_ref": f"{hub.http}/files/missing-b{b}-{i:03d}.gguf", "size_mb": 700, "type": "chat"}
                 for i in range(100)]
        batches.append(batch)
        mark = hub.admin("GET", "/admin/state")["last_seq"]
        hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [emb] + batch})
        # Three answers carrying this batch (answers sent before the list
        # was posted do not count), and the heartbeat after them.
        def carried(first=batch[0]["id"]):
            acks = hub.events(node, "heartbeat_ack", since=mark, wait_ms=1000)
            return [e for e in acks if first in e["raw"]]
        acked = wait(lambda: len(carried()) >= 3 and carried(), 60, f"batch {b}: three answers carry it") or []
        check(f"batch {b}: the hub's answers carry it", len(acked) >= 3, len(acked))
        last = acked[-1]["seq"] if acked else mark
        hub.events(node, "heartbeat", since=last, wait_ms=30000)

    dropped = hub.events(node, "disconnected,register", since=since)
    check("the node stays registered through six long desired lists", not dropped,
          [(e["type"], e.get("error")) for e in dropped])
    beats = hub.events(node, "heartbeat", since=since)
    check("every heartbeat fits its frame", beats and all(len(e["raw"]) <= FRAME for e in beats),
          max((len(e["raw"]) for e in beats), default=0))
    listed = [model_list(e["detail"]) for e in beats if "models" in e["detail"]]
    newest = set(listed[-1]) if listed else set()
    allowed = {"emb"} | {d["id"] for d in batches[-1]}
    check("the list holds only what the node has or is asked for now",
          newest and newest <= allowed and "emb" in newest, sorted(newest - allowed)[:5])

    # A new connection registers with a list that fits.
    mark = hub.admin("GET", "/admin/state")["last_seq"]
    hub.admin("POST", f"/admin/nodes/{node}/close", {"mode": "abrupt"})
    regs = hub.events(node, "register", since=mark, wait_ms=30000)
    check("a reconnection registers again", regs and len(regs[0]["raw"]) <= FRAME
          and set(model_list(regs[0]["detail"])) <= allowed, regs[:1])
    wait(lambda: hub.admin("GET", f"/admin/nodes/{node}").get("registered"), 20, "registered after the reconnection")


def main():
    for prog in (AGENT, DEVHUB, DOUBLE, TINY):
        if not os.access(prog, os.X_OK):
            print(f"skipped: {prog} is not there")
            return
    with run_dir("calvex-link-e2e-", names=("agent.log",), skip="serving plan",
                 note="last 40 lines but sizing") as tmp:
        hub = agent = None
        try:
            files = os.path.join(tmp, "files")
            os.makedirs(files)
            subprocess.run([TINY, os.path.join(files, "emb.gguf")], check=True)
            hub = Hub(DEVHUB, tmp, files)
            data = os.path.join(tmp, "node")
            env = {k: v for k, v in os.environ.items()
                   if k not in ("CALVEX_ENGINE", "CALVEX_RESERVE", "CALVEX_ENROLLMENT_TOKEN")}
            env.update(CALVEX_HUB_URL=hub.ws, CALVEX_DATA_DIR=data, CALVEX_ENGINE_SANDBOX="false",
                       PATH=os.path.dirname(DOUBLE) + ":" + os.environ["PATH"], FAKE_LLAMA_EMBED_DIM="4096")
            out = subprocess.run([AGENT, "enroll", "tok"], env=env, capture_output=True, text=True)
            if not check("enroll", out.returncode == 0, out.stderr):
                return
            node = out.stdout.strip().removeprefix("enrolled as ")
            log = open(os.path.join(tmp, "agent.log"), "w")
            agent = subprocess.Popen([AGENT, "run"], env=env, stderr=log)

            emb = {"id": "emb", "download_ref": hub.http + "/files/emb.gguf", "size_mb": 1, "type": "embedding"}
            hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [emb]})

            def emb_loaded():
                hb = hub.admin("GET", f"/admin/nodes/{node}").get("last_heartbeat") or {}
                return "emb" in (hb.get("loaded") or [])

            if wait(emb_loaded, 60, "the embedding model loads"):
                # Each part reports on its own, so one broken part hides no other.
                for part in (lambda: embeddings_answers(hub, node), lambda: wrong_type_dispatch(hub, node),
                             lambda: long_model_lists(hub, node, emb)):
                    try:
                        part()
                    except Exception as e:
                        check("part runs to its end", False, repr(e))
            agent.send_signal(signal.SIGTERM)
            check("SIGTERM stops the agent with status 0", agent.wait(30) == 0)
        finally:
            if agent and agent.poll() is None:
                agent.kill()
            if hub:
                hub.stop()


main()
