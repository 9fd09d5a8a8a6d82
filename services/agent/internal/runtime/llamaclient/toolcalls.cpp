/*
 * Merges streamed tool-call fragments by stream index and writes the merged calls as a JSON array.
 * add keys fragments by index in calls_, and order_ records when each index was first seen.
 * assemble then walks order_, fills defaults for missing fields and encodes each call through the
 * OACall and OAFunc field lists.
 */
#include "services/agent/internal/runtime/llamaclient/toolcalls.h"

#include <fmt/format.h>

namespace calvex::runtime {

namespace {

// One assembled call, keys in the order the caller receives them.
struct OAFunc {
  std::string Name;
  std::string Arguments;
  static auto jsonFields() {
    return json::fields(json::field("name", &OAFunc::Name), json::field("arguments", &OAFunc::Arguments));
  }
};

struct OACall {
  std::string ID;
  std::string Type;
  int64_t Index = 0;
  OAFunc Function;
  static auto jsonFields() {
    using json::field;
    return json::fields(field("id", &OACall::ID), field("type", &OACall::Type), field("index", &OACall::Index),
                        field("function", &OACall::Function));
  }
};

}  // namespace

void ToolCallAccumulator::add(const std::vector<ToolCallDeltaPart>& parts) {
  for (const auto& p : parts) {
    // try_emplace inserts an empty Assembled only for a new index, so order_ gets each index once,
    // however many fragments share it.
    auto [it, inserted] = calls_.try_emplace(p.Index);
    if (inserted) order_.push_back(p.Index);
    Assembled& c = it->second;
    if (!p.ID.empty()) c.id = p.ID;
    if (!p.Type.empty()) c.typ = p.Type;
    if (!p.Function.Name.empty()) c.name = p.Function.Name;
    c.args += p.Function.Arguments;
  }
}

json::Raw ToolCallAccumulator::assemble() const {
  if (order_.empty()) return {};
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (size_t pos = 0; pos < order_.size(); ++pos) {
    const Assembled& c = calls_.at(order_[pos]);
    OACall call;
    call.ID = c.id.empty() ? fmt::format("call_{}", order_[pos]) : c.id;
    call.Type = c.typ.empty() ? "function" : c.typ;
    // Index is the position in first-seen order, not the stream index: streamed indexes 5 then 2
    // come out as 0 and 1, with fallback ids call_5 and call_2.
    call.Index = static_cast<int64_t>(pos);
    call.Function.Name = c.name;
    call.Function.Arguments = c.args.empty() ? "{}" : c.args;
    w.element();
    json::encodeValue(w, call);
  }
  w.endArray();
  return json::Raw(std::move(out));
}

}  // namespace calvex::runtime
