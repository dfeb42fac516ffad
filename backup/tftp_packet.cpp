/*
 * Encodes and decodes RFC 1350 packets as byte strings: two-byte fields are big-endian, a request
 * is read only as far as its file name, and outgoing packets are built by appending fields in wire
 * order.
 */
#include "backup/tftp_packet.h"

namespace quelmo::tftp {
namespace {

// Callers check the size first; bytes[at] is the high byte and bytes[at + 1] the low byte.
std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

void append_u16(std::string& out, std::uint16_t value) {
  // The high byte goes first, matching read_u16.
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xFF);
}

}  // namespace

std::optional<std::uint16_t> opcode_of(std::string_view packet) {
  if (packet.size() < 2) return std::nullopt;
  return read_u16(packet, 0);
}

std::optional<std::uint16_t> block_of(std::string_view packet) {
  if (packet.size() < HEADER_SIZE) return std::nullopt;
  return read_u16(packet, 2);
}

std::string request_filename(std::string_view packet) {
  std::string name;
  // Starts after the two opcode bytes and stops at the first zero byte or the end; a byte of 0x80
  // or above never enters the name as it came.
  for (std::size_t i = 2; i < packet.size() && packet[i] != '\0'; ++i) {
    const auto byte = static_cast<unsigned char>(packet[i]);
    if (byte < 0x80) {
      name += static_cast<char>(byte);
    } else {
      name += "\xEF\xBF\xBD";
    }
  }
  return name;
}

std::optional<std::string> served_name(std::string_view requested) {
  // Only '/' separates components. Example: "cfg/sw1.cfg" gives "sw1.cfg", and "cfg/" gives none.
  const auto slash = requested.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? requested : requested.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string data_packet(std::uint16_t block, std::string_view data) {
  std::string packet;
  packet.reserve(HEADER_SIZE + data.size());
  append_u16(packet, OP_DATA);
  append_u16(packet, block);
  packet.append(data);
  return packet;
}

std::string ack_packet(std::uint16_t block) {
  std::string packet;
  append_u16(packet, OP_ACK);
  append_u16(packet, block);
  return packet;
}

std::string error_packet(std::uint16_t code, std::string_view message) {
  std::string packet;
  append_u16(packet, OP_ERROR);
  append_u16(packet, code);
  packet.append(message);
  // The zero byte ends the message text, as the packet format requires.
  packet += '\0';
  return packet;
}

}  // namespace quelmo::tftp
