/*
 * Collects a machine's CPU, memory, disk and network figures from libvirt and turns its interface
 * counters into lasting traffic totals. ReadMetrics does the work for both public calls: under the
 * machine's sample lock it reads the domain, gathers live counters if it is running, and hands
 * them to the traffic store's Observe, whose totals become the reported bytes. GetMetrics returns
 * that result; GetDailyTraffic takes such a sample first and then asks the store for its daily
 * figures. Counters travel with validity flags, so an unreadable value is not mistaken for zero
 * traffic.
 */
#include "agent/hypervisor/reconfigure/metrics.h"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "base/sync/release.h"

namespace zarn::hypervisor {
namespace {

inline constexpr int kMinTrafficDays = 1;
inline constexpr int kMaxTrafficDays = 30;

// To be called right after the failed call: libvirt keeps the last error per thread, and a further
// libvirt call can replace it.
Error TranslatedRead(const LibvirtApi& api, std::string_view step, std::string_view call) {
  return TranslateLibvirtError(step, CaptureLibvirtError(api, call));
}

// The cause is empty when the host has no traffic store, and otherwise the error from Observe.
Error TrafficUnavailable(std::optional<Error> cause) {
  return NewError(ErrUnavailable(), "traffic_state_unavailable", "durable traffic counters could not be updated",
                  std::move(cause));
}

// Counts a negative counter as 0. libvirt gives -1 for a block counter it does not support, and
// casting that to unsigned would make a sum wrap: 100 plus -1 would become 99.
uint64_t Positive(long long value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// Memory in use, or none when the guest reports no usable statistics.
std::optional<uint64_t> ReadMemoryUsed(const LibvirtApi& api, virDomainPtr domain) {
  std::array<virDomainMemoryStatStruct, kMemoryStatsAsked> stats{};
  const int count = api.virDomainMemoryStats(domain, stats.data(), kMemoryStatsAsked, 0);
  // Missing memory figures do not fail the sample; the field just stays empty.
  if (count < 0) return std::nullopt;
  // libvirt may fill fewer entries than asked for, so only the first `count` are looked at.
  return EstimateMemoryUsedKiB(std::span(stats.data(), static_cast<size_t>(count)));
}

// Adds the bytes read and written of every disk device (not CD-ROMs or
// floppies) to `metrics`.
Result<void> ReadDiskCounters(const LibvirtApi& api, virDomainPtr domain, const xml::Element& devices,
                              Metrics& metrics) {
  for (const xml::Element& disk : devices.Children("disk")) {
    std::optional<xml::Element> target = disk.FirstChild("target");
    // A disk element without a device attribute is a plain disk, hence the default. One without a
    // target has no device name to query.
    if (!target || disk.AttributeOr("device", "disk") != "disk") continue;
    const std::string dev = target->AttributeOr("dev");
    virDomainBlockStatsStruct stats{};
    if (api.virDomainBlockStats(domain, dev.c_str(), &stats, sizeof(stats)) < 0) {
      return Fail(TranslatedRead(api, "read domain block metrics", "virDomainBlockStats"));
    }
    metrics.disk_read_bytes += Positive(stats.rd_bytes);
    metrics.disk_write_bytes += Positive(stats.wr_bytes);
  }
  return {};
}

Result<std::vector<InterfaceTrafficSample>> ReadInterfaceSamples(const LibvirtApi& api, virDomainPtr domain,
                                                                 const xml::Element& devices) {
  std::vector<InterfaceTrafficSample> samples;
  for (const xml::Element& interface : devices.Children("interface")) {
    std::optional<xml::Element> target = interface.FirstChild("target");
    const std::string dev = target ? target->AttributeOr("dev") : std::string();
    if (dev.empty()) {
      // Kept as an empty sample rather than dropped, so that the interface still counts when the
      // totals are judged complete or not.
      samples.emplace_back();
      continue;
    }
    virDomainInterfaceStatsStruct stats{};
    if (api.virDomainInterfaceStats(domain, dev.c_str(), &stats, sizeof(stats)) < 0) {
      return Fail(TranslatedRead(api, "read domain network metrics", "virDomainInterfaceStats"));
    }
    // libvirt reports a counter it cannot read as -1.
    samples.push_back({.target_available = true,
                       .rx_set = stats.rx_bytes >= 0,
                       .rx_bytes = stats.rx_bytes,
                       .tx_set = stats.tx_bytes >= 0,
                       .tx_bytes = stats.tx_bytes});
  }
  return samples;
}

// The libvirt counters of a running domain; its interface counters summed.
Result<TrafficCounters> ReadActiveCounters(const LibvirtApi& api, virDomainPtr domain, Metrics& metrics) {
  // Flag 0 asks for the live document, since the host device names that the interface statistics
  // need are assigned when the domain starts.
  std::optional<std::string> xml = TakeLibvirtString(api.virDomainGetXMLDesc(domain, 0));
  if (!xml) return Fail(TranslatedRead(api, "read live domain XML for metrics", "virDomainGetXMLDesc"));
  Result<xml::Document> document = xml::Document::Parse(*xml);
  if (!document) return Fail(Wrap("parse live domain XML for metrics", document.error()));
  metrics.memory_used_kib = ReadMemoryUsed(api, domain);
  std::optional<xml::Element> devices = document->Root().FirstChild("devices");
  // Without devices the aggregate of no samples is returned: zero bytes, both directions invalid.
  if (!devices) return AggregateInterfaceTraffic({});
  if (Result<void> disks = ReadDiskCounters(api, domain, *devices, metrics); !disks) return Fail(disks.error());
  Result<std::vector<InterfaceTrafficSample>> samples = ReadInterfaceSamples(api, domain, *devices);
  if (!samples) return Fail(samples.error());
  return AggregateInterfaceTraffic(*samples);
}

// Keeps the time value beside the metrics, which hold it only as text; GetDailyTraffic passes it
// on to Daily.
struct DatedMetrics {
  Metrics metrics;
  Time collected_at;
};

Result<DatedMetrics> ReadMetrics(const Context& ctx, const MetricsHost& host, std::string_view uuid) {
  // Checked first because the next line already uses the store.
  if (host.traffic == nullptr) return Fail(TrafficUnavailable(std::nullopt));
  // Held until return, so it spans both the libvirt reads and Observe. Otherwise a slow reader
  // could record older counters after a newer sample of the same machine.
  ScopedRelease sample_lock(host.traffic->LockSample(uuid));
  Result<Domain> domain = DomainByUUID(ctx, host.api, host.conn, uuid);
  if (!domain) return Fail(domain.error());

  virDomainInfo info{};
  if (host.api.virDomainGetInfo(domain->get(), &info) < 0) {
    return Fail(TranslatedRead(host.api, "read domain metrics", "virDomainGetInfo"));
  }
  // One clock reading serves the reported time, the observation and the daily query, so a sample
  // near midnight cannot fall on two different days.
  DatedMetrics read{.metrics = {}, .collected_at = host.clock.Now()};
  Metrics& metrics = read.metrics;
  metrics.uuid = std::string(uuid);
  metrics.collected_at = FormatRfc3339(read.collected_at);
  metrics.cpu_time_ns = info.cpuTime;

  const int active = host.api.virDomainIsActive(domain->get());
  if (active < 0) return Fail(TranslatedRead(host.api, "check domain activity for metrics", "virDomainIsActive"));
  // A stopped domain's counters are zero: the sample resets the baseline.
  TrafficCounters counters{.rx_bytes = 0, .tx_bytes = 0, .rx_valid = true, .tx_valid = true};
  // For a stopped domain, memory and disk figures keep their defaults; only the traffic totals are
  // still reported.
  if (active == 1) {
    Result<TrafficCounters> live = ReadActiveCounters(host.api, domain->get(), metrics);
    if (!live) return Fail(live.error());
    counters = *live;
  }
  // Called for stopped domains too, with the valid zeros set above. A failure here fails the whole
  // request, even though the other figures were read.
  Result<TrafficTotals> totals = host.traffic->Observe(uuid, read.collected_at, counters);
  if (!totals) return Fail(TrafficUnavailable(totals.error()));
  metrics.rx_bytes = totals->rx_bytes;
  metrics.tx_bytes = totals->tx_bytes;
  return read;
}

}  // namespace

Result<Metrics> GetMetrics(const Context& ctx, const MetricsHost& host, std::string_view uuid) {
  Result<DatedMetrics> read = ReadMetrics(ctx, host, uuid);
  if (!read) return Fail(read.error());
  return std::move(read->metrics);
}

Result<std::vector<DailyTraffic>> GetDailyTraffic(const Context& ctx, const MetricsHost& host, std::string_view uuid,
                                                  int days) {
  // Refused before any lock or libvirt call; 1 and 30 are both accepted.
  if (days < kMinTrafficDays || days > kMaxTrafficDays) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_days", "days must be between 1 and 30"));
  }
  // Takes a fresh sample first, so the daily figures include traffic up to this moment.
  Result<DatedMetrics> read = ReadMetrics(ctx, host, uuid);
  if (!read) return Fail(read.error());
  // The sample lock is released: Daily rereads the file under its own locks.
  return host.traffic->Daily(uuid, read->collected_at, days);
}

// Memory in use is what the guest can use less what it leaves unused, e.g. 2048000 - 512000 =
// 1536000 KiB. The two entries may come in any order.
std::optional<uint64_t> EstimateMemoryUsedKiB(std::span<const virDomainMemoryStatStruct> stats) {
  std::optional<uint64_t> available;
  std::optional<uint64_t> unused;
  for (const virDomainMemoryStatStruct& stat : stats) {
    if (stat.tag == VIR_DOMAIN_MEMORY_STAT_AVAILABLE) available = stat.val;
    if (stat.tag == VIR_DOMAIN_MEMORY_STAT_UNUSED) unused = stat.val;
  }
  // Both values are needed, and an unused value above the available one gives no result, as the
  // unsigned subtraction would wrap.
  if (!available || !unused || *available < *unused) return std::nullopt;
  return *available - *unused;
}

// Sums each direction and marks it valid only if every interface supplied it. For example, samples
// of rx 100, tx 50 and rx -1, tx 20 give rx 100 invalid and tx 70 valid.
TrafficCounters AggregateInterfaceTraffic(std::span<const InterfaceTrafficSample> samples) {
  // No interfaces means nothing was measured, so both directions start invalid; this differs from
  // the valid zeros of a stopped domain.
  TrafficCounters total{.rx_bytes = 0, .tx_bytes = 0, .rx_valid = !samples.empty(), .tx_valid = !samples.empty()};
  for (const InterfaceTrafficSample& sample : samples) {
    if (!sample.target_available) {
      total.rx_valid = false;
      total.tx_valid = false;
      // The loop goes on after a gap, so the sums still hold what could be read, and the flags
      // tell that they are partial.
      continue;
    }
    if (sample.rx_set && sample.rx_bytes >= 0) {
      total.rx_bytes += static_cast<uint64_t>(sample.rx_bytes);
    } else {
      total.rx_valid = false;
    }
    if (sample.tx_set && sample.tx_bytes >= 0) {
      total.tx_bytes += static_cast<uint64_t>(sample.tx_bytes);
    } else {
      total.tx_valid = false;
    }
  }
  return total;
}

}  // namespace zarn::hypervisor
