/*
 * Checks that mac_from_octets turns each way of writing a MAC into upper-case colon form, looping
 * over a table of named cases. Input that is no MAC comes back upper-cased, as "not a mac" and the
 * ten-digit 0x form show, or unchanged when a character cannot become one octet, as with the
 * three-byte character case.
 */
#include "layer2/mac_address.h"

#include <gtest/gtest.h>

namespace quelmo::layer2 {
namespace {

// One table row: a label shown on failure, the text given to mac_from_octets and the text it must
// return.
struct MacCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(MacFromOctets, ReadsEveryFormSwitchesAndToolsWrite) {
  const MacCase cases[] = {
      {"0x and twelve digits", "0x001a2b3c4d5e", "00:1A:2B:3C:4D:5E"},
      {"0X upper case", "0X001A2B3C4D5E", "00:1A:2B:3C:4D:5E"},
      {"dashes", "00-1a-2b-3c-4d-5e", "00:1A:2B:3C:4D:5E"},
      {"colons, surrounding blanks", "  00:1a:2b:3c:4d:5e\n", "00:1A:2B:3C:4D:5E"},
      {"decimal octets", "0 26 43 60 77 94", "00:1A:2B:3C:4D:5E"},
      {"decimal octets with commas", "0,26, 43,60,77,94", "00:1A:2B:3C:4D:5E"},
      {"decimal octets masked to eight bits", "256 282 299 316 333 350", "00:1A:2B:3C:4D:5E"},
      {"six raw bytes", std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6), "00:1A:2B:3C:4D:5E"},
      {"six Latin-1 characters as UTF-8",
       "\xc3\xbf"
       "ABCDE",
       "FF:41:42:43:44:45"},
      {"dotted groups of four", "001a.2b3c.4d5e", "00:1A:2B:3C:4D:5E"},
      {"snmpwalk hex pairs", "00 1A 2B 3C 4D 5E", "00:1A:2B:3C:4D:5E"},
      {"not a MAC", "not a mac", "NOT A MAC"},
      {"0x with ten digits only", "0x001a2b3c4d", "0X001A2B3C4D"},
      {"a character beyond Latin-1",
       "\xe2\x82\xac"
       "ABCDE",
       "\xe2\x82\xac"
       "ABCDE"},
      {"empty", "", ""},
  };
  // Streaming the name makes a failure say which row broke, since every row shares one EXPECT_EQ.
  for (const auto& c : cases) EXPECT_EQ(mac_from_octets(c.input), c.expected) << c.name;
}

}  // namespace
}  // namespace quelmo::layer2
