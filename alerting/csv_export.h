// The CSV export and the data of the printable report view: the current
// state of every monitored switch, read from the monitor's records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelmo {

struct SwitchData;

// The CSV text: a header row and one row per switch, every row ending in
// CR LF; a field is quoted only when it holds a comma, a double quote
// (doubled) or a line break.
std::string switches_csv(const std::vector<std::shared_ptr<const SwitchData>>& switches);

// One CSV field, quoted when needed.
std::string csv_field(const std::string& text);

}  // namespace quelmo
