/*
 * Combines the node's header and a hardware inspection into the fixed-width text of `agent
 * status`, and writes that text to a stream. writeStatus runs the inspector before anything is
 * written, so any slow measurement the inspection starts finishes first. The text is only handed
 * to the stream once it is fully built.
 */
#include "services/agent/internal/platform/hardware_status.h"

#include <cerrno>

#include <fmt/format.h>

namespace calvex::platform {

// Lines come in a fixed order: the header lines, then os, cpu, ram, the GPU lines, gpu_error and
// disk.
std::string statusText(const StatusHeader& h, const Inspection& in) {
  const capability::Hardware& hw = in.hardware;
  std::string s;
  auto out = std::back_inserter(s);
  fmt::format_to(out, "hub:        {}\n", h.hubURL);
  fmt::format_to(out, "data_dir:   {}\n", h.dataDir);
  fmt::format_to(out, "enrolled:   {}\n", h.enrolled ? "true" : "false");
  // The node id is printed only when enrolled, even if nodeID is set.
  if (h.enrolled) fmt::format_to(out, "node_id:    {}\n", h.nodeID);
  fmt::format_to(out, "fingerprint:{}\n", h.fingerprint);
  fmt::format_to(out, "os:         {}/{}\n", in.os.Platform, in.os.Arch);
  fmt::format_to(out, "cpu:        {} ({} cores)\n", hw.CPU.Model, hw.CPU.Cores);
  fmt::format_to(out, "ram_mb:     {}\n", hw.RAMMB);
  // Only supported GPUs count here, so a machine with nothing but unsupported GPUs still prints
  // the none-detected line and then lists those GPUs.
  if (hw.GPUs.empty()) {
    s += "gpu:        none detected (set CALVEX_VRAM_BUDGET_MB to advertise a VRAM budget)\n";
  }
  for (const auto& g : hw.GPUs) {
    fmt::format_to(out, "gpu:        {} {}, {} MB VRAM ({})\n", g.Vendor, g.Model, g.VRAMMB, g.API);
  }
  for (const auto& g : hw.GPUsUnsupported) {
    fmt::format_to(out, "gpu:        {} {}, {} MB VRAM (unsupported \u2014 not used for inference)\n",
                   g.Vendor, g.Model, g.VRAMMB);
  }
  if (!hw.GPUDetectError.empty()) fmt::format_to(out, "gpu_error:  {}\n", hw.GPUDetectError);
  fmt::format_to(out, "disk:       {} MB free / {} MB total ({})\n", hw.DiskFreeMB, hw.DiskTotalMB,
                 hw.DiskType);
  // Both speeds at 0 means no measurement, so the line is dropped; read 0 with write 1 still
  // prints it, showing ~0 for read.
  if (hw.DiskReadMBps >= 1 || hw.DiskWriteMBps >= 1) {
    fmt::format_to(out, "disk_speed: ~{} MB/s read, ~{} MB/s write\n", hw.DiskReadMBps,
                   hw.DiskWriteMBps);
  }
  return s;
}

Status writeStatus(std::FILE* out, const StatusHeader& h, Inspector& inspector, const Context& ctx) {
  std::string text = statusText(h, inspector.Inspect(ctx));
  // errno is cleared first so a failure that leaves it unset is reported as EIO rather than as
  // some earlier code.
  errno = 0;
  // Both the write and the flush must succeed, since buffered bytes may only fail when flushed.
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return fail(errnoError(errno ? errno : EIO, "write status"));
  }
  return ok();
}

}  // namespace calvex::platform
