/*
 * Keeps a key map and an expiry-ordered set in step, adding to and removing from both together.
 */
#include "base/time/expiring_keys.h"

namespace zarn {

size_t ExpiringKeys::RemoveExpired(Time now) {
  size_t removed = 0;
  while (!keys_by_expiry_.empty() && keys_by_expiry_.begin()->first <= now) {
    auto oldest = keys_by_expiry_.begin();
    auto entry = expiry_by_key_.find(oldest->second);
    // The set's view borrows the map's string, so the set entry goes before the map node that owns
    // it.
    keys_by_expiry_.erase(oldest);
    expiry_by_key_.erase(entry);
    ++removed;
  }
  return removed;
}

bool ExpiringKeys::Insert(std::string_view key, Time expires_at) {
  auto [entry, inserted] = expiry_by_key_.try_emplace(std::string(key), expires_at);
  if (!inserted) return false;
  keys_by_expiry_.emplace(expires_at, std::string_view(entry->first));
  return true;
}

bool ExpiringKeys::Contains(std::string_view key) const { return expiry_by_key_.contains(key); }

}  // namespace zarn
