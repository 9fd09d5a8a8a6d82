/*
 * Runs nvidia-smi in csv form through the given command runner and turns its output into GPU
 * records, a free VRAM total or one process's VRAM. Each query builds a single command through
 * query() with its time limit. nvidiaGPUs turns failures into a one-line message, while the two
 * VRAM queries give nullopt for any failed run. The parsers take plain text and run nothing.
 */
#include "services/agent/internal/platform/nvidia.h"

#include <limits>

#include "packages/core/text.h"

namespace calvex::platform {

namespace {

// Longest failure detail kept in a message, counted in characters.
constexpr size_t kDetailChars = 200;
const char* const kCsvFormat = "--format=csv,noheader,nounits";

// Adds without wrapping: a hostile or broken tool cannot make a sum negative.
int64_t addClamped(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// Every query asks for the noheader, nounits csv form, which is the bare comma-separated values
// the parsers read.
Result<process::CommandOutput> query(const Context& ctx, process::CommandRunner& runner,
                                     std::string what, Duration limit) {
  process::Command cmd{.name = kNvidiaSmi, .args = {std::move(what), kCsvFormat}, .timeout = limit};
  return runner.run(ctx, cmd);
}

}  // namespace

std::string formatLimit(Duration d) {
  using namespace std::chrono;
  // Picks the largest unit that divides the limit exactly: 5s gives "5s", while 1500ms is not
  // whole seconds and gives "1500ms".
  if (d % seconds(1) == Duration::zero()) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d % milliseconds(1) == Duration::zero()) {
    return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  }
  return fmt::format("{}us", duration_cast<microseconds>(d).count());
}

std::vector<capability::GPU> parseGPUList(std::string_view out) {
  std::vector<capability::GPU> gpus;
  for (std::string_view line : splitLines(out)) {
    line = trimSpace(line);
    // The model is everything before the first comma, and the rest must be one integer, so a line
    // with a third field is dropped.
    size_t comma = line.find(',');
    if (line.empty() || comma == std::string_view::npos) continue;
    auto vram = parseInt64(trimSpace(line.substr(comma + 1)));
    if (!vram) continue;
    gpus.push_back(capability::GPU{.Vendor = "nvidia",
                                   .Model = std::string(trimSpace(line.substr(0, comma))),
                                   .VRAMMB = *vram,
                                   .API = "cuda"});
  }
  return gpus;
}

std::optional<int64_t> parseFreeVRAM(std::string_view out) {
  int64_t sum = 0;
  bool any = false;
  for (std::string_view line : splitLines(out)) {
    // Lines that are not integers, such as [N/A], are skipped without ending the sum.
    if (auto v = parseInt64(trimSpace(line))) {
      sum = addClamped(sum, *v);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return sum;
}

int64_t parseProcessVRAM(std::string_view out, pid_t pid) {
  // The pid is compared as text with the trimmed first field, so 42 does not match 14242.
  const std::string want = std::to_string(pid);
  int64_t sum = 0;
  for (std::string_view line : splitLines(out)) {
    size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    if (trimSpace(line.substr(0, comma)) != want) continue;
    std::string_view rest = line.substr(comma + 1);
    // The used memory is the second field, whatever may follow it.
    rest = rest.substr(0, rest.find(','));
    if (auto v = parseInt64(trimSpace(rest))) sum = addClamped(sum, *v);
  }
  return sum;
}

GPUDetection nvidiaGPUs(const Context& ctx, process::CommandRunner& runner, Duration limit) {
  GPUDetection d;
  auto r = query(ctx, runner, "--query-gpu=name,memory.total", limit);
  std::string detail;
  if (!r) {
    // A missing nvidia-smi is the normal no-GPU case: empty list, empty error.
    if (is(r.error(), process::kErrProgramNotFound)) return d;
    // A deadline counts as the tool's timeout only when the caller's own context is not done;
    // otherwise the runner's message becomes the detail.
    if (is(r.error(), kErrDeadlineExceeded) && !ctx.done()) {
      d.error = fmt::format("nvidia-smi timed out after {}", formatLimit(limit));
      return d;
    }
    detail = r.error().message();
  } else if (!r->status.success()) {
    std::string_view err = trimSpace(r->err);
    // A non-zero exit reports the first line of the trimmed stderr, or the exit status description
    // when stderr is empty.
    detail = err.empty() ? r->status.describe() : std::string(splitLines(err).front());
  } else {
    d.gpus = parseGPUList(r->out);
    return d;
  }
  // Only the first line of the detail, trimmed and cut to 200 characters, goes into the message.
  std::string_view first = detail.empty() ? std::string_view() : splitLines(detail).front();
  d.error = fmt::format("nvidia-smi failed: {}", truncateChars(trimSpace(first), kDetailChars));
  return d;
}

std::optional<int64_t> NvidiaFreeVRAMMB(const Context& ctx, process::CommandRunner& runner,
                                        Duration limit) {
  auto r = query(ctx, runner, "--query-gpu=memory.free", limit);
  if (!r || !r->status.success()) return std::nullopt;
  return parseFreeVRAM(r->out);
}

std::optional<int64_t> NvidiaProcessVRAMMB(const Context& ctx, process::CommandRunner& runner,
                                           pid_t pid, Duration limit) {
  auto r = query(ctx, runner, "--query-compute-apps=pid,used_memory", limit);
  if (!r || !r->status.success()) return std::nullopt;
  return parseProcessVRAM(r->out, pid);
}

}  // namespace calvex::platform
