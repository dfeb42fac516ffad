/*
 * Builds the subject, plain text and HTML of the e-mail for one recorded configuration version and
 * its diff object. The text and the HTML carry the same diff lines, at most CHANGE_MAIL_MAX_LINES
 * of them, and any remainder is counted in one closing line of both.
 */
#include "app/config_change_mail.h"

#include <fmt/format.h>

#include "alerting/email.h"
#include "backup/config_history.h"

namespace quelmo {

ConfigChangeMail config_change_mail(const ConfigVersion& version, const std::string& hostname,
                                    const nlohmann::json& diff, const Clock& clock) {
  const std::string name = hostname.empty() || hostname == version.switch_ip
                               ? version.switch_ip
                               : fmt::format("{} ({})", hostname, version.switch_ip);
  const std::string when = local_time_text(TimePoint(std::chrono::milliseconds(version.time_ms)));
  const std::string counts = fmt::format("+{} -{} lines", version.added, version.removed);
  ConfigChangeMail mail;
  mail.subject = "Configuration changed - " + name;
  mail.text =
      fmt::format("The configuration of {} changed: {}.\nBackup: {}\nTime: {}\nVersion: {}\n\n",
                  name, counts, version.cause, when, version.id);
  std::string lines_html;
  const auto& lines = diff.value("lines", nlohmann::json::array());
  std::size_t shown = 0;
  for (const auto& line : lines) {
    // With 450 diff lines the loop stops after 400, and the check below adds "... 50 more lines".
    if (shown == CHANGE_MAIL_MAX_LINES) break;
    ++shown;
    const std::string text = line.value("text", "");
    const std::string type = line.value("type", "ctx");
    mail.text += text + "\n";
    // Colour by line type; any other type, including the "ctx" default, gets the last colour.
    const char* colour = type == "add"      ? "#1e7b34"
                         : type == "remove" ? "#b42318"
                         : type == "hunk"   ? "#6941c6"
                                            : "#344054";
    lines_html += fmt::format("<span style=\"color:{}\">{}</span>\n", colour, html_escape(text));
  }
  if (lines.size() > shown) {
    const std::string more =
        fmt::format("... {} more lines: see the switch's versions in Quelmo", lines.size() - shown);
    mail.text += more + "\n";
    lines_html += html_escape(more) + "\n";
  }
  const std::vector<HtmlRow> rows = {
      {"Switch", html_escape(name)},
      {"Changes", html_escape(counts)},
      {"Backup", html_escape(version.cause)},
      {"Version", html_escape(version.id.substr(0, 12))},
      {"Diff",
       "<pre style=\"font-size:12px;white-space:pre-wrap;margin:0\">" + lines_html + "</pre>"}};
  mail.html = html_alert(clock, "Configuration changed", name + " · " + when, rows, ACCENT_ORANGE);
  return mail;
}

}  // namespace quelmo
