// A separate process for traffic_store_test: several of these share one
// traffic state file, get killed while writing, or write without the rights
// or room to do so.
//
//   helper alternate <path> <uuid> <count> <start-second>
//       Initialize, then <count> observations whose receive counter
//       alternates 1000, 0, 1000, ... and transmit counter 7, 0, 7, ...
//       (each "0" is a counter reset), one second apart. Any lost update
//       shows as a short total.
//   helper grow <path> <uuid> <start-counter>
//       Observes ever-growing counters until killed.
//   helper observe-as-nobody <path> <uuid>
//       Drops to uid/gid 65534, observes once, prints the error.
//   helper observe-with-file-size-limit <path> <uuid>
//       Limits written files to 64 bytes, observes once, prints the error.
//
// Exit status: 0 when the observations succeeded, 3 when the single
// observation failed (its error on standard output), 2 on misuse.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/hypervisor/storage/traffic_store.h"

namespace {

using zarn::FromUnixSeconds;
using zarn::Result;
using zarn::hypervisor::TrafficCounters;
using zarn::hypervisor::TrafficStore;

std::unique_ptr<TrafficStore> MustOpen(const std::string& path) {
  Result<std::unique_ptr<TrafficStore>> store = TrafficStore::Open(path);
  if (!store) {
    std::printf("open: %s\n", store.error().message().c_str());
    std::exit(1);
  }
  return std::move(*store);
}

int Alternate(const std::string& path, const std::string& uuid, long count, long start_second) {
  std::unique_ptr<TrafficStore> store = MustOpen(path);
  if (!store->Initialize(uuid, FromUnixSeconds(start_second))) return 1;
  for (long i = 1; i <= count; ++i) {
    const bool high = i % 2 == 1;
    const TrafficCounters counters{high ? 1000u : 0u, high ? 7u : 0u, true, true};
    if (!store->Observe(uuid, FromUnixSeconds(start_second + i), counters)) return 1;
  }
  return 0;
}

int Grow(const std::string& path, const std::string& uuid, unsigned long long start_counter) {
  std::unique_ptr<TrafficStore> store = MustOpen(path);
  const int64_t start_second = 1'800'000'000;
  for (uint64_t i = 1;; ++i) {
    const uint64_t counter = start_counter + i * 1000;
    if (!store->Observe(uuid, FromUnixSeconds(start_second) + std::chrono::nanoseconds(i),
                        TrafficCounters{counter, counter, true, true})) {
      return 1;
    }
  }
}

int ObserveOnce(const std::string& path, const std::string& uuid) {
  std::unique_ptr<TrafficStore> store = MustOpen(path);
  auto observed = store->Observe(uuid, FromUnixSeconds(1'800'000'000), TrafficCounters{5, 5, true, true});
  if (observed) return 0;
  std::printf("%s\n", observed.error().message().c_str());
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[1];
  const std::string path = argv[2];
  const std::string uuid = argv[3];
  if (mode == "alternate" && argc == 6) return Alternate(path, uuid, std::atol(argv[4]), std::atol(argv[5]));
  if (mode == "grow" && argc == 5) return Grow(path, uuid, std::strtoull(argv[4], nullptr, 10));
  if (mode == "observe-as-nobody") {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
    return ObserveOnce(path, uuid);
  }
  if (mode == "observe-with-file-size-limit") {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return ObserveOnce(path, uuid);
  }
  return 2;
}
