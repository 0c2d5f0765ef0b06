// A managed machine's current counters (GetMetrics) and its network traffic
// per UTC day (GetDailyTraffic). Both are reads answered in the agent
// process; each metrics read also feeds the sum of the domain's interface
// counters into the durable traffic store (storage/traffic_store.h), so the
// rx_bytes and tx_bytes it returns are cumulative totals that survive guest
// and agent restarts, not libvirt's raw counters.
//
//   MetricsHost host{api, conn, *traffic, SystemClock()};
//   Result<Metrics> now = GetMetrics(ctx, host, uuid);
//   Result<std::vector<DailyTraffic>> month = GetDailyTraffic(ctx, host, uuid, 30);
//
// Contract:
//   - A metrics read holds the VM's sample lock of the traffic store for its
//     whole length, so two reads of one VM never interleave their counter
//     reads and observations.
//   - A shut-off domain reads as CPU time from libvirt, no memory value,
//     disk counters 0 and the stored traffic totals; its zero sample resets
//     the traffic baseline so the next run counts from zero.
//   - A direction whose counters could not all be read records nothing; a
//     failed observation leaves the stored counters as they were.
//   - Nothing on the host changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/storage/traffic_store.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/time/time.h"

namespace zarn::hypervisor {

// What the reads need: the connection, the process's traffic store (null
// when it could not be opened) and the clock that dates each read.
struct MetricsHost {
  const LibvirtApi& api;
  virConnectPtr conn;
  TrafficStore* traffic;
  const Clock& clock;
};

// The statistics asked of virDomainMemoryStats.
inline constexpr unsigned int kMemoryStatsAsked = VIR_DOMAIN_MEMORY_STAT_NR;

// Reads the counters of the managed domain `uuid`. Errors: DomainByUUID's;
// translated "read domain metrics", "check domain activity for metrics",
// "read live domain XML for metrics", "read domain block metrics", "read
// domain network metrics"; "parse live domain XML for metrics: <error>";
// ErrUnavailable "traffic_state_unavailable" when the traffic store is
// missing or cannot record the sample. A failed memory statistics read is
// no error (memory_used_kib stays absent).
Result<Metrics> GetMetrics(const Context& ctx, const MetricsHost& host, std::string_view uuid);

// `days` (1 to 30, else ErrInvalidRequest "invalid_days") entries, one per
// UTC day up to the day of a fresh metrics read, oldest first, zeros for
// days without traffic. The metrics read's failure is returned.
Result<std::vector<DailyTraffic>> GetDailyTraffic(const Context& ctx, const MetricsHost& host, std::string_view uuid,
                                                  int days);

// Memory in use from the guest's balloon statistics: available (tag 5)
// minus unused (tag 4), the last of each tag when one repeats; none when
// either is missing or available is below unused.
std::optional<uint64_t> EstimateMemoryUsedKiB(std::span<const virDomainMemoryStatStruct> stats);

// One interface's counters in one read. An interface without a host-side
// target gives the empty sample.
struct InterfaceTrafficSample {
  bool target_available = false;
  bool rx_set = false;
  int64_t rx_bytes = 0;
  bool tx_set = false;
  int64_t tx_bytes = 0;
};

// The summed counters of all samples, each direction valid only when every
// sample has a target and a set, non-negative counter for it (and there is
// at least one sample). The sums of the valid counters are given even when
// a direction is not valid.
TrafficCounters AggregateInterfaceTraffic(std::span<const InterfaceTrafficSample> samples);

}  // namespace zarn::hypervisor
