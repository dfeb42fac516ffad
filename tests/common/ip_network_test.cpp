/*
 * Checks that cidr_hosts lists the host addresses of an IPv4 or IPv6 network, up to a cap, and
 * returns nothing for text or prefixes it cannot read, and that address_less orders addresses by
 * value. Each table row gives the expected count and the first and last host, and every list must
 * already be sorted by address_less.
 */
#include "common/ip_network.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quelmo {
namespace {

// Listing only: none of these networks is ever contacted.
TEST(CidrHosts, ListsTheHostsOfANetwork) {
  struct Case {
    std::string network;
    int prefix;
    std::size_t count;
    std::string first;
    std::string last;
  };
  const Case cases[] = {
      {"192.168.1.0", 24, 254, "192.168.1.1", "192.168.1.254"},
      {"192.168.1.77", 24, 254, "192.168.1.1", "192.168.1.254"},  // host bits ignored
      {"10.0.0.0", 16, 254, "10.0.0.1", "10.0.0.254"},            // the first 254 only
      {"10.0.0.0", 8, 254, "10.0.0.1", "10.0.0.254"},
      {"0.0.0.0", 0, 254, "0.0.0.1", "0.0.0.254"},
      {"127.0.0.0", 29, 6, "127.0.0.1", "127.0.0.6"},
      {"127.0.0.4", 31, 2, "127.0.0.4", "127.0.0.5"},
      {"127.0.0.5", 31, 2, "127.0.0.4", "127.0.0.5"},
      {"127.0.0.9", 32, 1, "127.0.0.9", "127.0.0.9"},
      {"255.255.255.255", 30, 2, "255.255.255.253", "255.255.255.254"},
      {"2001:db8::", 126, 3, "2001:db8::1", "2001:db8::3"},
      {"2001:db8::", 64, 254, "2001:db8::1", "2001:db8::fe"},
      {"2001:db8::5", 127, 2, "2001:db8::4", "2001:db8::5"},
      {"::1", 128, 1, "::1", "::1"},
      {"2001:db8::ff", 120, 254, "2001:db8::1", "2001:db8::fe"},
      {"::", 0, 254, "::1", "::fe"},
  };
  for (const Case& c : cases) {
    // 254 is the cap, so a /16 or /8, which has far more hosts, stops after its first 254.
    const auto hosts = cidr_hosts(c.network, c.prefix, 254);
    // ASSERT stops the row here on a wrong size, so front() and back() below never run on an empty
    // list.
    ASSERT_EQ(hosts.size(), c.count) << c.network << "/" << c.prefix;
    EXPECT_EQ(hosts.front(), c.first) << c.network << "/" << c.prefix;
    EXPECT_EQ(hosts.back(), c.last) << c.network << "/" << c.prefix;
    EXPECT_TRUE(std::is_sorted(hosts.begin(), hosts.end(), address_less));
  }
}

// Rejected inputs include a prefix appended to the text, prefixes outside 0 to 32 for IPv4 or 0 to
// 128 for IPv6, an octet above 255, and text starting with a dash.
TEST(CidrHosts, UnreadableNetworksGiveNothing) {
  for (const auto& [network, prefix] :
       std::vector<std::pair<std::string, int>>{{"", 24},
                                                {"abc", 24},
                                                {"192.168.1", 24},
                                                {"192.168.1.0/24", 24},
                                                {"192.168.1.0", 33},
                                                {"192.168.1.0", -1},
                                                {"2001:db8::", 129},
                                                {"-c", 24},
                                                {"300.1.1.1", 24}}) {
    EXPECT_TRUE(cidr_hosts(network, prefix, 254).empty()) << network << "/" << prefix;
  }
}

TEST(AddressLess, OrdersNumerically) {
  std::vector<std::string> addresses{"10.0.0.10",   "2001:db8::10",  "10.0.0.9", "name",
                                     "2001:db8::9", "9.255.255.255", "::1"};
  std::sort(addresses.begin(), addresses.end(), address_less);
  EXPECT_EQ(addresses, (std::vector<std::string>{"9.255.255.255", "10.0.0.9", "10.0.0.10", "::1",
                                                 "2001:db8::9", "2001:db8::10", "name"}));
}

}  // namespace
}  // namespace quelmo
