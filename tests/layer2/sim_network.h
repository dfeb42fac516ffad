// Hand-written simulated switches for the layer-2 tests: snmprec records of
// a switch's interfaces, MAC table, CDP cache and ARP table.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace quelmo::layer2::test {

struct Port {
  int if_index;
  std::string name;
};

// One MAC table entry; the bridge port written for it is the interface index itself.
struct Learned {
  std::string mac;  // "00:00:5E:00:53:10"
  int if_index;     // bridge port = interface index
};

struct CdpEntry {
  int if_index;
  std::string device_id;
  std::string address;  // dotted quad
  std::string port;
};

struct ArpEntry {
  std::string ip;
  std::string mac;
};

// Describes one simulated switch; text() turns it into snmprec lines of the form OID|type|value.
struct SwitchRecords {
  std::string sys_name{};
  std::vector<Port> ports{};
  std::vector<Learned> learned{};
  std::vector<CdpEntry> cdp{};
  std::vector<ArpEntry> arp{};

  std::string text() const {
    // Reads two hex digits every three characters. With decimal set it joins with the separator,
    // so "00:00:5E:00:53:10" becomes "0.0.94.0.83.16" for an OID index. Otherwise it writes two
    // lower-case hex digits with no separator for an ARP value.
    const auto octets = [](const std::string& mac, const char* separator, bool decimal) {
      std::string out;
      for (std::size_t i = 0; i < mac.size(); i += 3) {
        const int value = std::stoi(mac.substr(i, 2), nullptr, 16);
        if (!out.empty()) out += separator;
        out += decimal ? std::to_string(value) : fmt::format("{:02x}", value);
      }
      return out;
    };
    std::string r = "1.3.6.1.2.1.1.5.0|4|" + sys_name + "\n";
    // Each port writes three rows: its name, a status of 1, and a bridge-port row that maps the
    // index to itself.
    for (const Port& p : ports) {
      r += fmt::format("1.3.6.1.2.1.2.2.1.2.{}|4|{}\n", p.if_index, p.name);
      r += fmt::format("1.3.6.1.2.1.2.2.1.8.{}|2|1\n", p.if_index);
      r += fmt::format("1.3.6.1.2.1.17.1.4.1.2.{}|2|{}\n", p.if_index, p.if_index);
    }
    for (const Learned& l : learned) {
      r += fmt::format("1.3.6.1.2.1.17.4.3.1.2.{}|2|{}\n", octets(l.mac, ".", true), l.if_index);
    }
    for (std::size_t i = 0; i < cdp.size(); ++i) {
      const CdpEntry& c = cdp[i];
      std::string hex;
      for (std::size_t start = 0; start <= c.address.size();) {
        const auto dot = std::min(c.address.find('.', start), c.address.size());
        hex += fmt::format("{:02x}", std::stoi(c.address.substr(start, dot - start)));
        start = dot + 1;
      }
      // CDP rows are indexed by interface and by the entry's position counted from 1.
      r += fmt::format("1.3.6.1.4.1.9.9.23.1.2.1.1.4.{}.{}|4x|{}\n", c.if_index, i + 1, hex);
      r += fmt::format("1.3.6.1.4.1.9.9.23.1.2.1.1.6.{}.{}|4|{}\n", c.if_index, i + 1, c.device_id);
      r += fmt::format("1.3.6.1.4.1.9.9.23.1.2.1.1.7.{}.{}|4|{}\n", c.if_index, i + 1, c.port);
    }
    for (const ArpEntry& a : arp) {
      // The ARP row's index ends in the dotted address, and its value is the MAC as twelve hex
      // digits.
      r += fmt::format("1.3.6.1.2.1.4.22.1.2.1.{}|4x|{}\n", a.ip, octets(a.mac, "", false));
    }
    return r;
  }
};

}  // namespace quelmo::layer2::test
