// TFTP packets (RFC 1350): reading requests and building DATA, ACK and
// ERROR. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmo::tftp {

inline constexpr std::uint16_t OP_RRQ = 1;
inline constexpr std::uint16_t OP_WRQ = 2;
inline constexpr std::uint16_t OP_DATA = 3;
inline constexpr std::uint16_t OP_ACK = 4;
inline constexpr std::uint16_t OP_ERROR = 5;
inline constexpr std::size_t BLOCK_SIZE = 512;
inline constexpr std::size_t HEADER_SIZE = 4;
inline constexpr std::size_t MAX_PACKET = HEADER_SIZE + BLOCK_SIZE;
inline constexpr std::uint32_t MAX_BLOCKS = 65535;  // block numbers do not wrap

// Error codes of RFC 1350.
inline constexpr std::uint16_t ERR_NOT_DEFINED = 0;
inline constexpr std::uint16_t ERR_FILE_NOT_FOUND = 1;
inline constexpr std::uint16_t ERR_ACCESS_VIOLATION = 2;
inline constexpr std::uint16_t ERR_DISK_FULL = 3;
inline constexpr std::uint16_t ERR_ILLEGAL_OPERATION = 4;

// The opcode of a packet; none when it is shorter than 2 bytes.
std::optional<std::uint16_t> opcode_of(std::string_view packet);

// The block number of a DATA or ACK packet; none when shorter than 4 bytes.
std::optional<std::uint16_t> block_of(std::string_view packet);

// The file name of an RRQ or WRQ: the bytes after the opcode up to the
// first zero byte (or the end), each non-ASCII byte replaced by U+FFFD. The
// mode and any options are not read.
std::string request_filename(std::string_view packet);

// The file a requested name stands for inside the served folder: its last
// path component (what follows the last "/"); none for "", "." and "..",
// which name no file.
std::optional<std::string> served_name(std::string_view requested);

std::string data_packet(std::uint16_t block, std::string_view data);
std::string ack_packet(std::uint16_t block);
std::string error_packet(std::uint16_t code, std::string_view message);

}  // namespace quelmo::tftp
