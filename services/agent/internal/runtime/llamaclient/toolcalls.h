// Rebuilding tool calls from the fragments a chat stream sends them in.
//
// A server streams each tool call as pieces that share a stream "index": the
// first usually carries the id, type and function name, the later ones
// pieces of the arguments text. The accumulator gathers them per index in
// the order the indexes were first seen and assembles the finished calls
// into the JSON list sent back to the caller. It lives for one chat call and
// belongs to its thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "packages/json/record.h"

namespace calvex::runtime {

// One streamed fragment of a tool call.
struct ToolCallDeltaPart {
  int64_t Index = 0;
  std::string ID;
  std::string Type;
  struct Func {
    std::string Name;
    std::string Arguments;
    static auto jsonFields() {
      return json::fields(json::field("name", &Func::Name), json::field("arguments", &Func::Arguments));
    }
  } Function;

  static auto jsonFields() {
    using json::field;
    return json::fields(field("index", &ToolCallDeltaPart::Index), field("id", &ToolCallDeltaPart::ID),
                        field("type", &ToolCallDeltaPart::Type), field("function", &ToolCallDeltaPart::Function));
  }
};

class ToolCallAccumulator {
 public:
  // Takes fragments in the order received: non-empty id, type and name
  // replace what the index had; arguments are appended.
  void add(const std::vector<ToolCallDeltaPart>& parts);

  // The calls as a JSON list in first-seen order, each with "index" its
  // position in that order, "call_<stream index>" for a missing id,
  // "function" for a missing type and "{}" for missing arguments. Empty when
  // no fragment was seen.
  json::Raw assemble() const;

  bool empty() const { return order_.empty(); }

 private:
  struct Assembled {
    std::string id;
    std::string typ;
    std::string name;
    std::string args;
  };
  std::vector<int64_t> order_;
  std::unordered_map<int64_t, Assembled> calls_;
};

}  // namespace calvex::runtime
