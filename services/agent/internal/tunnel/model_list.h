// The model list of REGISTER and HEARTBEAT, held to one control frame.
//
// A node must always be able to register: a list that would take its
// message over the frame limit is cut to what fits, the models that matter
// most kept — loaded ones first, then those the hub wants now, then the
// rest, each group in the engine's order. Pure functions; the caller logs.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packages/capability/capability.h"
#include "packages/json/record.h"
#include "packages/protocol/control.h"

namespace calvex::tunnel {

// Orders models for cutting: loaded, then desired, then the rest; stable
// within each group.
void orderForCut(std::vector<capability::Model>& models, const std::set<std::string>& desired);

// Whether payload, sent as a control message of this type, fits the
// control-stream frame limit.
template <class Payload>
bool fitsControlFrame(const Payload& payload, std::string_view type) {
  return json::encode(payload).size() + protocol::envelopeOverhead(type) <= protocol::kMaxControlPayload;
}

// Cuts payload.Models to the longest list, in orderForCut's order, with
// which the message fits one control frame; a list that fits stays as it
// is, order included. Returns how many models were left out.
template <class Payload>
size_t fitModelList(Payload& payload, std::string_view type, const std::set<std::string>& desired) {
  if (fitsControlFrame(payload, type)) return 0;
  std::vector<capability::Model> all = std::move(payload.Models);
  orderForCut(all, desired);
  // The longest fitting prefix, by halving: a few encodings even for long
  // lists. An empty list is the floor (the rest of the message is small).
  size_t lo = 0, hi = all.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo + 1) / 2;
    payload.Models.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
    if (fitsControlFrame(payload, type)) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  payload.Models.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lo));
  return all.size() - lo;
}

}  // namespace calvex::tunnel
