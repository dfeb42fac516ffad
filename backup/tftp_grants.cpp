/*
 * Keeps a table of announced transfers keyed by ids counted from 1; each entry holds a direction,
 * a served name, the canonical sender addresses and, once taken, the address and port that took
 * it. allow_read and allow_write add an entry and return a Grant whose destruction erases it. The
 * server calls check first, then claim, which marks the entry used and returns its id as a ticket.
 * held and while_held later test that ticket against the table, so a transfer learns when its
 * operation has dropped the grant. Every public method takes mutex_, and find relies on its caller
 * holding it.
 */
#include "backup/tftp_grants.h"

#include <arpa/inet.h>

#include <utility>

namespace quelmo {
namespace {

// The dotted form the server compares with, so that "127.000.0.1" or a
// text with spaces cannot miss (or match) by spelling; none for a text that
// is no IPv4 address.
std::optional<std::string> canonical_ipv4(const std::string& text) {
  in_addr address{};
  // inet_pton returns 1 only for a valid address; 0 or -1 yields none.
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  char dotted[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
  return std::string(dotted);
}

}  // namespace

// Taking owner_ and leaving null behind means only one of the two grants ever erases the entry.
TftpGrants::Grant::Grant(Grant&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}

TftpGrants::Grant& TftpGrants::Grant::operator=(Grant&& other) noexcept {
  if (this != &other) {
    // The entry held before the assignment is dropped first, as destruction would drop it.
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

TftpGrants::Grant::~Grant() { release(); }

void TftpGrants::Grant::release() {
  // Nulling owner_ afterwards makes a second call (the destructor after a move-assignment) do
  // nothing; a default-built grant never touches any table.
  if (owner_ != nullptr) owner_->release(id_);
  owner_ = nullptr;
}

TftpGrants::Grant TftpGrants::allow_write(const std::string& name,
                                          const std::vector<std::string>& senders) {
  return allow(Direction::write, name, senders);
}

TftpGrants::Grant TftpGrants::allow_read(const std::string& name,
                                         const std::vector<std::string>& senders) {
  return allow(Direction::read, name, senders);
}

TftpGrants::Grant TftpGrants::allow(Direction direction, const std::string& name,
                                    const std::vector<std::string>& senders) {
  // The entry is filled before locking, so address parsing runs outside the mutex; invalid texts
  // are dropped, and an entry left with no senders answers every request as wrong_sender.
  Entry entry{.direction = direction, .name = name, .senders = {}, .used_by = std::nullopt};
  for (const auto& sender : senders) {
    if (auto address = canonical_ipv4(sender)) entry.senders.insert(std::move(*address));
  }
  std::lock_guard lock(mutex_);
  // Ids are never reused, so the ticket of an erased grant cannot find a newer one; 0 is never
  // given out.
  const std::uint64_t id = next_id_++;
  entries_.emplace(id, std::move(entry));
  return Grant(this, id);
}

std::pair<TftpGrants::Verdict, std::uint64_t> TftpGrants::find(const Request& request) const {
  const auto matches = [&](const Entry& entry) {
    return entry.direction == request.direction && entry.name == request.name;
  };
  // A retransmitted request must not take a second grant of the same name.
  for (const auto& [id, entry] : entries_) {
    if (matches(entry) && entry.used_by == std::pair(request.address, request.port)) {
      return {Verdict::repeat, id};
    }
  }
  Verdict verdict = Verdict::not_announced;
  for (const auto& [id, entry] : entries_) {
    if (!matches(entry)) continue;
    if (!entry.senders.contains(request.address)) {
      // wrong_sender only replaces not_announced, so a used verdict, once seen, outranks a later
      // entry for other senders.
      if (verdict == Verdict::not_announced) verdict = Verdict::wrong_sender;
    } else if (entry.used_by) {
      verdict = Verdict::used;
    } else {
      return {Verdict::granted, id};
    }
  }
  return {verdict, 0};
}

TftpGrants::Verdict TftpGrants::check(const Request& request) const {
  std::lock_guard lock(mutex_);
  return find(request).first;
}

std::optional<std::uint64_t> TftpGrants::claim(const Request& request) {
  std::lock_guard lock(mutex_);
  const auto [verdict, id] = find(request);
  if (verdict != Verdict::granted) return std::nullopt;
  // at cannot throw here, because find returned an existing id under this same lock. check and
  // claim lock separately, so claim may see a table that check did not.
  entries_.at(id).used_by = std::pair(request.address, request.port);
  return id;
}

bool TftpGrants::held(std::uint64_t ticket) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(ticket);
}

bool TftpGrants::while_held(std::uint64_t ticket, const std::function<bool()>& step) {
  std::lock_guard lock(mutex_);
  // step runs only when the entry exists, and release waits on the same mutex until step has
  // returned.
  return entries_.contains(ticket) && step();
}

void TftpGrants::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  entries_.erase(id);
}

}  // namespace quelmo
