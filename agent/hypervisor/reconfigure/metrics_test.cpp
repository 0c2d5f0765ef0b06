/*
 * Drives the metrics reads against a fake libvirt host, a traffic store in a temporary directory
 * and a clock moved by hand. The fixture holds one running domain with known counters. The traffic
 * tests repeat a cycle of changing counters or domain state, moving the clock and reading again,
 * because a total grows by the difference from the previous recorded read. The first read of a
 * fresh fixture therefore reports zero traffic and only sets the baseline. The memory estimate and
 * the summing of interface counters are checked at the end by tables, without a host.
 */
#include "agent/hypervisor/reconfigure/metrics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "base/json/binding.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using managed_domain_testing::DomainXml;
using managed_domain_testing::GoodMetadata;
using managed_domain_testing::kSeedDisk;
using managed_domain_testing::kUuid;
using managed_domain_testing::RootDisk;

// The target name vnet1 must stay equal to the key SetCounters writes, since that is the name
// under which the fake keeps this interface's counters.
constexpr std::string_view kInterface =
    "<interface type='bridge'><mac address='52:54:00:00:00:01'/><source bridge='br0'/>"
    "<target dev='vnet1'/><model type='virtio'/></interface>";
// With no target there is no host-side device whose counters could be read, so this interface
// gives the empty sample.
constexpr std::string_view kInterfaceWithoutTarget =
    "<interface type='bridge'><mac address='52:54:00:00:00:02'/><source bridge='br0'/>"
    "<model type='virtio'/></interface>";

// Noon UTC of 2026-12-18.
Time Noon() { return FromUnixSeconds(1797595200); }

// The braces zero the packet, error and drop counts, so a sample differs from another only in its
// two byte counters.
virDomainInterfaceStatsStruct Traffic(long long rx, long long tx) {
  virDomainInterfaceStatsStruct stats{};
  stats.rx_bytes = rx;
  stats.tx_bytes = tx;
  return stats;
}

// Each test gets its own directory and store, so no baseline leaks from one test into the next.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/zarn-metrics-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    Result<std::unique_ptr<TrafficStore>> store = TrafficStore::Open(root_ + "/journal.db.traffic.json");
    ASSERT_TRUE(store) << store.error().message();
    traffic_ = std::move(*store);
    // The seed CD-ROM is included on purpose: it has counters of its own, which the disk totals
    // must leave out.
    const std::string devices = RootDisk() + kSeedDisk + std::string(kInterface);
    testing::FakeDomain& domain = host_.AddDomain(kUuid, "vm-1", DomainXml(GoodMetadata(), devices.c_str()),
                                                  VIR_DOMAIN_RUNNING);
    domain.cpu_time_ns = 123456789;
    domain.block_stats["vda"] = virDomainBlockStatsStruct{.rd_req = 1, .rd_bytes = 4096, .wr_req = 1,
                                                          .wr_bytes = 8192, .errs = 0};
    // The CD-ROM has counters too, and they must not count.
    domain.block_stats["sda"] = virDomainBlockStatsStruct{.rd_req = 1, .rd_bytes = 1 << 20, .wr_req = 0,
                                                          .wr_bytes = 0, .errs = 0};
    // In KiB: 2000000 available minus 500000 unused makes the 1500000 in use that the first test
    // expects.
    domain.memory_stats = {{VIR_DOMAIN_MEMORY_STAT_AVAILABLE, 2000000}, {VIR_DOMAIN_MEMORY_STAT_UNUSED, 500000}};
    // Must come after AddDomain, because SetCounters looks the domain up with at(), which throws
    // when it is absent.
    SetCounters(1000, 500);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void SetCounters(long long rx, long long tx) { host_.domains.at(kUuid).interface_stats["vnet1"] = Traffic(rx, tx); }
  // Built anew for each read; it borrows the store and the clock from the fixture, so clock
  // changes between reads take effect.
  MetricsHost Host() { return MetricsHost{host_.Api(), host_.Connection(), traffic_.get(), clock_}; }
  // Uses EXPECT because ASSERT cannot return from a function with a value. A failed read is
  // reported and gives empty metrics, so the caller's own expectations still run.
  Metrics Read() {
    Result<Metrics> metrics = GetMetrics(Background(), Host(), kUuid);
    EXPECT_TRUE(metrics) << metrics.error().message();
    return metrics.value_or(Metrics{});
  }

  std::string root_;
  std::unique_ptr<TrafficStore> traffic_;
  testing::FakeHost host_;
  FakeClock clock_{Noon()};
};

TEST_F(MetricsTest, ARunningDomainReportsItsCountersAndCumulativeTraffic) {
  const Metrics first = Read();
  EXPECT_EQ(first.uuid, kUuid);
  EXPECT_EQ(first.collected_at, "2026-12-18T12:00:00Z");
  EXPECT_EQ(first.cpu_time_ns, 123456789u);
  EXPECT_EQ(first.memory_used_kib, 1500000u);
  EXPECT_EQ(first.disk_read_bytes, 4096u);  // the CD-ROM is not counted
  EXPECT_EQ(first.disk_write_bytes, 8192u);
  // The first sample sets the baseline.
  EXPECT_EQ(first.rx_bytes, 0u);
  EXPECT_EQ(first.tx_bytes, 0u);

  clock_.Advance(std::chrono::minutes(1));
  // Growth since the baseline of 1000 and 500 is 600 received and 400 sent.
  SetCounters(1600, 900);
  const Metrics second = Read();
  EXPECT_EQ(second.rx_bytes, 600u);
  EXPECT_EQ(second.tx_bytes, 400u);
  // Every libvirt handle taken during the two reads has been released.
  EXPECT_EQ(host_.LiveHandles(), 0);
}

// A counter below its baseline means that counting started over. The new value is then all growth:
// 300 is added to the total of 0, not 300 - 1000 = -700.
TEST_F(MetricsTest, CountersBelowTheLastOnesCountInFull) {
  Read();
  clock_.Advance(std::chrono::minutes(1));
  SetCounters(300, 100);  // the guest restarted between the reads
  const Metrics after = Read();
  EXPECT_EQ(after.rx_bytes, 300u);
  EXPECT_EQ(after.tx_bytes, 100u);
}

TEST_F(MetricsTest, AStoppedDomainKeepsItsTotalsAndResetsTheBaseline) {
  Read();
  clock_.Advance(std::chrono::minutes(1));
  SetCounters(1600, 900);
  Read();

  clock_.Advance(std::chrono::minutes(1));
  host_.domains.at(kUuid).state = VIR_DOMAIN_SHUTOFF;
  // The stopped read still returns the 600 and 400 gathered while running, although the domain now
  // counts as having zero counters.
  const Metrics stopped = Read();
  EXPECT_EQ(stopped.memory_used_kib, std::nullopt);
  // An absent memory value is encoded as an explicit null; the key is not dropped.
  EXPECT_EQ(json::Encode(stopped).value().find("\"memory_used_kib\":null") != std::string::npos, true);
  EXPECT_EQ(stopped.disk_read_bytes, 0u);
  EXPECT_EQ(stopped.disk_write_bytes, 0u);
  EXPECT_EQ(stopped.rx_bytes, 600u);
  EXPECT_EQ(stopped.tx_bytes, 400u);
  EXPECT_EQ(stopped.cpu_time_ns, 123456789u);

  // Started again, its counters count from zero.
  clock_.Advance(std::chrono::minutes(1));
  host_.domains.at(kUuid).state = VIR_DOMAIN_RUNNING;
  SetCounters(50, 20);
  // The stopped read left a baseline of zero, so the new counters add in full: 600 + 50 = 650 and
  // 400 + 20 = 420.
  const Metrics restarted = Read();
  EXPECT_EQ(restarted.rx_bytes, 650u);
  EXPECT_EQ(restarted.tx_bytes, 420u);
}

// One unreadable interface spoils both directions of the whole read, even though vnet1 itself
// reports 5000. Recording a partial sum would move the baseline to a value that later complete
// sums cannot be compared with.
TEST_F(MetricsTest, AnInterfaceWithoutTargetRecordsNothingInThatRead) {
  Read();
  const std::string devices = RootDisk() + std::string(kInterface) + std::string(kInterfaceWithoutTarget);
  host_.domains.at(kUuid).live_xml = DomainXml(GoodMetadata(), devices.c_str());
  clock_.Advance(std::chrono::minutes(1));
  SetCounters(5000, 5000);
  const Metrics unrecorded = Read();
  EXPECT_EQ(unrecorded.rx_bytes, 0u);
  EXPECT_EQ(unrecorded.tx_bytes, 0u);
  // The baseline did not move: the growth counts once the read is whole again.
  host_.domains.at(kUuid).live_xml.clear();
  clock_.Advance(std::chrono::minutes(1));
  // 5000 - 1000 = 4000. Had the incomplete read moved the baseline to 5000, this would be 0.
  EXPECT_EQ(Read().rx_bytes, 4000u);
}

// The disk counters show that the read carries on after the failed memory call.
TEST_F(MetricsTest, AGuestWithoutBalloonStatisticsHasNoMemoryValue) {
  host_.FailCall("virDomainMemoryStats", testing::FakeError(VIR_ERR_OPERATION_UNSUPPORTED));
  const Metrics metrics = Read();
  EXPECT_EQ(metrics.memory_used_kib, std::nullopt);
  EXPECT_EQ(metrics.disk_read_bytes, 4096u);
}

TEST_F(MetricsTest, ReadFailuresAreTranslatedAndLeaveTheStoreAlone) {
  struct Case {
    std::string function;
    std::string step;
  };
  const std::vector<Case> cases = {
      {"virDomainGetInfo", "read domain metrics"},
      {"virDomainIsActive", "check domain activity for metrics"},
      {"virDomainBlockStats", "read domain block metrics"},
      {"virDomainInterfaceStats", "read domain network metrics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The fixture is shared by all cases, so a failure must end with its own case; a lasting
    // virDomainGetInfo failure would hide the later steps.
    host_.FailCall(c.function, testing::FakeError(VIR_ERR_INTERNAL_ERROR), 1, 1);
    Result<Metrics> metrics = GetMetrics(Background(), Host(), kUuid);
    ASSERT_FALSE(metrics);
    EXPECT_EQ(testing::CodeOf(metrics.error()), "libvirt_error");
    EXPECT_EQ(testing::MessageOf(metrics.error()), c.step + " failed");
    // No read has succeeded yet in this test, so any entry for the VM would come from a failed
    // one.
    EXPECT_FALSE(traffic_->Contains(kUuid));
  }
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(MetricsTest, WithoutATrafficStoreTheReadIsUnavailable) {
  Result<Metrics> metrics = GetMetrics(Background(), MetricsHost{host_.Api(), host_.Connection(), nullptr, clock_},
                                       kUuid);
  ASSERT_FALSE(metrics);
  EXPECT_EQ(testing::CodeOf(metrics.error()), "traffic_state_unavailable");
}

// Day 0 is 2026-12-18 and day 35 is 2027-01-22, so the thirty entries run from day 6 to day 35.
TEST_F(MetricsTest, DailyTrafficCoversThirtyUtcDaysOldestFirst) {
  // One read a day for 35 days, 100 bytes received and 10 sent a day,
  // except day 20 (no read: no traffic that day).
  Read();
  // Starts at the counters set by SetUp, so that day 1 grows by exactly 100 and 10.
  long long rx = 1000;
  long long tx = 500;
  for (int day = 1; day <= 35; ++day) {
    clock_.Set(Noon() + std::chrono::days(day));
    if (day == 20) continue;
    // Day 21 carries the growth of the skipped day as well, since traffic is booked on the day it
    // is read.
    rx += day == 21 ? 200 : 100;
    tx += day == 21 ? 20 : 10;
    SetCounters(rx, tx);
    Read();
  }
  // This call makes a metrics read of its own on day 35. The counters have not changed since the
  // loop's last read, so it adds nothing to that day.
  Result<std::vector<DailyTraffic>> month = GetDailyTraffic(Background(), Host(), kUuid, 30);
  ASSERT_TRUE(month) << month.error().message();
  ASSERT_EQ(month->size(), 30u);
  EXPECT_EQ(month->front().date, "2026-12-24");
  EXPECT_EQ(month->back().date, "2027-01-22");
  for (const DailyTraffic& day : *month) {
    SCOPED_TRACE(day.date);
    if (day.date == "2027-01-07") {
      EXPECT_EQ(day.rx_bytes, 0u);  // day 20: nothing recorded
    } else if (day.date == "2027-01-08") {
      EXPECT_EQ(day.rx_bytes, 200u);  // day 21 took both days' growth
      EXPECT_EQ(day.tx_bytes, 20u);
    } else {
      EXPECT_EQ(day.rx_bytes, 100u);
      EXPECT_EQ(day.tx_bytes, 10u);
    }
  }

  Result<std::vector<DailyTraffic>> today = GetDailyTraffic(Background(), Host(), kUuid, 1);
  ASSERT_TRUE(today);
  ASSERT_EQ(today->size(), 1u);
  EXPECT_EQ(today->front().date, "2027-01-22");
}

TEST_F(MetricsTest, DailyTrafficRefusesDaysOutsideOneToThirty) {
  for (int days : {0, 31, -1}) {
    Result<std::vector<DailyTraffic>> refused = GetDailyTraffic(Background(), Host(), kUuid, days);
    ASSERT_FALSE(refused);
    EXPECT_EQ(testing::CodeOf(refused.error()), "invalid_days");
    EXPECT_EQ(testing::MessageOf(refused.error()), "days must be between 1 and 30");
  }
  // The range is checked before the domain is looked up, so a refused call never reaches libvirt.
  EXPECT_EQ(host_.CallCount("virDomainLookupByUUIDString"), 0);
}

TEST(EstimateMemoryUsedKiB, AvailableMinusUnusedWhenBothAreKnown) {
  using Stats = std::vector<virDomainMemoryStatStruct>;
  constexpr int kAvailable = VIR_DOMAIN_MEMORY_STAT_AVAILABLE;
  constexpr int kUnused = VIR_DOMAIN_MEMORY_STAT_UNUSED;
  struct Case {
    std::string name;
    Stats stats;
    // Zero and none are different results: equal figures mean 0 in use, while available below
    // unused gives none and not a wrapped unsigned difference.
    std::optional<uint64_t> used;
  };
  const std::vector<Case> cases = {
      {"both", {{kAvailable, 2000000}, {kUnused, 500000}}, 1500000},
      {"equal", {{kAvailable, 500000}, {kUnused, 500000}}, 0},
      {"available below unused", {{kAvailable, 400000}, {kUnused, 500000}}, std::nullopt},
      {"no unused", {{kAvailable, 2000000}}, std::nullopt},
      {"none", {}, std::nullopt},
      {"a repeated tag counts last", {{kAvailable, 1}, {kUnused, 500000}, {kAvailable, 2000000}}, 1500000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EstimateMemoryUsedKiB(c.stats), c.used);
  }
}

TEST(AggregateInterfaceTraffic, ADirectionIsCompleteOnlyWhenEverySampleReadsIt) {
  const InterfaceTrafficSample full{.target_available = true, .rx_set = true, .rx_bytes = 10, .tx_set = true,
                                    .tx_bytes = 20};
  // Only the sent direction is spoiled: received still sums to 10 + 5 = 15 and stays valid.
  const InterfaceTrafficSample no_tx{.target_available = true, .rx_set = true, .rx_bytes = 5, .tx_set = false,
                                     .tx_bytes = 0};
  // The negative counter is left out of the sum as well as making it invalid: received stays 10,
  // while sent is 20 + 7 = 27 and valid.
  const InterfaceTrafficSample negative_rx{.target_available = true, .rx_set = true, .rx_bytes = -1, .tx_set = true,
                                           .tx_bytes = 7};
  // Lacking a target invalidates both directions at once, yet the sums of the other sample are
  // kept.
  const InterfaceTrafficSample no_target{};
  struct Case {
    std::string name;
    std::vector<InterfaceTrafficSample> samples;
    TrafficCounters expected;
  };
  const std::vector<Case> cases = {
      {"none", {}, {.rx_bytes = 0, .tx_bytes = 0, .rx_valid = false, .tx_valid = false}},
      {"two full", {full, full}, {.rx_bytes = 20, .tx_bytes = 40, .rx_valid = true, .tx_valid = true}},
      {"one without tx", {full, no_tx}, {.rx_bytes = 15, .tx_bytes = 20, .rx_valid = true, .tx_valid = false}},
      {"negative rx", {full, negative_rx}, {.rx_bytes = 10, .tx_bytes = 27, .rx_valid = false, .tx_valid = true}},
      {"one without target", {full, no_target}, {.rx_bytes = 10, .tx_bytes = 20, .rx_valid = false, .tx_valid = false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrafficCounters got = AggregateInterfaceTraffic(c.samples);
    EXPECT_EQ(got.rx_bytes, c.expected.rx_bytes);
    EXPECT_EQ(got.tx_bytes, c.expected.tx_bytes);
    EXPECT_EQ(got.rx_valid, c.expected.rx_valid);
    EXPECT_EQ(got.tx_valid, c.expected.tx_valid);
  }
}

}  // namespace
}  // namespace zarn::hypervisor
