"""The driver of scripts/bench/image (see there)."""
import os
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "e2e_lib"))
from harness import Hub, enroll, model_state, stop, wait  # noqa: E402

build, devhub, jobs, mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
agent_bin = os.path.join(build, "services/agent/cmd/agent/agent")
fakes = os.path.join(build, "fakes")
tick = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick


with tempfile.TemporaryDirectory(prefix="calvex-bench-image-") as tmp:
    files = os.path.join(tmp, "files")
    images = os.path.join(tmp, "images")
    os.makedirs(files)
    os.makedirs(images)
    subprocess.run([os.path.join(fakes, "write_tiny_model"), os.path.join(files, "image.gguf")], check=True)
    for name in ("t5", "clip", "vae"):
        with open(os.path.join(files, name), "w") as f:
            f.write("weights\n")
    hub = Hub(devhub, tmp, files)
    env = {k: v for k, v in os.environ.items() if not k.startswith("CALVEX_")}
    env.update(CALVEX_HUB_URL=hub.ws, CALVEX_DATA_DIR=os.path.join(tmp, "node"), CALVEX_ENGINE_SANDBOX="false",
               CALVEX_LLAMA_SERVER_BIN=os.path.join(fakes, "bin", "llama-server"),
               CALVEX_SD_SERVER_BIN=os.path.join(fakes, "bin", "sd-server"),
               CALVEX_SD_T5XXL_REF=hub.http + "/files/t5", CALVEX_SD_CLIP_L_REF=hub.http + "/files/clip",
               CALVEX_SD_VAE_REF=hub.http + "/files/vae", FAKE_SD_PNG_PAD=str(mib << 20), FAKE_SD_IMAGE_DIR=images)
    node = enroll(agent_bin, "bench", env)
    agent = subprocess.Popen([agent_bin, "run"], env=env, stderr=subprocess.DEVNULL)
    try:
        hub.admin("POST", f"/admin/nodes/{node}/script", {"desired": [
            {"id": "bench/image", "download_ref": hub.http + "/files/image.gguf", "type": "image"}]})
        if not wait(lambda: (model_state(hub.heartbeats(node), "bench/image") or {}).get("loaded"), 60,
                    "the image model loads"):
            sys.exit(1)

        def run(rid):
            hub.admin("POST", "/admin/jobs", {
                "node_id": node, "options": {"omit_payloads": True},
                "dispatch": {"request_id": rid, "model": "bench/image", "kind": "images",
                             "image": {"model": "bench/image", "prompt": rid, "size": "64x64"}}})
            return hub.admin("GET", f"/admin/jobs/{rid}?wait_ms=60000")

        run("warm-up")
        n0 = len(os.listdir(images)) // 2
        before = cpu_seconds(agent.pid)
        gaps, sizes = [], []
        for i in range(jobs):
            job = run(f"b{i}")
            if job.get("state") != "done" or (job.get("trailer") or {}).get("error"):
                sys.exit(f"job b{i} failed: {job}")
            sent = int(open(os.path.join(images, f"{n0 + i + 1}.sent")).read())
            gaps.append((job["trailer_at_unix_nano"] - sent) / 1e6)
            sizes.append(job["data_bytes"])
        cpu = cpu_seconds(agent.pid) - before
        total_mib = sum(sizes) / (1 << 20)
        print(f"image jobs: {jobs} x {sizes[0] / (1 << 20):.2f} MiB PNG ({sizes[0] // 65536 + 1} data frames each)")
        print(f"double's last byte -> hub's trailer: median {statistics.median(gaps):.2f} ms, "
              f"min {min(gaps):.2f} ms, max {max(gaps):.2f} ms")
        print(f"agent CPU: {cpu * 1000:.0f} ms for {total_mib:.0f} MiB = {cpu * 1000 / total_mib:.2f} ms per MiB "
              f"(clock ticks of {1000 / tick:.0f} ms)")
    finally:
        stop(agent)
        hub.stop()
