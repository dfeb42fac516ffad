// The e-mail that announces a new version of a switch's configuration:
// who or what made the backup, the lines added and removed, and the diff
// from the version before (secrets masked by the caller), in plain text
// and in the card layout of the alert e-mails.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/time_text.h"

namespace quelmo {

struct ConfigVersion;

struct ConfigChangeMail {
  std::string subject;
  std::string text;
  std::string html;
};

// At most this many diff lines go into a message; the rest is counted.
inline constexpr std::size_t CHANGE_MAIL_MAX_LINES = 400;

// `diff`: config_diff_json's object (masked).
ConfigChangeMail config_change_mail(const ConfigVersion& version, const std::string& hostname,
                                    const nlohmann::json& diff, const Clock& clock);

}  // namespace quelmo
