// Fuzzes the TFTP packet readers (backup/tftp_packet.cpp) with any datagram:
// nothing crashes, a request's file name is valid UTF-8 without a zero byte
// and holds only ASCII and U+FFFD, the served name of any text is never
// empty, ".", ".." or holds a "/", and DATA/ACK/ERROR packets read back
// what was written into them.
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/tftp_packet.h"
#include "fuzz_check.h"

using namespace quelmo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view packet(reinterpret_cast<const char*>(data), size);

  const auto opcode = tftp::opcode_of(packet);
  FUZZ_CHECK(opcode.has_value() == (size >= 2), "opcode exactly for two bytes or more");
  const auto block = tftp::block_of(packet);
  FUZZ_CHECK(block.has_value() == (size >= 4), "block exactly for four bytes or more");

  const std::string name = tftp::request_filename(packet);
  const auto points = fuzz::utf8_code_points(name);
  FUZZ_CHECK(points.has_value(), "file name is valid UTF-8");
  for (const char32_t point : *points) {
    FUZZ_CHECK(point != 0, "no zero byte in a file name");
    FUZZ_CHECK(point < 0x80 || point == 0xFFFD, "ASCII or the replacement character");
  }

  for (const std::string_view requested : {packet, std::string_view(name)}) {
    if (const auto served = tftp::served_name(requested)) {
      FUZZ_CHECK(!served->empty() && *served != "." && *served != "..",
                 "served name is a file name");
      FUZZ_CHECK(served->find('/') == std::string::npos, "served name has no folder part");
      FUZZ_CHECK(requested.ends_with(*served), "served name is the last component");
    }
  }

  if (size >= 2) {
    const std::uint16_t number = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
    const std::string payload(packet.substr(2));
    const std::string built = tftp::data_packet(number, payload);
    FUZZ_CHECK(tftp::opcode_of(built) == tftp::OP_DATA && tftp::block_of(built) == number,
               "DATA reads back");
    FUZZ_CHECK(built.substr(4) == payload, "DATA carries its bytes");
    FUZZ_CHECK(tftp::block_of(tftp::ack_packet(number)) == number, "ACK reads back");
    const std::string error = tftp::error_packet(number, payload);
    FUZZ_CHECK(tftp::opcode_of(error) == tftp::OP_ERROR && error.back() == '\0',
               "ERROR ends in zero");
  }
  return 0;
}
