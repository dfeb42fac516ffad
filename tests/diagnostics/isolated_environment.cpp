// Every test of this program runs in a network of its own (see
// isolated_network.h): pings, probes, traces and name lookups never leave it.
#include "isolated_network.h"

namespace {

[[maybe_unused]] ::testing::Environment* const isolated_network =
    ::testing::AddGlobalTestEnvironment(new quelmo::test::IsolatedNetworkEnvironment);

}  // namespace
