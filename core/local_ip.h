// This host's IPv4 address toward its default route.
#pragma once

#include <string>

namespace quelmo {

// The local address of a UDP socket connected to `probe_address` port 80
// (connecting a UDP socket sends no packet); "127.0.0.1" on any failure.
// The default probe is a public address, so the kernel picks the interface
// of the default route.
std::string get_local_ip(const std::string& probe_address = "8.8.8.8");

}  // namespace quelmo
