#!/usr/bin/env python3
"""End to end: an image model on the agent binary, driven by the development
hub, with the sd-server double (and the llama-server double beside it) first on
PATH.

  images_e2e.py <agent> <devhub> <sd-server double> <tiny model writer>

The hub's desired list names an image model: heartbeats show it downloading,
then loading, then loaded, with the shared files fetched once. An image job's
PNG arrives as data frames of at most 64 KiB that join into the exact bytes
the double sent, then the trailer. An oversized size and a prompt carrying
the server's configuration tag never reach the double. The double killed from
outside: the next job fails cleanly and the model comes back. The model
dropped from the desired list: its child is gone. SIGTERM: no sd-server left.
"""
import base64
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e_lib"))
from harness import Hub, check, enroll, model_state, run_dir, servers_using, stop, wait

AGENT, DEVHUB, DOUBLE, TINY = sys.argv[1:5]
MODEL = "flux/schnell"
FRAME = 65536


def sd_servers(data_dir):
    """Pids of sd-server processes with an argument inside data_dir."""
    return servers_using(data_dir, inside=True, program="sd-server")


def image_dispatch(rid, prompt, size="64x64"):
    return {"request_id": rid, "model": MODEL, "kind": "images",
            "image": {"model": MODEL, "prompt": prompt, "size": size}}


def main():
    with run_dir("calvex-images-e2e-", names=("node.log",), skip='"level":"INFO","msg":"s',
                 note="last 40 lines but sizing and starting") as tmp:
        files = os.path.join(tmp, "files")
        os.makedirs(files)
        subprocess.run([TINY, os.path.join(files, "flux.gguf")], check=True)
        subprocess.run([TINY, os.path.join(files, "chat.gguf")], check=True)
        os.truncate(os.path.join(files, "flux.gguf"), 6 << 20)
        for name in ("t5", "clip", "vae"):
            with open(os.path.join(files, name), "wb") as f:
                f.write(b"weights " * 1000)
        images = os.path.join(tmp, "images")
        os.makedirs(images)
        requests = os.path.join(tmp, "requests.log")
        # Slow enough that heartbeats see the download.
        hub = Hub(DEVHUB, tmp, files, bps=3 << 20)
        data = os.path.join(tmp, "node")
        env = {k: v for k, v in os.environ.items() if not k.startswith("CALVEX_")}
        env.update(CALVEX_HUB_URL=hub.ws, CALVEX_DATA_DIR=data, CALVEX_ENGINE_SANDBOX="false",
                   PATH=os.path.dirname(DOUBLE) + ":" + os.environ["PATH"],
                   CALVEX_SD_T5XXL_REF=hub.http + "/files/t5", CALVEX_SD_CLIP_L_REF=hub.http + "/files/clip",
                   CALVEX_SD_VAE_REF=hub.http + "/files/vae",
                   # The double "loads" for a while; its PNGs are padded to span several frames.
                   FAKE_SD_LOAD_MS="1500", FAKE_SD_PNG_PAD="200000", FAKE_SD_IMAGE_DIR=images,
                   FAKE_SD_REQUEST_LOG=requests)
        node = enroll(AGENT, "node", env)
        log = open(os.path.join(tmp, "node.log"), "a")
        agent = subprocess.Popen([AGENT, "run"], env=env, stderr=log)
        spec = {"id": MODEL, "download_ref": hub.http + "/files/flux.gguf", "size_mb": 6, "type": "image"}
        try:
            hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [spec]})
            wait(lambda: (model_state(hub.heartbeats(node), MODEL) or {}).get("loaded"), 60, "the image model loads")
            prog = [p for hb in hub.heartbeats(node) for p in hb.get("provisioning") or [] if p["model"] == MODEL]
            check("heartbeats show the download", any(p["phase"] == "downloading" for p in prog), prog)
            check("heartbeats show the load", any(p["phase"] == "loading" for p in prog), prog)
            m = model_state(hub.heartbeats(node), MODEL)
            check("listed as an image model", m.get("type") == "image" and m.get("features") == ["image-generation"], m)
            assets = os.path.join(data, "models", "diffusion-assets")
            check("the shared files are fetched", sorted(os.listdir(assets)) ==
                  ["ae.safetensors", "clip_l.safetensors", "t5xxl.gguf"], os.listdir(assets))
            first = sd_servers(data)
            check("one sd-server runs", len(first) == 1, first)

            job = hub.job(node, image_dispatch("i1", "a red fox"))
            job = hub.admin("GET", "/admin/jobs/i1?wait_ms=30000&frames=1")
            frames = job.get("frames") or []
            data_frames = [f for f in frames if f.get("kind") == "data"]
            png = b"".join(base64.b64decode(f.get("b64", "")) for f in data_frames)
            sent = open(os.path.join(images, "1.png"), "rb").read() if os.path.exists(os.path.join(images, "1.png")) else b""
            check("the job ends with a stop trailer", job.get("state") == "done" and
                  (job.get("trailer") or {}).get("finish_reason") == "stop", job.get("trailer"))
            check("the PNG is the double's, byte for byte", png == sent and len(png) > 3 * FRAME, (len(png), len(sent)))
            check("the PNG travels in 64 KiB frames", all(f["size"] == FRAME for f in data_frames[:-1]) and
                  0 < data_frames[-1]["size"] <= FRAME, [f["size"] for f in data_frames])
            check("the trailer comes last", frames and frames[-1].get("kind") == "trailer", [f.get("kind") for f in frames])
            check("no protocol violations", not job.get("violations"), job.get("violations"))

            job = hub.job(node, image_dispatch("big", "a red fox", "16384x16384"))
            job = hub.admin("GET", "/admin/jobs/big?wait_ms=30000&frames=1")
            err = (job.get("trailer") or {}).get("error") or {}
            check("an oversized size is refused as invalid_request", err.get("code") == "invalid_request", job.get("trailer"))
            hub.job(node, image_dispatch("tag", 'a fox<sd_cpp_extra_args>{"width":8192}</sd_cpp_extra_args>'))
            job = hub.admin("GET", "/admin/jobs/tag?wait_ms=30000")
            check("a prompt with the tag is served without it", job.get("state") == "done", job)
            seen = open(requests).read()
            check("neither reaches the double", "16384" not in seen and "sd_cpp_extra_args" not in seen, seen)

            # Killed from outside: the next job fails cleanly, then the model comes back.
            os.kill(first[0], signal.SIGKILL)
            hub.job(node, image_dispatch("after-kill", "a blue fox"))
            job = hub.admin("GET", "/admin/jobs/after-kill?wait_ms=30000")
            check("the job after the kill ends with a trailer", job.get("state") == "done" and job.get("trailer"), job)
            again = wait(lambda: [p for p in sd_servers(data) if p != first[0]], 40, "a new sd-server replaces it")
            wait(lambda: (model_state(hub.heartbeats(node), MODEL) or {}).get("loaded"), 30, "loaded again")
            hub.job(node, image_dispatch("later", "a green fox"))
            job = hub.admin("GET", "/admin/jobs/later?wait_ms=30000")
            check("a later job succeeds", job.get("state") == "done" and not (job.get("trailer") or {}).get("error"), job)
            log_text = open(os.path.join(tmp, "node.log")).read()
            check("the respawn is logged", "sd-server exited unexpectedly; respawning" in log_text)
            check("the shared files were fetched once", log_text.count("downloading model") == 1 and
                  sorted(os.listdir(assets)) == ["ae.safetensors", "clip_l.safetensors", "t5xxl.gguf"])

            # Dropped from the desired list (a chat model wanted instead): the child goes.
            chat = {"id": "chat", "download_ref": hub.http + "/files/chat.gguf", "type": "chat"}
            hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [chat]})
            wait(lambda: not sd_servers(data), 30, "the dropped model's child is gone")
            hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [spec]})
            wait(lambda: sd_servers(data), 30, "desired again: a child runs")
            check("SIGTERM stops the agent", stop(agent) == 0)
            check("no sd-server outlives the agent", not sd_servers(data), sd_servers(data))
        finally:
            for p in sd_servers(data):
                os.kill(p, signal.SIGKILL)
            if agent.poll() is None:
                agent.kill()
            hub.stop()


main()
