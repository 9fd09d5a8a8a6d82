/*
 * Orders a model list so that cutting it from the end drops the least wanted models first.
 */
#include "services/agent/internal/tunnel/model_list.h"

#include <algorithm>

namespace calvex::tunnel {

void orderForCut(std::vector<capability::Model>& models, const std::set<std::string>& desired) {
  // A loaded model ranks 0 whether or not it is desired. A desired but unloaded model ranks 1, and
  // the rest rank 2. For example, [A desired, B loaded, C] becomes B, A, C.
  auto rank = [&](const capability::Model& m) { return m.Loaded ? 0 : desired.contains(m.ID) ? 1 : 2; };
  std::stable_sort(models.begin(), models.end(),
                   [&](const capability::Model& a, const capability::Model& b) { return rank(a) < rank(b); });
}

}  // namespace calvex::tunnel
