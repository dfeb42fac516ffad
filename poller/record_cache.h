// Values made from switch records (a record's JSON text, its Prometheus
// samples), each kept while its record stands. Records never change once
// stored, so a value is made again only when the monitor has replaced the
// record: the dashboard reads the whole list every few seconds and
// Prometheus scrapes every switch, while polls replace a record a minute.
//
// Thread-safety: `values` may be called from any thread. One mutex guards
// the table and is not held while values are made; two callers at once may
// then both make a value, and either serves.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "poller/switch_data.h"

namespace quelmo {

template <typename Value>
class RecordCache {
 public:
  using Records = std::vector<std::shared_ptr<const SwitchData>>;
  using Values = std::vector<std::shared_ptr<const Value>>;

  // The value of each of `records`, in order: the one kept for that very
  // record where there is one, else `make(record)`, which is then kept.
  // Values of records not in `records` are dropped.
  template <typename Make>
  Values values(const Records& records, Make&& make) {
    Values out(records.size());
    bool all_kept = false;
    {
      std::lock_guard lock(mutex_);
      all_kept = records.size() == kept_.size();
      for (std::size_t i = 0; i < records.size(); ++i) {
        // The weak reference tells a record from a later one that the
        // allocator placed at the same address.
        auto found = kept_.find(records[i].get());
        if (found != kept_.end() && found->second.record.lock() == records[i]) {
          out[i] = found->second.value;
        } else {
          all_kept = false;
        }
      }
    }
    if (all_kept) return out;
    Table current;
    current.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!out[i]) out[i] = std::make_shared<const Value>(make(*records[i]));
      current.insert_or_assign(records[i].get(), Entry{records[i], out[i]});
    }
    std::lock_guard lock(mutex_);
    kept_ = std::move(current);
    return out;
  }

 private:
  struct Entry {
    std::weak_ptr<const SwitchData> record;
    std::shared_ptr<const Value> value;
  };
  using Table = std::unordered_map<const SwitchData*, Entry>;

  std::mutex mutex_;
  Table kept_;
};

}  // namespace quelmo
