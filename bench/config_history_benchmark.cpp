// The configuration history at the size of a large network's years: how
// long the index takes to build from the commits, how fast a switch's
// versions, a diff across its whole life and the last day's changes are
// read, and how long a daily run of every switch takes to record.
//
//   config_history_benchmark [--switches N] [--versions N] [--dir FOLDER]
//
// N defaults to 1,000 switches x 1,000 versions (1,000,000 commits); use
// --switches 100 --versions 100 for a quick run. The history is written by
// `git fast-import` (recording a million versions one by one would take
// hours) in the layout ConfigHistory writes, in a fresh folder under /tmp
// (or FOLDER) that is removed at the end.
#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "backup/config_diff.h"
#include "backup/config_history.h"
#include "backup/config_history_routes.h"
#include "backup/config_noise.h"
#include "common/time_text.h"

namespace {

using namespace quelmo;
using Steady = std::chrono::steady_clock;

// Twenty VLANs and twenty-four ACL entries appear in every configuration; DAY is in seconds, the
// unit of every timestamp here.
constexpr int VLAN_COUNT = 20;
constexpr int ACL_LINES = 24;
constexpr std::int64_t DAY = 24 * 3600;

double seconds_since(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Spreads switches over the third and fourth octets, 250 to a block: switch 260 gets 127.28.1.11.
std::string switch_ip(int s) { return fmt::format("127.28.{}.{}", s / 250, s % 250 + 1); }

// What a switch's configuration is made of; each version changes a few of
// these fields.
struct SwitchState {
  // The switch number, which also sets its hostname, address, port count and random seed.
  int index = 0;
  int ports = 24;
  std::vector<std::string> descriptions;
  std::vector<int> access_vlans;
  std::array<std::string, VLAN_COUNT> vlan_names;
  std::array<std::string, ACL_LINES> acl;
  std::mt19937 random;

  // Ports come to 24, 48 or 72 by s % 3, and the generator is seeded from the switch number, so
  // each switch's series of versions is the same on every run.
  explicit SwitchState(int s) : index(s), ports(24 * (1 + s % 3)), random(s * 7919 + 1) {
    descriptions.resize(ports);
    access_vlans.resize(ports);
    for (int p = 0; p < ports; ++p) {
      descriptions[p] = description(p);
      access_vlans[p] = vlan_id(pick(VLAN_COUNT));
    }
    for (int v = 0; v < VLAN_COUNT; ++v) vlan_names[v] = fmt::format("USERS-{}", v + 1);
    for (int a = 0; a < ACL_LINES; ++a) acl[a] = acl_line();
  }

  // Modulo of the generator's output; `n` must be positive.
  int pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }
  static int vlan_id(int v) { return 10 + v * 10; }

  std::string description(int port) {
    static constexpr std::array<const char*, 6> KINDS = {"desk",  "printer", "ap",
                                                         "phone", "cam",     "kiosk"};
    return fmt::format("{}-{}{:02}-{}", KINDS[pick(KINDS.size())], 1 + index % 9, port + 1,
                       pick(1000));
  }

  std::string acl_line() {
    return fmt::format(" permit tcp 127.29.{}.0 0.0.0.255 host 127.30.{}.{} eq {}", pick(256),
                       pick(256), 1 + pick(254), std::array{22, 443, 161, 514}[pick(4)]);
  }

  // A few edits, as an operator's day brings them; never none, since the
  // history only holds configurations that changed (a random edit may put
  // back what was there).
  void change() {
    // `before` holds references to the live members while `saved` is a copy, so the loop below
    // compares the edited state with the old one and edits again until at least one field really
    // differs.
    const auto before = std::tie(descriptions, access_vlans, vlan_names, acl);
    const auto saved = std::make_tuple(descriptions, access_vlans, vlan_names, acl);
    do {
      const int edits = 1 + pick(4);
      for (int e = 0; e < edits; ++e) edit();
    } while (before == saved);
  }

  void edit() {
    // Each of the four kinds of edit is equally likely: a port description, a port's VLAN, one ACL
    // entry or a VLAN name.
    switch (pick(4)) {
      case 0: {
        const int p = pick(ports);
        descriptions[p] = description(p);
        break;
      }
      case 1: {
        const int p = pick(ports);
        access_vlans[p] = vlan_id(pick(VLAN_COUNT));
        break;
      }
      case 2:
        acl[pick(ACL_LINES)] = acl_line();
        break;
      default:
        // The suffix makes the new name differ from the constructor's "USERS-n" names, though a
        // later edit may still repeat an earlier name.
        vlan_names[pick(VLAN_COUNT)] = fmt::format("USERS-{}-{}", pick(VLAN_COUNT), pick(100));
        break;
    }
  }

  // The configuration as "show running-config" prints it, changed at `when`.
  std::string text(std::int64_t when) const {
    std::string body;
    // Reserved ahead to cut reallocation while the text is built.
    body.reserve(24000);
    // Appends one formatted line and its newline; the format string is checked at compile time.
    const auto line = [&]<typename... Args>(fmt::format_string<Args...> format, Args&&... args) {
      fmt::format_to(std::back_inserter(body), format, std::forward<Args>(args)...);
      body += '\n';
    };
    const time_t t = static_cast<time_t>(when);
    struct tm utc {};
    // gmtime_r is the reentrant form, so the stamp is always UTC whatever the local zone.
    gmtime_r(&t, &utc);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%H:%M:%S UTC %a %b %d %Y", &utc);
    line("!");
    line("! Last configuration change at {} by admin", stamp);
    line("! NVRAM config last updated at {} by admin", stamp);
    line("!");
    line("version 15.2");
    line("no service pad");
    line("service timestamps debug datetime msec localtime");
    line("service timestamps log datetime msec localtime");
    line("service password-encryption");
    line("!");
    line("hostname SW-ACCESS-{:04}", index);
    line("!");
    line("boot-start-marker");
    line("boot-end-marker");
    line("!");
    line("enable secret 5 $1$mERr$hx5rVt7rPNoS4wqbXKX7m{}", index % 10);
    line("!");
    line("username admin privilege 15 secret 5 $1$Lk2x$Qm9rVt7rPNoS4wqbXK{:04}", index);
    line("aaa new-model");
    line("aaa authentication login default local");
    line("aaa authorization exec default local");
    line("!");
    line("clock timezone UTC 0 0");
    line("system mtu routing 1500");
    line("ip domain-name campus.example");
    line("ip name-server 127.31.0.53");
    line("!");
    line("spanning-tree mode rapid-pvst");
    line("spanning-tree extend system-id");
    line("!");
    for (int v = 0; v < VLAN_COUNT; ++v) {
      line("vlan {}", vlan_id(v));
      line(" name {}", vlan_names[v]);
      line("!");
    }
    for (int p = 0; p < ports; ++p) {
      // Forty-eight ports to a stack member: port 50 prints as GigabitEthernet2/0/3.
      line("interface GigabitEthernet{}/0/{}", 1 + p / 48, 1 + p % 48);
      line(" description {}", descriptions[p]);
      line(" switchport access vlan {}", access_vlans[p]);
      line(" switchport mode access");
      line(" spanning-tree portfast");
      line(" spanning-tree bpduguard enable");
      line("!");
    }
    line("interface Vlan1");
    line(" no ip address");
    line(" shutdown");
    line("!");
    line("interface Vlan{}", vlan_id(0));
    line(" ip address 127.28.{}.{} 255.255.255.0", index / 250, index % 250 + 1);
    line("!");
    line("ip default-gateway 127.28.{}.254", index / 250);
    line("no ip http server");
    line("no ip http secure-server");
    line("!");
    line("ip access-list extended MGMT-IN");
    for (const auto& entry : acl) line("{}", entry);
    line(" deny   ip any any log");
    line("!");
    line("logging host 127.31.0.514");
    line("snmp-server community S3cr3tRO{:04} RO", index);
    line("snmp-server location Building {} Floor {}", index / 40, index % 9);
    line("snmp-server contact noc@campus.example");
    line("!");
    line("line con 0");
    line(" exec-timeout 15 0");
    line("line vty 0 4");
    line(" access-class MGMT-IN in");
    line(" exec-timeout 15 0");
    line(" transport input ssh");
    line("line vty 5 15");
    line(" transport input none");
    line("!");
    line("ntp server 127.31.0.123");
    line("end");
    // The byte count in the header is that of the body alone, measured before the header is put in
    // front.
    return fmt::format("Building configuration...\n\nCurrent configuration : {} bytes\n",
                       body.size()) +
           body;
  }
};

// The times of the history: rounds over the past three years, oldest first;
// the last round (one version per switch) within the last 24 hours.
struct Timeline {
  std::int64_t now = 0;
  int switches = 0;
  int versions = 0;

  std::int64_t at(int version, int s) const {
    // The last round falls between 23 and 1 hours before `now`, switches spread evenly: with 1,000
    // switches, switch 500 lands 12 hours ago.
    if (version == versions - 1) return now - 23 * 3600 + s * (22 * 3600) / switches;
    const std::int64_t start = now - 3 * 365 * DAY;
    const std::int64_t span = 3 * 365 * DAY - 2 * DAY;
    // Earlier rounds are laid out in the order version then switch, over three years less two
    // days. Since k stays below total, each ends before two days ago, so only the last round
    // reaches the last 24 hours.
    const std::int64_t k = static_cast<std::int64_t>(version) * switches + s;
    const std::int64_t total = static_cast<std::int64_t>(versions - 1) * switches;
    // max keeps the division defined when there is only one version.
    return start + k * span / std::max<std::int64_t>(total, 1);
  }
};

struct Trigger {
  const char* name;
  const char* cause;
};

Trigger trigger_of(int version, int s) {
  // Three values in twenty give a configuration change and one gives a manual backup; the rest are
  // daily runs. Version 0 of switch 0 gives 0, a configuration change.
  switch ((version * 31 + s * 17) % 20) {
    case 0:
    case 1:
    case 2:
      return {"Configuration change",
              "%SYS-5-CONFIG_I: Configured from console by admin on vty0 (127.31.0.9)"};
    case 3:
      return {"admin", "Backup now by admin"};
    default:
      return {"Daily backup run", "the daily backup run"};
  }
}

std::string zone_of(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  localtime_r(&t, &local);
  // tm_gmtoff is the local offset in seconds at that moment, so a commit made under summer time
  // gets the summer offset: -16200 becomes "-0430".
  const long minutes = local.tm_gmtoff / 60;
  const long magnitude = std::labs(minutes);
  return fmt::format("{}{:02}{:02}", minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

std::vector<std::string> compared_lines(const std::string& text) {
  // The same line split and noise filter whose output count_line_changes compares, to fill each
  // commit's Added and Removed.
  return without_config_noise(config_lines(text));
}

class Pipe {
 public:
  // Opened for writing: the benchmark feeds the command's standard input.
  explicit Pipe(const std::string& command) : file_(popen(command.c_str(), "w")) {
    if (file_ == nullptr) throw std::runtime_error("cannot start: " + command);
  }
  ~Pipe() {
    if (file_ != nullptr) pclose(file_);
  }
  void write(std::string_view bytes) {
    // A short write means the command exited or closed its input.
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      throw std::runtime_error("git fast-import stopped reading");
  }
  int close() {
    // Clearing the handle keeps the destructor from closing the stream a second time.
    const int status = pclose(file_);
    file_ = nullptr;
    return status;
  }

 private:
  FILE* file_;
};

struct Change {
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
};

// Writes the history into `repository` (made empty by ConfigHistory) and
// leaves every switch's state at its last version.
void generate(const std::filesystem::path& repository, const Timeline& timeline,
              std::vector<SwitchState>& states) {
  const int switches = timeline.switches;
  const int versions = timeline.versions;
  // GIT_DIR points fast-import at the repository, and the two GIT_CONFIG settings keep system and
  // user git configuration out of the run. The MALLOC_ settings are glibc allocator tunables for
  // git's process. With --done, a stream that ends without the final "done" command is an error
  // rather than a partial import.
  Pipe git(
      fmt::format("MALLOC_TOP_PAD_=268435456 MALLOC_TRIM_THRESHOLD_=1073741824 GIT_DIR='{}' "
                  "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git fast-import --quiet "
                  "--done",
                  repository.string()));
  // Each switch's versions one after another, so that git stores each as a
  // small delta of the one before; the commits then follow the timeline.
  std::vector<Change> changes(static_cast<std::size_t>(switches) * versions);
  std::string chunk;
  for (int s = 0; s < switches; ++s) {
    std::vector<std::string> previous;
    for (int v = 0; v < versions; ++v) {
      // Version 0 is the state as constructed; each later version is at least one edit apart.
      if (v > 0) states[s].change();
      const std::string text = states[s].text(timeline.at(v, s));
      auto lines = compared_lines(text);
      // For version 0, `previous` is empty, so every compared line counts as added.
      const auto counted = count_line_changes(previous, lines);
      changes[static_cast<std::size_t>(s) * versions + v] = {
          static_cast<std::uint32_t>(counted.added), static_cast<std::uint32_t>(counted.removed)};
      previous = std::move(lines);
      // Blob marks run from 1 in switch-major order: with 1,000 versions, switch 2 version 3 is
      // mark 2004.
      chunk = fmt::format("blob\nmark :{}\ndata {}\n", 1 + s * versions + v, text.size());
      git.write(chunk);
      git.write(text);
      git.write("\n");
    }
  }
  // Commit marks start just past the last blob mark, so the two ranges never overlap.
  const std::int64_t first_commit_mark = 1 + static_cast<std::int64_t>(switches) * versions;
  std::int64_t mark = first_commit_mark;
  for (int v = 0; v < versions; ++v) {
    // Commits go version by version across all switches, which matches the order of Timeline.at,
    // so commit times only ever increase along the branch.
    for (int s = 0; s < switches; ++s, ++mark) {
      const std::string ip = switch_ip(s);
      const auto when = timeline.at(v, s);
      const auto trigger = trigger_of(v, s);
      const auto& change = changes[static_cast<std::size_t>(s) * versions + v];
      // The subject line is "ip: cause", followed by the Switch, Trigger, Cause, Added and Removed
      // fields after a blank line.
      const std::string message =
          fmt::format("{}: {}\n\nSwitch: {}\nTrigger: {}\nCause: {}\nAdded: {}\nRemoved: {}\n", ip,
                      trigger.cause, ip, trigger.name, trigger.cause, change.added, change.removed);
      const std::string zone = zone_of(when);
      chunk = fmt::format(
          "commit refs/heads/main\nmark :{}\nauthor {} <quelmo@localhost> {} {}\n"
          "committer Quelmo <quelmo@localhost> {} {}\ndata {}\n{}",
          mark, trigger.name, when, zone, when, zone, message.size(), message);
      // Every commit but the first names the one before as its parent, giving one straight chain
      // on refs/heads/main.
      if (mark > first_commit_mark)
        fmt::format_to(std::back_inserter(chunk), "from :{}\n", mark - 1);
      // Each commit replaces only that switch's file, named by its address with ".cfg".
      fmt::format_to(std::back_inserter(chunk), "M 100644 :{} {}.cfg\n\n", 1 + s * versions + v,
                     ip);
      git.write(chunk);
    }
  }
  // Everything fast-import wrote is in its pack: mark it packed, as
  // ConfigHistory does after packing.
  git.write(fmt::format("reset refs/quelmo/packed\nfrom :{}\n\ndone\n", mark - 1));
  // pclose returns the command's exit status; anything but zero counts as a failed import.
  if (git.close() != 0) throw std::runtime_error("git fast-import failed");
}

std::uintmax_t size_on_disk(const std::filesystem::path& folder) {
  std::uintmax_t total = 0;
  // Adds up regular files only, at any depth.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// The index with its write-ahead log, where a fresh build still sits.
std::uintmax_t index_size(const std::filesystem::path& data) {
  std::uintmax_t total = 0;
  // The main file and its -wal file; the -shm file is not counted.
  for (const char* suffix : {"", "-wal"}) {
    std::error_code absent;
    const auto size =
        std::filesystem::file_size(data / (std::string(CONFIG_HISTORY_INDEX) + suffix), absent);
    // A file that does not exist sets the error code and adds nothing.
    if (!absent) total += size;
  }
  return total;
}

struct Figures {
  double median_ms = 0;
  double max_ms = 0;
};

template <typename Work>
Figures measure(int repetitions, Work work) {
  std::vector<double> times;
  for (int r = 0; r < repetitions; ++r) {
    const auto start = Steady::now();
    work(r);
    times.push_back(seconds_since(start) * 1000);
  }
  std::sort(times.begin(), times.end());
  // The middle of the sorted times, index 7 of 15; with an even count it takes the upper of the
  // two middle ones. `repetitions` must be at least one.
  return {times[times.size() / 2], times.back()};
}

void print(const char* what, const Figures& figures, std::size_t answer_size, const char* unit) {
  // The warning is set off by the slowest repetition, not the median.
  std::printf("%-44s median %8.2f ms   max %8.2f ms   (%zu %s)%s\n", what, figures.median_ms,
              figures.max_ms, answer_size, unit,
              figures.max_ms < 50 ? "" : "   OVER the 50 ms target");
}

}  // namespace

int main(int argc, char** argv) {
  int switches = 1000;
  int versions = 1000;
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  // Options come in name and value pairs; a name left with no value after it is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--switches") {
      // atoi gives 0 for text that is not a number, so a bad value becomes the minimum: one
      // switch, or two versions, which the last-round timeline and the first-to-last diff need.
      switches = std::max(1, std::atoi(argv[i + 1]));
    } else if (option == "--versions") {
      versions = std::max(2, std::atoi(argv[i + 1]));
    } else if (option == "--dir") {
      parent = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--switches N] [--versions N] [--dir FOLDER]\n", argv[0]);
      return 2;
    }
  }
  const auto whole = Steady::now();
  // The process id keeps runs started at the same time in separate folders.
  const auto data = parent / fmt::format("quelmo-config-history-{}", ::getpid());
  std::filesystem::create_directories(data);
  int status = 0;
  try {
    {
      // Opening on an empty folder lays down the repository that fast-import then fills.
      ConfigHistory empty(data, system_clock());
      empty.open();
    }
    // Removing the index and its WAL and shared-memory files makes the timed open below build the
    // index from the commits.
    std::filesystem::remove(data / CONFIG_HISTORY_INDEX);
    std::filesystem::remove(data / (std::string(CONFIG_HISTORY_INDEX) + "-wal"));
    std::filesystem::remove(data / (std::string(CONFIG_HISTORY_INDEX) + "-shm"));

    // Timestamps are in whole seconds since the epoch, as the timeline and commit lines use.
    const Timeline timeline{
        std::chrono::duration_cast<std::chrono::seconds>(system_clock().now().time_since_epoch())
            .count(),
        switches, versions};
    std::vector<SwitchState> states;
    for (int s = 0; s < switches; ++s) states.emplace_back(s);
    const std::int64_t commits = static_cast<std::int64_t>(switches) * versions;
    std::printf("Configuration history: %d switches x %d versions = %lld commits, in %s\n",
                switches, versions, static_cast<long long>(commits), data.c_str());
    std::fflush(stdout);

    auto start = Steady::now();
    generate(data / CONFIG_HISTORY_REPOSITORY, timeline, states);
    std::printf("History written by git fast-import            %10.1f s\n", seconds_since(start));
    std::printf("Repository on disk                            %10.1f MB\n",
                size_on_disk(data / CONFIG_HISTORY_REPOSITORY) / 1e6);
    std::fflush(stdout);

    ConfigHistory history(data, system_clock());
    start = Steady::now();
    history.open();
    std::printf("Index built by open() from the commits        %10.1f s\n", seconds_since(start));
    std::printf("Index on disk (with its WAL)                  %10.1f MB\n",
                index_size(data) / 1e6);
    std::fflush(stdout);

    constexpr int REPETITIONS = 15;
    // Steps through switches 37 apart, wrapping: with 1,000 switches, repetition 3 reads switch
    // 111.
    const auto ip_of_run = [&](int r) { return switch_ip((r * 37) % switches); };
    std::size_t listed = 0;
    const auto listing =
        measure(REPETITIONS, [&](int r) { listed = history.versions(ip_of_run(r)).size(); });
    print("Versions of one switch", listing, listed, "versions");

    std::size_t diff_lines = 0;
    std::vector<std::pair<std::string, std::string>> ends;
    for (int r = 0; r < REPETITIONS; ++r) {
      // The ends are taken before timing, so the diff measure does not also time the listing.
      const auto list = history.versions(ip_of_run(r));
      // The two ends of the switch's version list, one at each end of its life.
      ends.emplace_back(list.back().id, list.front().id);
    }
    const auto diffing = measure(REPETITIONS, [&](int r) {
      const auto diff =
          config_version_diff(history, ip_of_run(r), ends[r].first, ends[r].second, false);
      if (!diff) throw std::runtime_error("no diff");
      // The number of entries under "lines" in the diff that is returned.
      diff_lines = (*diff)["lines"].size();
    });
    print("Diff of first and last version (masked)", diffing, diff_lines, "diff lines");

    std::size_t changed = 0;
    const auto day = measure(REPETITIONS, [&](int) {
      // The timeline puts each switch's last version inside this window, so the count should come
      // near the number of switches.
      changed = history.changes_since(system_clock().now() - std::chrono::hours(24)).size();
    });
    print("Changes of the last 24 hours", day, changed, "switches");
    std::fflush(stdout);

    // A daily run: every switch's next configuration, one after another.
    std::vector<std::string> texts;
    const std::int64_t today =
        std::chrono::duration_cast<std::chrono::seconds>(system_clock().now().time_since_epoch())
            .count();
    for (auto& state : states) {
      // change() always leaves the configuration different, so each record below is expected to
      // report a change.
      state.change();
      texts.push_back(state.text(today));
    }
    const VersionTrigger daily{"Daily backup run", "the daily backup run"};
    std::size_t recorded = 0;
    start = Steady::now();
    // std::clock counts CPU time of this process alone, unlike the steady clock.
    const std::clock_t cpu_start = std::clock();
    for (int s = 0; s < switches; ++s) {
      const auto result = history.record(switch_ip(s), texts[s], daily);
      if (result && result->changed) ++recorded;
    }
    const double run = seconds_since(start);
    const double run_cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    // The CPU time beside the wall time: on a busy machine they differ.
    std::printf("Daily run: %zu of %d configurations recorded   %10.2f s (%.2f s CPU)%s%s\n",
                recorded, switches, run, run_cpu,
                switches >= ConfigHistory::PACK_EVERY ? " (with a pack)" : "",
                run < 10 ? "" : "   OVER the 10 s target");
    std::printf("Repository on disk after the run              %10.1f MB\n",
                size_on_disk(data / CONFIG_HISTORY_REPOSITORY) / 1e6);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "config_history_benchmark: %s\n", error.what());
    status = 1;
  }
  // remove_all runs after the catch, so the folder goes on failure too; the error code keeps a
  // failed removal from throwing before the total time is printed.
  std::error_code ignored;
  std::filesystem::remove_all(data, ignored);
  std::printf("Whole benchmark                               %10.1f s\n", seconds_since(whole));
  return status;
}
