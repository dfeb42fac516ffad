// Which probes a site discovery makes, and which answers it keeps. Pure:
// nothing here is contacted.
#include <gtest/gtest.h>

#include "sites/site_discovery.h"

namespace quelmo {
namespace {

// A /30 yields only its two host addresses, .5 and .6, without the network and broadcast
// addresses; "not a network" and the IPv6 range produce nothing, and a single address stands for
// itself. Each address is paired with every profile in the given order, and count receives the
// number of probes, 6 here.
TEST(SiteProbes, EveryAddressWithEveryProfileInOrder) {
  std::size_t count = 0;
  const auto probes = site_probes({"10.1.20.7/30", "not a network", "2001:db8::/126", "10.9.9.9"},
                                  {"public", "private"}, MAX_SITE_PROBES, count);
  ASSERT_TRUE(probes.has_value());
  std::vector<std::string> listed;
  for (const auto& probe : *probes) listed.push_back(probe.ip + " " + probe.profile);
  EXPECT_EQ(listed,
            (std::vector<std::string>{"10.1.20.5 public", "10.1.20.5 private", "10.1.20.6 public",
                                      "10.1.20.6 private", "10.9.9.9 public", "10.9.9.9 private"}));
  EXPECT_EQ(count, 6u);
  // An empty profile list or an empty subnet list gives an empty list, not a refusal.
  EXPECT_EQ(site_probes({"10.1.20.0/24"}, {}, MAX_SITE_PROBES, count)->size(), 0u);
  EXPECT_EQ(site_probes({}, {"public"}, MAX_SITE_PROBES, count)->size(), 0u);
}

TEST(SiteProbes, LargeDiscoveriesAreRefused) {
  std::size_t count = 0;
  // A /20 has 4094 host addresses, allowed with one profile; with two profiles its 8188 probes are
  // refused and no value is returned.
  EXPECT_EQ(site_probes({"10.0.0.0/20"}, {"public"}, MAX_SITE_PROBES, count)->size(), 4094u);
  EXPECT_FALSE(
      site_probes({"10.0.0.0/20"}, {"public", "private"}, MAX_SITE_PROBES, count).has_value());
  EXPECT_FALSE(site_probes({"10.0.0.0/8"}, {"public"}, MAX_SITE_PROBES, count).has_value());
  // The bound is on the whole discovery, not on each subnet.
  EXPECT_EQ(site_probes({"10.0.0.0/21", "10.0.8.0/21"}, {"public"}, MAX_SITE_PROBES, count)->size(),
            4092u);
  // The two /21s give 2046 hosts each, 4092 together, which is allowed; the added /24 brings 254
  // more, 4346 in all, and the whole discovery is refused.
  EXPECT_FALSE(site_probes({"10.0.0.0/21", "10.0.8.0/21", "10.0.16.0/24"}, {"public"},
                           MAX_SITE_PROBES, count));
}

TEST(FirstAnswers, EachAddressOnceWithItsFirstAnsweringProfile) {
  const std::vector<SiteProbe> probes{{"10.0.0.1", "a"},
                                      {"10.0.0.1", "b"},
                                      {"10.0.0.2", "a"},
                                      {"10.0.0.2", "b"},
                                      {"10.0.0.3", "a"}};
  EXPECT_EQ(first_answers(probes, {true, true, false, true, false}),
            (nlohmann::ordered_json{{{"ip", "10.0.0.1"}, {"profile", "a"}},
                                    {{"ip", "10.0.0.2"}, {"profile", "b"}}}));
}

}  // namespace
}  // namespace quelmo
