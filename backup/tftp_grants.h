// The announcements that open the TFTP server to one transfer each: a
// backup announces the upload of its file name (allow_write), a restore the
// fetch of its file (allow_read), each for the switch it talks to. A grant
// admits one request, for its name and direction, from one of the switch's
// addresses (the address it is polled at and those it reports for itself:
// a switch sends from its outgoing interface, which need not be its
// management address). The first such request uses the grant up; the grant
// ends when its operation drops it, and an upload is stored only while its
// grant still holds.
//
// Thread-safety: every method may be called from any thread; one mutex
// guards the table and is held for table operations only (and for the
// caller's short step in `while_held`, a rename).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quelmo {

class TftpGrants {
 public:
  // Holds an announcement until destroyed. Movable, not copyable.
  class Grant {
   public:
    Grant() = default;
    Grant(Grant&& other) noexcept;
    Grant& operator=(Grant&& other) noexcept;
    ~Grant();

   private:
    friend class TftpGrants;
    Grant(TftpGrants* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    void release();
    TftpGrants* owner_ = nullptr;
    std::uint64_t id_ = 0;
  };

  enum class Direction { read, write };

  // What a request meets.
  enum class Verdict {
    granted,        // an unused grant of this name admits the sender
    repeat,         // the same sender (address and port) already holds it: a retransmission
    used,           // the sender's grant was used up by an earlier request
    wrong_sender,   // the name is announced, but not for this address
    not_announced,  // nothing announced under this name in this direction
  };

  // A request as the server saw it.
  struct Request {
    Direction direction;
    std::string name;     // the served name
    std::string address;  // the sender's IPv4 address, dotted
    int port = 0;         // the sender's port (its transfer identifier)
  };

  // `name`: the file name as the switch will request it (the served name).
  // `senders`: the switch's IPv4 addresses; texts that are no IPv4 address
  // admit nobody.
  Grant allow_write(const std::string& name, const std::vector<std::string>& senders);
  Grant allow_read(const std::string& name, const std::vector<std::string>& senders);

  // What `request` would meet, changing nothing.
  Verdict check(const Request& request) const;
  // Takes a grant for `request`: its ticket when granted, none otherwise
  // (see `check` for why).
  std::optional<std::uint64_t> claim(const Request& request);

  // True while the grant behind `ticket` is held by its operation.
  bool held(std::uint64_t ticket) const;
  // Runs `step` while the grant behind `ticket` is held, under the table's
  // lock, so the grant cannot end in between; its result, or false (without
  // running it) when the grant has ended. REQUIRES: `step` is short and
  // takes no lock of its own.
  bool while_held(std::uint64_t ticket, const std::function<bool()>& step);

 private:
  struct Entry {
    Direction direction;
    std::string name;
    std::set<std::string> senders;
    // The address and port of the request that used it up.
    std::optional<std::pair<std::string, int>> used_by;
  };

  Grant allow(Direction direction, const std::string& name,
              const std::vector<std::string>& senders);
  // The verdict and, when granted, the id of the entry to take.
  // REQUIRES: mutex_ held.
  std::pair<Verdict, std::uint64_t> find(const Request& request) const;
  void release(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace quelmo
