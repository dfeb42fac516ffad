// The process-wide objects of the network diagnostics: the reverse-lookup
// threads, the one probe pool of sweeps and discoveries, their jobs, and the
// ping plot sessions. Declared in the order they must be built; destroyed in
// reverse, so sessions and probes end before the resolver they call.
#pragma once

#include <chrono>

#include "diagnostics/ping_plot.h"
#include "diagnostics/probe_jobs.h"
#include "diagnostics/probe_pool.h"
#include "diagnostics/reverse_dns.h"

namespace quelmo::diagnostics {

struct DiagnosticsOptions {
  // How long a sweep, traceroute or ping plot waits for host names.
  std::chrono::steady_clock::duration name_wait = std::chrono::seconds(5);
  double traceroute_timeout_seconds = 60;
  double iperf_grace_seconds = 15;  // iperf3's time-out beyond the test's duration
  PingPlotOptions ping_plot{};
};

class Diagnostics {
 public:
  Diagnostics(SwitchInfoLookup switch_info, DiagnosticsOptions options)
      : options(options),
        switch_info(switch_info),
        ping_plots(resolver, switch_info, options.ping_plot) {}

  const DiagnosticsOptions options;
  const SwitchInfoLookup switch_info;
  ReverseResolver resolver;
  ProbePool pool;
  ProbeJobs jobs;
  PingPlots ping_plots;
};

}  // namespace quelmo::diagnostics
