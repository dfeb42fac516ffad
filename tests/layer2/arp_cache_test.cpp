#include "layer2/arp_cache.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "common/process_runner.h"

namespace quelmo::layer2 {
namespace {

TEST(ArpCache, FindsTheFirstColonSeparatedMacInArpOutput) {
  const struct {
    const char* output;
    std::optional<std::string> mac;
  } cases[] = {
      {"Address                  HWtype  HWaddress           Flags Mask            Iface\n"
       "192.0.2.7                ether   00:1a:2b:3c:4d:5e   CM                    eth0\n",
       "00:1A:2B:3C:4D:5E"},
      // BSD and macOS print groups without their leading zero.
      {"? (192.0.2.7) at 0:1a:2b:3c:4d:5e on en0 ifscope [ethernet]\n", "00:1A:2B:3C:4D:5E"},
      {"192.0.2.7 (192.0.2.7) -- no entry\n", std::nullopt},
      // Windows writes dashes: not recognised.
      {"  192.0.2.7           00-1a-2b-3c-4d-5e     dynamic\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_mac_in_arp_output(c.output), c.mac) << c.output;
}

TEST(ArpCache, OptionLikeAddressesNeverReachTheCommand) {
  EXPECT_EQ(get_mac_from_arp_local("-a"), std::nullopt);
  EXPECT_EQ(get_mac_from_arp_local("127.0.0.1"), std::nullopt);  // loopback has no ARP entry
}

// A real neighbour entry, made in a network namespace of the test's own so
// the host's tables are untouched and no packet leaves it (the entry is
// permanent, so the kernel never resolves it).
TEST(ArpCache, ReadsTheHostsOwnCache) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::optional<std::string> found;
  std::string setup_error;
  std::thread in_namespace([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      setup_error = "unshare failed";
      return;
    }
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"ip", "link", "add", "quelmo-arp0", "type", "veth", "peer",
                                   "name", "quelmo-arp1"},
          {"ip", "link", "set", "quelmo-arp0", "up"},
          {"ip", "address", "add", "192.0.2.1/24", "dev", "quelmo-arp0"},
          {"ip", "neighbour", "add", "192.0.2.7", "lladdr", "00:1a:2b:3c:4d:5e", "dev",
           "quelmo-arp0", "nud", "permanent"}}) {
      if (!run_process(command, {.timeout_seconds = 5}).succeeded()) {
        setup_error = "failed: " + command[1] + " " + command[2];
        return;
      }
    }
    found = get_mac_from_arp_local("192.0.2.7");
  });
  in_namespace.join();
  ASSERT_EQ(setup_error, "");
  EXPECT_EQ(found, "00:1A:2B:3C:4D:5E");
}

}  // namespace
}  // namespace quelmo::layer2
