/*
 * Reverse lookup through getnameinfo, and a resolver that runs it on its own worker threads fed
 * from a queue. Requests for an address already queued or running join its list in waiting_
 * instead of starting another lookup. Each answer is cached until it expires, and lookup_all
 * starts many lookups at once and waits for them up to a deadline.
 */
#include "diagnostics/reverse_dns.h"

#include <netdb.h>

#include <memory>

#include "common/socket_address.h"

namespace quelmo::diagnostics {

std::string reverse_lookup(const std::string& ip) {
  // Port 0, since only the address matters; text that is not an address gives "".
  const auto address = socket_address(ip, 0);
  if (!address) return "";
  char name[NI_MAXHOST] = {};
  // NI_NAMEREQD makes getnameinfo fail rather than return the address as text, so a host with no
  // name gives "".
  if (getnameinfo(address->get(), address->length, name, sizeof name, nullptr, 0, NI_NAMEREQD) !=
      0) {
    return "";
  }
  return name;
}

ReverseResolver::ReverseResolver(std::size_t threads, std::size_t max_queued,
                                 std::chrono::seconds cache_for)
    : max_queued_(max_queued), cache_for_(cache_for) {
  // The threads start last, once the members they use are built, since threads_ is declared after
  // them.
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ReverseResolver::~ReverseResolver() {
  {
    std::lock_guard lock(mutex_);
    // Workers see the flag at their next check and return; join waits for lookups already under
    // way.
    stopping_ = true;
  }
  queued_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void ReverseResolver::lookup(const std::string& ip, Callback done) {
  std::unique_lock lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // An expired entry is erased and the address is looked up afresh.
  if (const auto cached = cache_.find(ip); cached != cache_.end()) {
    if (cached->second.expires > now) {
      const std::string name = cached->second.name;
      lock.unlock();
      // The callback runs without the lock, since it may call back into the resolver.
      done(name);
      return;
    }
    cache_.erase(cached);
  }
  if (auto pending = waiting_.find(ip); pending != waiting_.end()) {
    pending->second.push_back(std::move(done));  // one lookup per address at a time
    return;
  }
  // With the default limit of 2048 queued addresses, another new address answers "" at once, and
  // that answer is not cached.
  if (stopping_ || queue_.size() >= max_queued_) {
    lock.unlock();
    done("");
    return;
  }
  // The waiting_ entry exists before the address is queued, so any later request for it joins
  // instead of queueing it again.
  waiting_[ip].push_back(std::move(done));
  queue_.push_back(ip);
  lock.unlock();
  queued_.notify_one();
}

void ReverseResolver::work() {
  for (;;) {
    std::string ip;
    {
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      ip = std::move(queue_.front());
      queue_.pop_front();
    }
    finish(ip, reverse_lookup(ip));
  }
}

void ReverseResolver::finish(const std::string& ip, const std::string& name) {
  std::vector<Callback> callbacks;
  {
    std::lock_guard lock(mutex_);
    // A name is cached for cache_for_, a failure for a tenth of that: 600 s and 60 s with the
    // default ten minutes.
    const auto now = std::chrono::steady_clock::now();
    // Failures are kept for a shorter while: a name server may come back.
    cache_[ip] = {name, now + (name.empty() ? cache_for_ / 10 : cache_for_)};
    // Past 4096 entries, expired ones are dropped first, and if that is not enough the whole cache
    // is cleared.
    if (cache_.size() > 4096) {
      for (auto it = cache_.begin(); it != cache_.end();) {
        it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
      }
      if (cache_.size() > 4096) cache_.clear();
    }
    if (auto pending = waiting_.find(ip); pending != waiting_.end()) {
      callbacks = std::move(pending->second);
      waiting_.erase(pending);
    }
  }
  for (auto& callback : callbacks) callback(name);
}

std::vector<std::string> ReverseResolver::lookup_all(
    const std::vector<std::string>& ips, std::chrono::steady_clock::time_point deadline) {
  // Shared with the callbacks, which may run after this call has returned.
  struct Results {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;
    std::size_t outstanding = 0;
  };
  // The shared state outlives this call, so callbacks that arrive after the deadline still write
  // to live memory.
  auto results = std::make_shared<Results>();
  results->names.resize(ips.size());
  results->outstanding = ips.size();
  for (std::size_t i = 0; i < ips.size(); ++i) {
    lookup(ips[i], [results, i](const std::string& name) {
      std::lock_guard lock(results->mutex);
      results->names[i] = name;
      --results->outstanding;
      results->changed.notify_all();
    });
  }
  std::unique_lock lock(results->mutex);
  // At the deadline, names not yet in stay "" from the resize; the copy is made under the lock.
  results->changed.wait_until(lock, deadline, [&] { return results->outstanding == 0; });
  return results->names;
}

}  // namespace quelmo::diagnostics
