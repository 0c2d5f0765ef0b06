// Shared pieces of bench_agent: timing figures, the agent configuration the
// benchmark writes and the host's fixed storage pools (which the storage
// configuration defines). Requests are signed with testing/agent/signed_requests.h.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "agent/config/config.h"
#include "agent/hypervisor/backend/libvirt_backend.h"
#include "base/error.h"

namespace zarn::bench {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration took);

// Durations in milliseconds, summarised.
class Samples {
 public:
  void Add(Clock::duration took) { values_.push_back(Milliseconds(took)); }
  void Append(const Samples& other);
  size_t count() const { return values_.size(); }
  double Mean() const;
  // The nearest-rank percentile, `fraction` in (0, 1]; 0 without samples.
  double Percentile(double fraction) const;

 private:
  std::vector<double> values_;
};

std::string Quote(std::string_view text);

// What the benchmark writes into an agent configuration file.
struct AgentConfigText {
  std::string panel_url;
  std::string agent_id;
  std::string agent_secret;
  std::string journal_path;
  std::string storage_root;  // the one storage path root; also holds firmware and NVRAM paths
};
std::string ConfigJson(const AgentConfigText& config);
// Writes `text` to `path` with mode 0600.
Result<void> WriteConfigFile(const std::string& path, const std::string& text);

// The backend's host-local settings as the agent derives them from its
// configuration.
hypervisor::LocalConfig LocalConfigFor(const config::Config& config);

// True when any of the host's fixed storage pools is defined.
bool AnyFixedPoolDefined();
// Removes those of the fixed pools whose directory lies under `under`.
void RemoveFixedPools(const std::string& under);

}  // namespace zarn::bench
