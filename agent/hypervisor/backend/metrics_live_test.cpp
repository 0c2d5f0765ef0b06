// The metrics of a real guest created by the system, against what
// `virsh domstats` reports for the same guest just before and just after
// each read: CPU time (within a scheduler tick or so), the root disk's bytes
// and the interface counters (the creation's zero baseline makes the
// traffic totals the counters since the start) lie between the two, and the
// memory in use follows the balloon statistics (none when the guest reports
// none). Then the daily traffic of the last days.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>

#include "agent/hypervisor/backend/real_guest_live_fixture.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using testing::Virsh;

// The "key=value" lines of `virsh domstats`.
using DomStats = std::map<std::string, std::string>;

DomStats ReadDomStats(const std::string& uuid) {
  DomStats stats;
  std::istringstream lines(Virsh("domstats --cpu-total --balloon --block --interface " + uuid).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    const size_t equals = line.find('=');
    const size_t start = line.find_first_not_of(' ');
    if (equals != std::string::npos) stats[line.substr(start, equals - start)] = line.substr(equals + 1);
  }
  return stats;
}

uint64_t Number(const DomStats& stats, const std::string& key) {
  auto found = stats.find(key);
  return found == stats.end() ? 0 : std::stoull(found->second);
}

// `what` ("rd.bytes", "wr.bytes") of the block device named "vda", the
// root disk (the seed CD-ROM is "sda" and does not count).
uint64_t RootDisk(const DomStats& stats, std::string_view what) {
  for (uint64_t i = 0; i < Number(stats, "block.count"); ++i) {
    if (stats.contains(fmt::format("block.{}.name", i)) && stats.at(fmt::format("block.{}.name", i)) == "vda") {
      return Number(stats, fmt::format("block.{}.{}", i, what));
    }
  }
  return 0;
}

// `what` ("rx.bytes", "tx.bytes") summed over every interface.
uint64_t Interfaces(const DomStats& stats, std::string_view what) {
  uint64_t total = 0;
  for (uint64_t i = 0; i < Number(stats, "net.count"); ++i) total += Number(stats, fmt::format("net.{}.{}", i, what));
  return total;
}

class MetricsLiveTest : public real_guest::RealGuestLiveTest {};

TEST_F(MetricsLiveTest, ReadsWhatDomstatsReportsForTheSameGuest) {
  ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
  // The creation gave the VM a zero traffic baseline, so the totals are
  // the interface counters since the guest started.
  const DomStats before_first = ReadDomStats(uuid_);
  Result<Metrics> first = Backend().GetMetrics(Background(), uuid_);
  ASSERT_TRUE(first) << first.error().message();
  const DomStats after_first = ReadDomStats(uuid_);
  EXPECT_EQ(first->uuid, uuid_);
  EXPECT_GE(first->rx_bytes, Interfaces(before_first, "rx.bytes"));
  EXPECT_LE(first->rx_bytes, Interfaces(after_first, "rx.bytes"));

  const DomStats before = ReadDomStats(uuid_);
  Result<Metrics> metrics = Backend().GetMetrics(Background(), uuid_);
  ASSERT_TRUE(metrics) << metrics.error().message();
  const DomStats after = ReadDomStats(uuid_);
  fmt::print("metrics: {}\n", json::Encode(*metrics).value_or(""));

  // virDomainGetInfo counts CPU time in scheduler ticks, domstats in
  // nanoseconds of the cgroup: allow a tick or ten between them.
  constexpr uint64_t kCpuTimeSlackNs = 100'000'000;
  ASSERT_TRUE(before.contains("cpu.time"));
  EXPECT_GE(metrics->cpu_time_ns + kCpuTimeSlackNs, Number(before, "cpu.time"));
  EXPECT_LE(metrics->cpu_time_ns, Number(after, "cpu.time") + kCpuTimeSlackNs);
  EXPECT_EQ(Number(before, "block.count"), 2u);
  EXPECT_GT(metrics->disk_read_bytes, 0u);
  EXPECT_GE(metrics->disk_read_bytes, RootDisk(before, "rd.bytes"));
  EXPECT_LE(metrics->disk_read_bytes, RootDisk(after, "rd.bytes"));
  EXPECT_GE(metrics->disk_write_bytes, RootDisk(before, "wr.bytes"));
  EXPECT_LE(metrics->disk_write_bytes, RootDisk(after, "wr.bytes"));

  ASSERT_EQ(Number(before, "net.count"), 1u);
  EXPECT_GE(metrics->rx_bytes, Interfaces(before, "rx.bytes"));
  EXPECT_LE(metrics->rx_bytes, Interfaces(after, "rx.bytes"));
  EXPECT_GE(metrics->tx_bytes, Interfaces(before, "tx.bytes"));
  EXPECT_LE(metrics->tx_bytes, Interfaces(after, "tx.bytes"));

  if (before.contains("balloon.available") && before.contains("balloon.unused")) {
    ASSERT_TRUE(metrics->memory_used_kib.has_value());
    const double used = static_cast<double>(Number(before, "balloon.available")) -
                        static_cast<double>(Number(before, "balloon.unused"));
    EXPECT_NEAR(static_cast<double>(*metrics->memory_used_kib), used, used * 0.2);
  } else {
    EXPECT_EQ(metrics->memory_used_kib, std::nullopt);
  }

  Result<std::vector<DailyTraffic>> week = Backend().GetDailyTraffic(Background(), uuid_, 7);
  ASSERT_TRUE(week) << week.error().message();
  ASSERT_EQ(week->size(), 7u);
  EXPECT_EQ(week->back().date, metrics->collected_at.substr(0, 10));
  EXPECT_GE(week->back().rx_bytes, metrics->rx_bytes);
}

}  // namespace
}  // namespace zarn::hypervisor
