#include "common/socket_address.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace quelmo {
namespace {

// Conversions only: none of these addresses is contacted, and the one name
// looked up ("localhost") is answered by the hosts file.
TEST(SocketAddress, AddressTextsAndNamesWhereAccepted) {
  struct Case {
    std::string text;
    HostNames names;
    int family;  // AF_UNSPEC: no address
    std::string host;
  };
  const Case cases[] = {
      {"192.0.2.1", HostNames::refused, AF_INET, "192.0.2.1"},
      {"2001:db8::1", HostNames::refused, AF_INET6, "2001:db8::1"},
      {"2001:0db8:0:0::0001", HostNames::refused, AF_INET6, "2001:db8::1"},
      {"::ffff:192.0.2.1", HostNames::refused, AF_INET6, "::ffff:192.0.2.1"},
      {"192.0.2.1", HostNames::resolved, AF_INET, "192.0.2.1"},
      // A name is looked up only where the caller accepts names; the IPv4
      // address is chosen when it has one.
      {"localhost", HostNames::refused, AF_UNSPEC, ""},
      {"localhost", HostNames::resolved, AF_INET, "127.0.0.1"},
      {"", HostNames::resolved, AF_UNSPEC, ""},
      {std::string("localhost\0.example", 18), HostNames::resolved, AF_UNSPEC, ""},
      {"192.0.2.256", HostNames::refused, AF_UNSPEC, ""},
      {"192.0.2", HostNames::refused, AF_UNSPEC, ""},
      {"-x", HostNames::refused, AF_UNSPEC, ""},
      {"2001:db8::1/64", HostNames::refused, AF_UNSPEC, ""},
  };
  for (const Case& c : cases) {
    const auto address = socket_address(c.text, 161, c.names);
    if (c.family == AF_UNSPEC) {
      EXPECT_FALSE(address) << c.text;
      continue;
    }
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->family(), c.family) << c.text;
    EXPECT_EQ(address->host(), c.host) << c.text;
    EXPECT_EQ(address->port(), 161) << c.text;
    EXPECT_EQ(address->length, c.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6))
        << c.text;
  }
}

}  // namespace
}  // namespace quelmo
