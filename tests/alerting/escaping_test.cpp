// Texts from switches and users on their way into line-based records: every
// log line stays one line with its control characters shown as escapes, and
// a CSV cell never reaches a spreadsheet as a formula.
#include <gtest/gtest.h>

#include "alerting/csv_export.h"
#include "common/log.h"
#include "support/test_app.h"

namespace quelmo {
namespace {

TEST(LogLines, ControlCharactersAreEscapedInEveryLine) {
  struct Case {
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"Gi1/0/1\n[ALERT] fake", "Gi1/0/1\\n[ALERT] fake"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls (here CSI, U+009B) as UTF-8; other non-ASCII text stays.
      {"csi\xc2\x9b"
       "2J caf\xc3\xa9 \u2014",
       "csi\\u009b2J caf\xc3\xa9 \u2014"},
      {"plain C:\\path", "plain C:\\path"},
  };
  test::LogCapture logs;
  for (const auto& c : cases) log::get("alerting.test")->warn("{}", c.message);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].line);
    EXPECT_EQ(log::escape_controls(cases[i].message), cases[i].line);
  }
}

TEST(CsvField, FormulaCellsAreKeptAsTextAndQuotedWhenNeeded) {
  struct Case {
    std::string text;
    std::string field;
  };
  const Case cases[] = {
      {"Hall 1", "Hall 1"},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tleading tab", "'\tleading tab"},
      {"\r=1", "\"'\r=1\""},
      {"a=b, c", "\"a=b, c\""},
      // Plain numbers run nothing and stay numbers.
      {"-12", "-12"},
      {"-0.5", "-0.5"},
      {"+7", "+7"},
      {"-", "'-"},
      {"-1.", "'-1."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_field(c.text), c.field) << c.text;
}

}  // namespace
}  // namespace quelmo
