/*
 * Runs one command under a time limit and returns its combined output on exit 0; otherwise it
 * returns an error that adds the trimmed output to the exit description.
 */
#include "services/agent/internal/service/tool.h"

#include "packages/core/text.h"

namespace calvex::service {

Result<std::string> runTool(process::CommandRunner& runner, const Context& ctx, std::string name,
                            std::vector<std::string> args, Duration timeout) {
  process::Command cmd{.name = std::move(name), .args = std::move(args), .timeout = timeout};
  auto r = runner.run(ctx, cmd);
  if (!r) return fail(r.error());
  std::string output = std::move(r->out);
  // Standard error is appended after standard output, so the ExitError detail holds both, in that
  // order.
  output += r->err;
  if (r->status.success()) return output;
  std::string text = r->status.describe();
  std::string_view said = trimSpace(output);
  if (!said.empty()) text += fmt::format(": {}", said);
  return fail(Error::withDetail(process::ExitError{r->status, std::move(output)}, std::move(text)));
}

}  // namespace calvex::service
