// ExpiringKeys: a set of keys, each held until its expiry time, indexed both
// by key and by expiry so that dropping the expired ones costs only what is
// dropped. Not synchronised: its owner holds its own lock.
//
//   ExpiringKeys seen;
//   seen.RemoveExpired(now);                     // every key whose expiry is not after `now`
//   if (!seen.Insert(nonce, now + ttl)) ...      // already held
//
// Every call costs O(log n), RemoveExpired O(log n) per key it removes. Keys
// with equal expiry times are removed together, in key order.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/time/time.h"

namespace zarn {

class ExpiringKeys {
 public:
  // Removes every key whose expiry is not after `now`; returns how many.
  size_t RemoveExpired(Time now);

  // Holds `key` until `expires_at`; false (and nothing changes) when it is
  // held already, whatever its expiry.
  bool Insert(std::string_view key, Time expires_at);

  bool Contains(std::string_view key) const;
  size_t Size() const { return expiry_by_key_.size(); }

 private:
  std::map<std::string, Time, std::less<>> expiry_by_key_;
  // The keys point into expiry_by_key_'s nodes, which never move.
  std::set<std::pair<Time, std::string_view>> keys_by_expiry_;
};

}  // namespace zarn
