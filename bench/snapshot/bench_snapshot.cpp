// bench_snapshot [rounds, at least 3, default 7]
//
// The time to snapshot the root disk of a running blank guest whose disk
// holds 1 GiB of written data, against the steps an operator would run by
// hand for the same copy in the same run:
//
//   ours     CreateSnapshot in crash mode: checks, a fully allocated qcow2
//            volume reserved in the managed pool, a push backup of "vda"
//            into it, waited for through job-completed events (as the
//            backend's connection delivers them), the volume checked and
//            the snapshot entry written to the domain's definition
//   virsh    virsh vol-create-as of the same fully allocated qcow2 volume
//            in the managed pool, virsh backup-begin --reuse-external of
//            the same push backup document into it, then virsh domjobinfo
//            polled every 10 ms until no job runs and domjobinfo
//            --completed reports it completed
//
// The guest is made by the built agent through the gateway (BlankGuestHost),
// stopped, given 1 GiB of pattern data at the start of its 2 GiB root disk
// with qemu-io, and started again. Both sides copy the same disk of the same
// running guest into the same pool; neither syncs the copy to disk beyond
// what QEMU's backup job does for both. One warm-up round of each, then
// rounds that alternate which side goes first; the copies are deleted after
// each measurement, untimed. The medians and their ratio (virsh / ours:
// above 1 means ours is faster) are printed. The guest, the pools, the
// network and the agent go at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/snapshot/create.h"
#include "agent/hypervisor/snapshot/delete.h"
#include "agent/hypervisor/snapshot/documents.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/time/time.h"
#include "testing/e2e/vm_host.h"

namespace zarn::hypervisor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kWrittenBytes = 1ULL << 30;
constexpr uint64_t kDiskGiB = 2;
constexpr auto kJobPollInterval = std::chrono::milliseconds(10);

int Fail(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message().c_str());
  return 1;
}

double Seconds(Clock::duration took) { return std::chrono::duration<double>(took).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Wakes the snapshot's wait, as the backend's connection does.
void OnJobCompleted(virConnectPtr, virDomainPtr, virTypedParameterPtr, int, void*) { DomainJobEvents().Notify(); }

std::string RoundKey(int round) { return fmt::format("{:032x}", 0xbe0000 + round); }

// Stops the guest, writes 1 GiB of a byte pattern at the start of its root
// disk with qemu-io (in 256 MiB requests) and starts it again. The disk's
// file.
Result<std::string> FillRootDisk(const std::string& uuid) {
  Result<std::string> path = testing::Virsh("vol-path --pool " + std::string(kManagedPool) + " " + RootVolumeName(uuid));
  if (!path) return Fail(path.error());
  std::string file = *path;
  while (!file.empty() && (file.back() == '\n' || file.back() == ' ')) file.pop_back();
  if (Result<std::string> stopped = testing::Virsh("destroy " + uuid); !stopped) return Fail(stopped.error());
  std::string writes;
  constexpr uint64_t kPiece = 256ULL << 20;
  for (uint64_t offset = 0; offset < kWrittenBytes; offset += kPiece) {
    writes += " -c " + testing::ShellQuote(fmt::format("write -P 0xa5 {} {}", offset, kPiece));
  }
  Result<std::string> written = testing::RunShell("qemu-io -f qcow2" + writes + " " + testing::ShellQuote(file));
  if (!written) return Fail(written.error());
  if (Result<std::string> started = testing::Virsh("start " + uuid); !started) return Fail(started.error());
  return file;
}

struct Bench {
  const LibvirtApi* api;
  virConnectPtr conn;
  std::string uuid;
  std::string pool_path;  // the managed pool's target directory
  std::string backup_file;  // the push backup document of the virsh side
  uint64_t capacity;

  // Ours; the snapshot (volume and entry) is deleted afterwards, untimed.
  Result<double> Ours(int round) {
    const SnapshotHost host{.api = *api,
                            .conn = conn,
                            .events = DomainJobEvents(),
                            .clock = SystemClock(),
                            .guest_agent_timeout_seconds = 10,
                            .response_timeout_supported = true};
    const SnapshotRequest request{.operation_id = "",
                                  .snapshot_id = "",
                                  .snapshot_key = RoundKey(round),
                                  .name = "bench " + std::to_string(round),
                                  .description = "",
                                  .quiesce = false,
                                  .consistency_mode = "crash"};
    const uint64_t events_before = DomainJobEvents().Snapshot();
    const Clock::time_point started = Clock::now();
    Result<Snapshot> made = CreateSnapshot(Background(), host, uuid, request);
    const Clock::duration took = Clock::now() - started;
    if (!made) return zarn::Fail(made.error());
    // Without the event the wait falls back to its 500 ms polling, which is not what the backend does.
    if (DomainJobEvents().Snapshot() == events_before) return zarn::Fail(NewError("no job-completed event arrived"));
    if (made->size_bytes != capacity) return zarn::Fail(NewError("snapshot of an unexpected size"));
    Result<SnapshotMutationResult> deleted = DeleteSnapshot(Background(), *api, conn, uuid, RoundKey(round), {});
    if (!deleted) return zarn::Fail(deleted.error());
    return Seconds(took);
  }

  // The operator's steps; the volume is deleted afterwards, untimed.
  Result<double> ByVirsh(int round) {
    const std::string volume = "bench-copy-" + std::to_string(round) + ".qcow2";
    const std::string pool_arg = "--pool " + std::string(kManagedPool);
    const std::string size = std::to_string(capacity);
    if (Result<std::string> document = PushBackupXML(pool_path + "/" + volume); !document) {
      return zarn::Fail(document.error());
    } else {
      std::ofstream(backup_file, std::ios::trunc) << *document;
    }
    const Clock::time_point started = Clock::now();
    Result<std::string> created = testing::Virsh("vol-create-as " + std::string(kManagedPool) + " " + volume + " " +
                                                 size + " --allocation " + size + " --format qcow2");
    if (!created) return zarn::Fail(created.error());
    Result<std::string> begun =
        testing::Virsh("backup-begin " + uuid + " " + testing::ShellQuote(backup_file) + " --reuse-external");
    if (!begun) return zarn::Fail(begun.error());
    for (;;) {
      Result<std::string> info = testing::Virsh("domjobinfo " + uuid);
      if (!info) return zarn::Fail(info.error());
      if (info->find("None") != std::string::npos) break;
      std::this_thread::sleep_for(kJobPollInterval);
    }
    Result<std::string> completed = testing::Virsh("domjobinfo --completed " + uuid);
    const Clock::duration took = Clock::now() - started;
    if (!completed) return zarn::Fail(completed.error());
    if (completed->find("Completed") == std::string::npos) {
      return zarn::Fail(NewError("virsh backup did not complete: " + *completed));
    }
    if (Result<std::string> removed = testing::Virsh("vol-delete " + pool_arg + " " + volume); !removed) {
      return zarn::Fail(removed.error());
    }
    return Seconds(took);
  }
};

int Measure(Bench& bench, int rounds) {
  std::printf("snapshot of a running guest's %llu GiB root disk holding %llu MiB of written data\n",
              static_cast<unsigned long long>(kDiskGiB), static_cast<unsigned long long>(kWrittenBytes >> 20));
  std::printf("  ours:  CreateSnapshot (crash): reserve, push backup, wait on job events, record\n");
  std::printf("  virsh: vol-create-as (fully allocated qcow2) + backup-begin --reuse-external + domjobinfo polled "
              "every %lld ms\n",
              static_cast<long long>(kJobPollInterval.count()));
  Result<double> warm_ours = bench.Ours(0);
  if (!warm_ours) return Fail("warm-up ours", warm_ours.error());
  Result<double> warm_virsh = bench.ByVirsh(0);
  if (!warm_virsh) return Fail("warm-up virsh", warm_virsh.error());
  std::printf("warm-up  ours %7.3f s   virsh %7.3f s\n", *warm_ours, *warm_virsh);

  std::vector<double> ours_times;
  std::vector<double> virsh_times;
  for (int round = 1; round <= rounds; ++round) {
    const bool ours_first = round % 2 == 1;
    for (int side = 0; side < 2; ++side) {
      const bool ours_now = (side == 0) == ours_first;
      Result<double> took = ours_now ? bench.Ours(round) : bench.ByVirsh(round);
      if (!took) return Fail(ours_now ? "ours" : "virsh", took.error());
      (ours_now ? ours_times : virsh_times).push_back(*took);
    }
    std::printf("round %d (%s first)  ours %7.3f s   virsh %7.3f s\n", round, ours_first ? "ours" : "virsh",
                ours_times.back(), virsh_times.back());
  }
  const double ours = Median(ours_times);
  const double virsh = Median(virsh_times);
  std::printf("median   ours %7.3f s   virsh %7.3f s   ratio virsh/ours %.2f\n", ours, virsh,
              ours > 0 ? virsh / ours : 0);
  return 0;
}

int Run(int rounds) {
  if (std::string why = testing::BlankGuestHostUnavailable(); !why.empty()) {
    std::fprintf(stderr, "cannot run blank guests here: %s\n", why.c_str());
    return 1;
  }
  Result<const LibvirtApi*> api = LoadLibvirtApi();
  if (!api) return Fail("load libvirt", api.error());
  if (Result<void> loop = StartLibvirtEventLoop(**api); !loop) return Fail("start event loop", loop.error());
  const std::string suffix = HexLower(RandomBytes(5).value());
  Result<std::unique_ptr<testing::BlankGuestHost>> host =
      testing::BlankGuestHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                      .gateway_binary = ZARN_GATEWAY_BINARY,
                                      .agent_id = "49",
                                      .agent_secret = "snapshot-bench-agent-secret-7c2e91f0a4b6d3",
                                      .panel_secret = "snapshot-bench-panel-secret-e05b3d8a1f6c72",
                                      .directory_prefix = "zarn-bench-snapshot"},
                                     suffix);
  if (!host) return Fail("start agent system", host.error());
  Result<std::string> uuid = (*host)->CreateRunningGuest(
      testing::BlankGuestCreation((*host)->blank_template(), (*host)->network().selector(), "bench-" + suffix,
                                  kDiskGiB, "45.67.89.121/24"),
      {.user_id = 7, .can_manage = true, .operation_id = "snapshot-bench-create-" + suffix});
  if (!uuid) return Fail("create guest", uuid.error());
  Result<std::string> root_file = FillRootDisk(*uuid);
  if (!root_file) return Fail("write the root disk", root_file.error());

  Result<Connection> conn = OpenLibvirtConnection(**api, "qemu:///system");
  if (!conn) return Fail("connect", conn.error());
  const int callback = (*api)->virConnectDomainEventRegisterAny(
      conn->get(), nullptr, VIR_DOMAIN_EVENT_ID_JOB_COMPLETED, VIR_DOMAIN_EVENT_CALLBACK(&OnJobCompleted), nullptr,
      nullptr);
  if (callback < 0) return Fail("register job events", NewError("virConnectDomainEventRegisterAny failed"));
  struct Unregister {
    const LibvirtApi* api;
    virConnectPtr conn;
    int id;
    ~Unregister() { api->virConnectDomainEventDeregisterAny(conn, id); }
  } unregister{*api, conn->get(), callback};

  char backup_template[] = "/var/tmp/zarn-bench-snapshot-backup-XXXXXX";
  const int backup_fd = mkstemp(backup_template);
  if (backup_fd < 0) return Fail("backup document", NewError("mkstemp failed"));
  close(backup_fd);
  struct RemoveFile {
    std::string path;
    ~RemoveFile() { std::filesystem::remove(path); }
  } remove_backup{backup_template};

  Bench bench{.api = *api,
              .conn = conn->get(),
              .uuid = *uuid,
              .pool_path = std::filesystem::path(*root_file).parent_path().string(),
              .backup_file = backup_template,
              .capacity = kDiskGiB << 30};
  return Measure(bench, rounds);
}

}  // namespace
}  // namespace zarn::hypervisor

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (rounds < 3) {
    std::fprintf(stderr, "usage: bench_snapshot [rounds, at least 3]\n");
    return 2;
  }
  return zarn::hypervisor::Run(rounds);
}
