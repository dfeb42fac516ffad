/*
 * Reads one optional member of a request body; absent or null gives the fallback, and any other
 * value goes to whole_number.
 */
#include "diagnostics/request_values.h"

#include <nlohmann/json.hpp>

#include "poller/inventory.h"

namespace quelmo::diagnostics {

std::optional<long long> whole_member(const nlohmann::json& body, const char* name,
                                      long long fallback) {
  const auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  return whole_number(*it);
}

}  // namespace quelmo::diagnostics
