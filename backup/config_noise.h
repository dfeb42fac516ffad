// Lines of a Cisco configuration that change by themselves (time stamps
// and counters the switch writes on every copy): they are left out when two
// versions are compared, so that a backup differing only in them is no new
// version. The stored texts keep them. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quelmo {

// The rule, one entry per kind of line: a line is noise when it begins with
// one of these texts (after any leading spaces). The README shows this list.
inline constexpr std::array<std::string_view, 6> CONFIG_NOISE_PREFIXES = {
    "! Last configuration change at ",
    "! NVRAM config last updated at ",
    "! No configuration change since last restart",
    "Current configuration : ",
    "ntp clock-period ",
    "Building configuration...",
};

bool is_config_noise(std::string_view line);

// `lines` (as config_lines gives them) without the noise lines.
std::vector<std::string> without_config_noise(const std::vector<std::string>& lines);

}  // namespace quelmo
