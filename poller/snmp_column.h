// One walked table column, looked up by row index: the last arc of each
// row's OID. Tables indexed by more than one arc are not read this way.
#pragma once

#include <string>
#include <unordered_map>

#include "poller/snmp_client.h"

namespace quelmo {

inline std::string last_arc(const std::string& oid) {
  const auto dot = oid.rfind('.');
  return dot == std::string::npos ? oid : oid.substr(dot + 1);
}

class Column {
 public:
  // The first row with a given index wins.
  explicit Column(const SnmpRows& rows) {
    for (const auto& [oid, value] : rows) by_index_.try_emplace(last_arc(oid), value);
  }
  // The row's value, "" when the column has no such row.
  std::string at(const std::string& index) const {
    const auto found = by_index_.find(index);
    return found == by_index_.end() ? std::string() : found->second;
  }

 private:
  std::unordered_map<std::string, std::string> by_index_;
};

}  // namespace quelmo
