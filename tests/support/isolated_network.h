// A network of the test process's own, for tests whose code pings, traces,
// probes or resolves names: the whole process (and every program it starts)
// moves into new network and mount namespaces, where
//  - loopback is up and every 127.x address answers, as on the host, except
//  - SILENT_RANGES, routed into a link where nothing answers, so a ping or
//    probe of those addresses waits and gets no reply;
//  - /etc/resolv.conf names a loopback address where no name server runs,
//    and /etc/hosts holds only the names the test gives, so no name lookup
//    ever leaves the machine.
// Needs root. Call once, before any thread starts (a GoogleTest environment
// does it: see IsolatedNetworkEnvironment).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace quelmo::test {

// Routed into the silent link: nothing at these addresses ever answers
// (127.0.91.6 to .15 and .128 to .255; .1 to .5 answer like any 127.x).
inline constexpr const char* SILENT_RANGES[] = {"127.0.91.6/31", "127.0.91.8/29",
                                                "127.0.91.128/25"};
// /etc/hosts of the namespace, besides "127.0.0.1 localhost".
inline constexpr const char* TEST_HOST_NAMES = "127.0.91.1 edge-sw1.lab\n";
// A loopback address where no name server runs (refused at once).
inline constexpr const char* NO_NAME_SERVER = "127.0.0.153";

// Throws std::runtime_error naming the step that failed.
void enter_isolated_network();

// Rewrites the namespace's /etc/resolv.conf to use `address` with the given
// per-try time-out and tries; glibc notices the change at its next lookup.
void use_name_server(const std::string& address, int timeout_seconds = 1, int attempts = 1);

// Ends the process when the namespaces cannot be made: running the tests
// on the host's own network instead would not be what they claim to test.
class IsolatedNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

}  // namespace quelmo::test
