// The notification decoder on hand-built datagrams: every value type's
// text, the v1 conversion, the inform's Response, and malformed input
// refused with a reason.
#include "receivers/snmp_trap_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ber_builder.h"

namespace quelmo {
namespace {

namespace ber = test::ber;
using namespace std::string_literals;

// Each case wraps one encoded value in a v2c notification and checks the type name and text the
// decoder gives it. The cases expect these octet strings to be kept as they are: valid UTF-8 whose
// only controls are tab, CR and LF, and the empty string. Every other non-empty octet string, and
// Opaque, is expected as 0x followed by lowercase hex.
TEST(SnmpTrapMessage, RendersEveryValueTypeAsText) {
  struct Case {
    std::string encoded;
    std::string type;
    std::string value;
  };
  // The s suffix on a byte literal that holds a zero byte makes a std::string of the full length.
  // A plain literal would stop at its first zero and encode fewer bytes.
  const std::vector<Case> cases = {
      {ber::integer(-42), "INTEGER", "-42"},
      {ber::integer(2147483647), "INTEGER", "2147483647"},
      {ber::octets("Gi1/0/3 \xC3\xA9t\xC3\xA9"), "OCTET STRING", "Gi1/0/3 \xC3\xA9t\xC3\xA9"},
      {ber::octets("line\tone\r\n"), "OCTET STRING", "line\tone\r\n"},
      {ber::octets("\x00\x1b\x2c\xff"s), "OCTET STRING", "0x001b2cff"},  // a MAC-like binary
      {ber::octets("caf\xC3"), "OCTET STRING", "0x636166c3"},            // UTF-8 cut short
      {ber::octets("a\x1b[2J"), "OCTET STRING", "0x611b5b324a"},         // an escape
      {ber::octets("\xC2\x85"), "OCTET STRING", "0xc285"},               // C1 control
      {ber::octets(""), "OCTET STRING", ""},
      {ber::oid("1.3.6.1.4.1.9.1.516"), "OID", "1.3.6.1.4.1.9.1.516"},
      {ber::oid_of({2, 999, 4294967295u}), "OID", "2.999.4294967295"},
      {ber::tlv(0x40, "\x7f\x00\xf6\x09"s), "IpAddress", "127.0.246.9"},
      {ber::tlv(0x41, "\x00\xff\xff\xff\xff"s), "Counter32", "4294967295"},
      {ber::tlv(0x42, "\x05"), "Gauge32", "5"},
      {ber::tlv(0x43, "\x01\x00"s), "TimeTicks", "256"},
      {ber::tlv(0x46, "\x00\xff\xff\xff\xff\xff\xff\xff\xff"s), "Counter64",
       "18446744073709551615"},
      {ber::tlv(0x44, "\x9f\x78\x04"), "Opaque", "0x9f7804"},
      {ber::tlv(0x05, ""), "NULL", ""},
      {ber::tlv(0x80, ""), "noSuchObject", ""},
      {ber::tlv(0x81, ""), "noSuchInstance", ""},
      {ber::tlv(0x82, ""), "endOfMibView", ""},
  };
  for (const Case& c : cases) {
    // 0xA7 is the SNMPv2-Trap PDU tag. The helper puts two bindings of its own ahead of the one
    // passed in, so the binding under test is expected at index 2 of three.
    const std::string datagram = ber::v2c_notification(
        0xA7, "public", 7, "1.3.6.1.4.1.99.0.1", ber::varbind("1.3.6.1.4.1.99.1.1", c.encoded));
    std::string error;
    const auto message = decode_snmp_datagram(datagram, error);
    // ASSERT ends the test at the first refused case and prints the decoder's reason with it, so
    // the index checks below never run on an empty result.
    ASSERT_TRUE(message) << c.type << " " << c.value << ": " << error;
    ASSERT_EQ(message->varbinds.size(), 3u);
    EXPECT_EQ(message->varbinds[2].oid, "1.3.6.1.4.1.99.1.1");
    EXPECT_EQ(message->varbinds[2].type, c.type) << c.value;
    EXPECT_EQ(message->varbinds[2].value, c.value) << c.type;
  }
}

TEST(SnmpTrapMessage, ConvertsV1TrapsToNotificationOids) {
  const auto v1_trap = [](int generic, int specific) {
    // Fields follow the v1 order: enterprise, agent address, generic, specific, a TimeTicks stamp,
    // then an empty binding list, which the decoder has to accept.
    return ber::seq(
        {ber::integer(0), ber::octets("public"),
         ber::tlv(0xA4, ber::oid("1.3.6.1.4.1.9.1.516") + ber::tlv(0x40, "\x7f\x00\xf6\x09"s) +
                            ber::integer(generic) + ber::integer(specific) +
                            ber::tlv(0x43, "\x30\x39") + ber::seq({}))});
  };
  const std::vector<std::pair<std::pair<int, int>, std::string>> cases = {
      {{0, 0}, "1.3.6.1.6.3.1.1.5.1"},  // coldStart
      {{2, 0}, "1.3.6.1.6.3.1.1.5.3"},  // linkDown
      {{5, 0}, "1.3.6.1.6.3.1.1.5.6"},  // egpNeighborLoss
      {{6, 17}, "1.3.6.1.4.1.9.1.516.0.17"},
  };
  for (const auto& [trap, oid] : cases) {
    std::string error;
    const auto message = decode_snmp_datagram(v1_trap(trap.first, trap.second), error);
    ASSERT_TRUE(message) << error;
    EXPECT_EQ(message->version, TrapVersion::v1);
    EXPECT_EQ(message->pdu_type, TrapPduType::trap_v1);
    EXPECT_EQ(message->enterprise, "1.3.6.1.4.1.9.1.516");
    EXPECT_EQ(message->agent_address, "127.0.246.9");
    EXPECT_EQ(message->generic_trap, trap.first);
    EXPECT_EQ(message->uptime, 12345u);
    EXPECT_EQ(message->trap_oid, oid);
  }
}

// An inform (tag 0xA6) is answered with a Response (tag 0xA2) that repeats its request id and
// bindings. The ids cover several INTEGER encodings: 0 and 127 take one byte, 128 is the step to
// two bytes, -1 is negative, and the int32 maximum takes four bytes.
TEST(SnmpTrapMessage, InformResponseEchoesRequestIdAndBindings) {
  const std::string bindings = ber::varbind("1.3.6.1.2.1.2.2.1.1.5", ber::integer(5));
  for (const std::int32_t request_id : {0, 127, 128, -1, 2147483647}) {
    std::string error;
    const auto inform = decode_snmp_datagram(
        ber::v2c_notification(0xA6, "c0mm", request_id, "1.3.6.1.6.3.1.1.5.4", bindings), error);
    ASSERT_TRUE(inform) << error;
    EXPECT_EQ(inform->pdu_type, TrapPduType::inform);
    EXPECT_EQ(inform->request_id, request_id);
    // The same message with the Response tag is what the sender waits for.
    const std::string expected =
        ber::v2c_notification(0xA2, "c0mm", request_id, "1.3.6.1.6.3.1.1.5.4", bindings);
    // Compared byte for byte, so a request id whose length is encoded differently fails here, and
    // the message names that id.
    EXPECT_EQ(encode_inform_response(*inform), expected) << request_id;
  }
}

// Each case is one datagram plus whether the decoder should take it. The loop also requires a
// reason exactly when a datagram is refused.
TEST(SnmpTrapMessage, RefusesMalformedAndNonNotificationDatagrams) {
  const std::string good = ber::v2c_notification(0xA7, "public", 1, "1.3.6.1.6.3.1.1.5.1");
  std::string many_bindings;
  // These 254 bindings plus the two the helper adds make 256, which is accepted. Adding one more
  // binding below gives the 257 that is refused.
  for (int i = 0; i < 254; ++i) many_bindings += ber::varbind("1.3.6.1.4.1.9.1", ber::integer(i));
  // long_oid is 1.3 followed by 6s up to 129 arcs. longest_oid drops the last arc to have 128, so
  // the pair sits on either side of the arc limit.
  std::vector<std::uint32_t> long_oid = {1, 3};
  while (long_oid.size() < 129) long_oid.push_back(6);
  std::vector<std::uint32_t> longest_oid(long_oid.begin(), long_oid.end() - 1);
  // Keeps the content of the 1.3.6 encoding by dropping its tag and one-byte length. It then
  // appends the bytes of one further arc and wraps the result again with the OID tag.
  std::string overflowing_arc = ber::oid("1.3.6");
  overflowing_arc = ber::tlv(0x06, overflowing_arc.substr(2) + "\x90\x80\x80\x80\x00"s);
  std::string past_end = good;
  // Raises the outer SEQUENCE's one-byte length by five, so the header claims more bytes than the
  // datagram holds.
  past_end[1] = static_cast<char>(past_end[1] + 5);

  struct Case {
    std::string name;
    std::string datagram;
    bool accepted;
  };
  // Byte 4 of good is the content of the version INTEGER, right after the outer header and that
  // INTEGER's tag and length. The two version cases overwrite only that byte, leaving the rest a
  // well-formed v2c notification.
  const std::vector<Case> cases = {
      {"the good one", good, true},
      {"empty", "", false},
      {"cut in half", good.substr(0, good.size() / 2), false},
      {"cut by one byte", good.substr(0, good.size() - 1), false},
      {"length past the end", past_end, false},
      {"trailing bytes", good + "\x00"s, false},
      {"indefinite length", "\x30\x80" + good.substr(2) + std::string(2, '\0'), false},
      {"five-byte length", "\x30\x85\x00\x00\x00\x00\x10"s + good.substr(2), false},
      {"256 bindings", ber::v2c_notification(0xA7, "p", 1, "1.3.6.1.6.3.1.1.5.1", many_bindings),
       true},
      {"257 bindings",
       ber::v2c_notification(0xA7, "p", 1, "1.3.6.1.6.3.1.1.5.1",
                             many_bindings + ber::varbind("1.3.6.1.4.1.9.1", ber::integer(1))),
       false},
      {"OID of 128 arcs",
       ber::v2c_notification(0xA7, "p", 1, "1.3.6.1.6.3.1.1.5.1",
                             ber::seq({ber::oid_of(longest_oid), ber::integer(1)})),
       true},
      {"OID of 129 arcs",
       ber::v2c_notification(0xA7, "p", 1, "1.3.6.1.6.3.1.1.5.1",
                             ber::seq({ber::oid_of(long_oid), ber::integer(1)})),
       false},
      {"OID arc past 32 bits",
       ber::v2c_notification(0xA7, "p", 1, "1.3.6.1.6.3.1.1.5.1",
                             ber::seq({overflowing_arc, ber::integer(1)})),
       false},
      {"INTEGER of nine bytes",
       ber::v2c_notification(0xA7, "p", 1, "1.3.6.1.6.3.1.1.5.1",
                             ber::varbind("1.3.6.1", ber::tlv(0x02, std::string(9, '\x01')))),
       false},
      {"IpAddress of five bytes",
       ber::v2c_notification(0xA7, "p", 1, "1.3.6.1.6.3.1.1.5.1",
                             ber::varbind("1.3.6.1", ber::tlv(0x40, "\x01\x02\x03\x04\x05"))),
       false},
      {"GetRequest", ber::v2c_notification(0xA0, "p", 1, "1.3.6.1.6.3.1.1.5.1"), false},
      {"Response", ber::v2c_notification(0xA2, "p", 1, "1.3.6.1.6.3.1.1.5.1"), false},
      {"no snmpTrapOID",
       ber::seq({ber::integer(1), ber::octets("p"),
                 ber::tlv(0xA7, ber::integer(1) + ber::integer(0) + ber::integer(0) +
                                    ber::seq({ber::varbind("1.3.6.1.2.1.1.3.0",
                                                           ber::tlv(0x43, "\x01"))}))}),
       false},
      {"v2 PDU in a v1 message", good.substr(0, 4) + "\x00"s + good.substr(5), false},
      {"negative specific-trap",
       ber::seq({ber::integer(0), ber::octets("p"),
                 ber::tlv(0xA4, ber::oid("1.3.6.1.4.1.9") + ber::tlv(0x40, "\x7f\x00\xf6\x09"s) +
                                    ber::integer(6) + ber::integer(-56) + ber::tlv(0x43, "\x01") +
                                    ber::seq({}))}),
       false},
      {"SNMP version 2", good.substr(0, 4) + "\x02"s + good.substr(5), false},
      {"64 KB of one sequence", ber::tlv(0x30, std::string(65000, '\x30')), false},
  };
  // has_value and an empty error must both agree with accepted. A decoder that returns a message
  // but leaves a reason fails here, and so does one that refuses without giving a reason.
  for (const Case& c : cases) {
    std::string error;
    const auto message = decode_snmp_datagram(c.datagram, error);
    EXPECT_EQ(message.has_value(), c.accepted) << c.name << ": " << error;
    EXPECT_EQ(error.empty(), c.accepted) << c.name;
  }
}

}  // namespace
}  // namespace quelmo
