/*
 * Gives the agent benchmarks their shared parts: sample statistics, agent configuration and care
 * of the host's storage pools. ConfigJson builds the text that WriteConfigFile stores, and
 * LocalConfigFor maps a loaded configuration to the hypervisor's settings. The pool helpers go
 * through virsh for each storage role, one to detect pools that exist and one to remove those
 * under a given directory.
 */
#include "bench/agent/bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <numeric>

#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage_pools.h"
#include "base/files/system_error.h"
#include "base/json/writer.h"

namespace zarn::bench {

double Milliseconds(Clock::duration took) { return std::chrono::duration<double, std::milli>(took).count(); }

void Samples::Append(const Samples& other) {
  values_.insert(values_.end(), other.values_.begin(), other.values_.end());
}

double Samples::Mean() const {
  if (values_.empty()) return 0;
  return std::accumulate(values_.begin(), values_.end(), 0.0) / static_cast<double>(values_.size());
}

double Samples::Percentile(double fraction) const {
  if (values_.empty()) return 0;
  // Sorting a copy leaves values_ in the order the samples were added.
  std::vector<double> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  // This is the nearest-rank method, so the result is a measured value, not an interpolated one.
  // With 20 samples, 0.5 gives rank 10 and index 9, while 0.99 gives ceil(19.8) = 20 and index 19.
  // The limits below keep fractions of 0 or above 1 inside the vector.
  const double rank = std::ceil(fraction * static_cast<double>(sorted.size()));
  const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
  return sorted[std::min(index, sorted.size() - 1)];
}

std::string Quote(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

std::string ConfigJson(const AgentConfigText& config) {
  return R"({"panel_url":)" + Quote(config.panel_url) + R"(,"agent_id":)" + Quote(config.agent_id) +
         R"(,"agent_secret":)" + Quote(config.agent_secret) + R"(,"journal_path":)" + Quote(config.journal_path) +
         R"(,"storage_path_roots":[)" + Quote(config.storage_root) +
         R"(],"firmware_loader":"/usr/share/seabios/bios-256k.bin","firmware_nvram_template":)" +
         Quote(config.storage_root + "/vars.fd") + R"(,"nvram_directory":)" + Quote(config.storage_root + "/nvram") +
         "}";
}

Result<void> WriteConfigFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemCallFailure("open " + path, errno));
  // A short write counts as a failure, and the descriptor is closed before the result is looked
  // at.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!written) return Fail(NewError("write " + path));
  return {};
}

hypervisor::LocalConfig LocalConfigFor(const config::Config& config) {
  hypervisor::LocalConfig local;
  local.storage_path_roots = config.storage_path_roots;
  // Lock and traffic paths derive from the journal path, so configurations with different journals
  // do not share them.
  local.storage_configuration_lock_path = config.journal_path + ".storage-config.lock";
  local.firmware_loader = config.firmware_loader;
  local.firmware_nvram_template = config.firmware_nvram_template;
  local.nvram_directory = config.nvram_directory;
  local.traffic_state_path = config.journal_path + ".traffic.json";
  local.guest_agent_timeout_seconds = config.guest_agent_timeout_sec;
  return local;
}

bool AnyFixedPoolDefined() {
  for (std::string_view role : hypervisor::StorageRoles()) {
    if (hypervisor::testing::Virsh("pool-info " + std::string(hypervisor::StoragePoolName(role)))) return true;
  }
  return false;
}

void RemoveFixedPools(const std::string& under) {
  for (std::string_view role : hypervisor::StorageRoles()) {
    const std::string name(hypervisor::StoragePoolName(role));
    // Only the pools over our own directories: the host's other users of
    // the fixed names keep theirs.
    Result<std::string> definition = hypervisor::testing::Virsh("pool-dumpxml " + name);
    // The slash after `under` stops "/tmp/a" from matching "/tmp/ab". A role whose definition
    // cannot be read is skipped.
    if (!definition || definition->find("<path>" + under + "/") == std::string::npos) continue;
    (void)hypervisor::testing::Virsh("pool-destroy " + name);
    (void)hypervisor::testing::Virsh("pool-undefine " + name);
  }
}

}  // namespace zarn::bench
