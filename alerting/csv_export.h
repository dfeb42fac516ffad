// The CSV export and the data of the printable report view: the current
// state of every monitored switch, read from the monitor's records.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quelmo {

struct SwitchData;

// The CSV text: a header row and one row per switch, every row ending in
// CR LF; each field as csv_field writes it.
std::string switches_csv(const std::vector<std::shared_ptr<const SwitchData>>& switches);

// One CSV field. A text that a spreadsheet would run as a formula (it begins
// with "=", "+", "-", "@", a tab or a carriage return, and is not a plain
// decimal number such as "-3" or "-0.5") gets a leading "'"; then the field
// is enclosed in double quotes, its own ones doubled, only when it holds a
// comma, a double quote or a line break.
std::string csv_field(const std::string& text);

}  // namespace quelmo
