// FakeHost (tests only): one in-memory libvirt host behind the agent's
// LibvirtApi table, so unit tests run the real libvirt-calling code against
// state they arrange and inspect.
//
//   testing::FakeHost host;                        // the current host until destroyed
//   host.AddPool("zarn-cloud-managed", "/var/lib/zarn/managed");
//   host.AddDomain(kUuid, "vm-1", domain_xml);
//   host.FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED));
//   Result<void> started = StartVM(host.Api(), host.Connection(), kUuid);
//   EXPECT_TRUE(host.Called("virDomainCreate " + std::string(kUuid)));
//   EXPECT_EQ(host.LiveHandles(), 0);              // every handle was released
//
// Contract:
//   - At most one FakeHost exists at a time: the table's functions are plain
//     C function pointers and reach the host through a process-wide pointer
//     that the constructor sets and the destructor clears.
//   - The state (pools with their volumes, domains, network filters,
//     networks, the connection's versions) is public: a test arranges it
//     before a call and reads it after. The fake functions change it the way
//     libvirt would (a defined domain appears, a deleted volume goes, an
//     upload writes a volume's bytes).
//   - Every call is recorded as "<function> <subject>" (Calls()); the subject
//     is the domain's UUID, the pool's name, "<pool>/<volume>", the filter's
//     or network's name, or the argument of a lookup. Stream and connection
//     calls have no subject: "<function>".
//   - A failing call sets libvirt's last error (virGetLastError answers null
//     when there is none) and returns what libvirt returns on failure. A call
//     that is about to run first clears the last error, as libvirt's public
//     functions do.
//   - FailCall makes chosen calls of a function fail with a given error
//     before they touch any state; BeforeCall / AfterCall run a hook around
//     every call of a function (after hooks run also when the call failed).
//     A hook may change the state but not add faults or hooks. Release
//     functions (virDomainFree, ...) are neither recorded nor failed;
//     virConnectClose is a call like any other.
//   - Every handle a fake function returns (connections from
//     virConnectOpen, domains, snapshots, checkpoints, networks, filters,
//     pools, volumes, streams) is a heap object counted until its release
//     function runs; releasing a handle twice or with the wrong function
//     fails the running test. Connection() is not a counted handle.
//   - A handle names its object (the domain's UUID, the volume's pool and
//     name): when the object is removed, calls on the handle fail with
//     libvirt's "no such object" error, as on a real host.
//   - Connections keep their registrations: a close callback
//     (virConnectRegisterCloseCallback) and domain events of every domain
//     (virConnectDomainEventRegisterAny, recorded with the event id as
//     subject; its callback id is the subject of the deregistration).
//     Ending a registration frees its data, as does the host's end for
//     those still in place. DropConnections runs the close callbacks as a
//     daemon that went away would; domain events are never raised.
//   - virDomainUpdateDeviceFlags changes an interface's link state only:
//     the interface with the document's MAC address, in the persistent
//     definition (VIR_DOMAIN_AFFECT_CONFIG) and/or the live one
//     (VIR_DOMAIN_AFFECT_LIVE, running domains only; the live definition
//     is split from the persistent one on the first change that differs).
//   - Live definitions follow the power state: defining a running domain
//     changes only the persistent definition (the live one is split off
//     first), and the next virDomainCreate starts the new one;
//     virDomainDestroyFlags drops the live definition. A live definition a
//     test set on a stopped domain stands for what the next start makes.
//     A domain that is not active answers its persistent definition for
//     every XML read.
//   - Streams never wait: sends and receives complete at once, so no
//     transfer registers a stream event callback.
//   - Calls may come from several threads; the state may be read or changed
//     by the test only while no call runs.
//   - Table entries the fake does not implement are null: a call through one
//     crashes the test loudly. A test may copy Api() and replace single
//     entries for a case the fake cannot express.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"

namespace zarn::hypervisor::testing {

// An error the fake reports, as libvirt's virError carries it.
struct FakeError {
  explicit FakeError(int code, int domain = VIR_FROM_NONE, std::string message = "fake libvirt failure")
      : code(code), domain(domain), message(std::move(message)) {}
  int code;
  int domain;
  std::string message;
};

struct FakeVolume {
  std::string format = "raw";  // <target><format type=...>
  unsigned long long capacity = 0;
  unsigned long long allocation = 0;
  std::string bytes;     // the content, written by uploads, read by downloads
  std::string path;      // empty: "<pool target>/<name>"
  std::string xml;       // empty: a document generated from the fields above
  std::string definition;  // the document a create call made it from; empty when a test placed it
  int type = VIR_STORAGE_VOL_FILE;
};

struct FakePool {
  std::string target_path;
  std::string type = "dir";
  std::string xml;  // empty: a document generated from type, name and target
  int state = VIR_STORAGE_POOL_RUNNING;
  bool active = true;
  bool persistent = true;
  bool autostart = true;
  unsigned long long capacity = 10ULL << 30;
  unsigned long long allocation = 0;
  unsigned long long available = 1ULL << 30;
  std::map<std::string, FakeVolume> volumes;  // by name
};

struct FakeDomain {
  std::string name;
  std::string xml;       // the persistent definition (VIR_DOMAIN_XML_INACTIVE)
  std::string live_xml;  // empty: the definition; read only while active
  int state = VIR_DOMAIN_SHUTOFF;
  int reason = VIR_DOMAIN_SHUTOFF_UNKNOWN;
  bool persistent = true;
  bool autostart = false;
  std::optional<std::string> managed_save_xml;  // set: a managed-save image exists
  std::map<std::string, std::string> snapshots;    // name -> document
  std::map<std::string, std::string> checkpoints;  // name -> document

  // Jobs (virDomainGetJobStats): the current job and the statistics
  // retained from the last completed one; an operation below 0 is absent
  // from the statistics. A read with VIR_DOMAIN_JOB_STATS_COMPLETED alone
  // discards the retained statistics.
  int job_type = VIR_DOMAIN_JOB_NONE;
  int job_operation = -1;
  int completed_job_type = VIR_DOMAIN_JOB_NONE;
  int completed_job_operation = -1;
  // virDomainBackupBegin starts a backup job (operation 9) that ends at
  // once with this type and is retained, or keeps running when it is
  // VIR_DOMAIN_JOB_NONE; virDomainAbortJob ends a running job as cancelled.
  // The document of the last start is kept; virDomainBackupGetXMLDesc
  // answers it while a backup job runs.
  int backup_ends_with = VIR_DOMAIN_JOB_COMPLETED;
  std::string backup_xml;
  // The guest agent: a command answers "{\"return\":{}}"; freezing and
  // thawing set `frozen`; the response time-out set last is kept.
  bool frozen = false;
  int agent_response_timeout = 0;
  std::string last_agent_command;

  // Statistics: virDomainGetInfo answers the CPU time (and the state),
  // virDomainMemoryStats the balloon statistics, virDomainBlockStats and
  // virDomainInterfaceStats the counters of a disk or interface target;
  // a target without counters here fails as an invalid argument. Stopped
  // domains answer the statistics calls as not running.
  unsigned long long cpu_time_ns = 0;
  std::vector<virDomainMemoryStatStruct> memory_stats;
  std::map<std::string, virDomainBlockStatsStruct> block_stats;
  std::map<std::string, virDomainInterfaceStatsStruct> interface_stats;
  // Block jobs (virDomainGetBlockJobInfo) by disk target; a target not
  // named here has none.
  std::map<std::string, virDomainBlockJobInfo> block_jobs;
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // ---- state ----
  std::map<std::string, FakePool> pools;        // by name
  std::map<std::string, FakeDomain> domains;    // by lower-case UUID
  // The UUIDs in the order virConnectListAllDomains answers (libvirt's order
  // is its own); domains not named here follow by UUID.
  std::vector<std::string> domain_order;
  std::map<std::string, std::string> filters;   // network filter name -> document
  std::map<std::string, bool> networks;         // name -> active
  std::optional<std::string> domain_capabilities;  // absent: the call is unsupported
  std::string domain_capabilities_arguments;       // "emulator|arch|machine|virttype|flags" of the last call
  unsigned long lib_version = 9000000;
  unsigned long hypervisor_version = 7002000;
  int alive = 1;

  // Adds a running dir pool over `target_path` and returns it.
  FakePool& AddPool(const std::string& name, const std::string& target_path);
  // Adds a persistent domain (UUID folded to lower case) and returns it.
  FakeDomain& AddDomain(const std::string& uuid, const std::string& name, const std::string& xml,
                        int state = VIR_DOMAIN_SHUTOFF);
  // The volume `name` of pool `pool`; null when either is missing.
  FakeVolume* FindVolume(const std::string& pool, const std::string& name);
  // The path a volume of `pool` answers with virStorageVolGetPath.
  std::string VolumePath(const std::string& pool, const std::string& name) const;

  // ---- the table ----
  const LibvirtApi& Api() const { return api_; }
  // A connection pointer for code that takes one (not a counted handle).
  virConnectPtr Connection() const;

  // ---- faults and hooks ----
  // Makes calls of `function` fail with `error`: from its `first` call on
  // (1-based, counted from now), `times` of them (0: every one).
  void FailCall(const std::string& function, FakeError error, int first = 1, int times = 0);
  // The same for the calls of `function` on `subject` only, counted apart.
  void FailCallOn(const std::string& function, const std::string& subject, FakeError error, int first = 1,
                  int times = 0);
  // Runs `hook` before / after every call of `function`.
  void BeforeCall(const std::string& function, std::function<void()> hook);
  void AfterCall(const std::string& function, std::function<void()> hook);
  // Runs every registered close callback with `reason`, as when the daemon
  // drops its connections.
  void DropConnections(int reason);
  // Sets libvirt's last error as a failed call would.
  void SetLastError(const FakeError& error);

  // ---- what happened ----
  const std::vector<std::string>& Calls() const { return calls_; }
  bool Called(const std::string& call) const;
  // Calls of `function` (any subject).
  int CallCount(const std::string& function) const;
  // The flags of every call of `function` in order, and of its last call
  // (0 when none), for the calls whose flags tests check: domain listing,
  // state and XML reads, power calls, undefine, managed-save, snapshot and
  // checkpoint reads, volume creation (also by cloning), deletion, resize,
  // upload and XML reads, stream creation, job statistics reads, backup
  // starts, the guest-agent calls and device updates.
  std::vector<unsigned int> FlagsOf(const std::string& function) const;
  unsigned int LastFlags(const std::string& function) const;
  // Handles handed out and not yet released.
  int LiveHandles() const { return static_cast<int>(handles_.size()); }
  // The connections virConnectOpen handed out and not yet closed.
  std::vector<virConnectPtr> OpenConnections() const;
  // Close callbacks and domain event callbacks still registered.
  int Registrations() const;

 private:
  struct Fault {
    std::string function;
    std::string subject;  // empty: any subject
    FakeError error;
    int first = 1;
    int times = 0;
    int seen = 0;
  };
  struct Hook {
    std::string function;
    bool before = true;
    std::function<void()> run;
  };
  struct CloseCallback {
    virConnectCloseFunc callback = nullptr;
    void* opaque = nullptr;
    virFreeCallback free = nullptr;
  };
  struct EventCallback {
    void* opaque = nullptr;
    virFreeCallback free = nullptr;
  };
  friend struct FakeCalls;

  bool BeginCall(const std::string& function, const std::string& subject);
  void EndCall(const std::string& function);

  LibvirtApi api_;
  std::vector<std::string> calls_;
  std::vector<Fault> faults_;
  std::vector<Hook> hooks_;
  std::map<std::string, std::vector<unsigned int>> flags_;
  std::set<std::string> split_live_;  // domains defined anew while running
  std::set<const void*> handles_;
  std::map<virConnectPtr, CloseCallback> close_callbacks_;
  std::map<int, EventCallback> event_callbacks_;  // by callback id
  int next_event_callback_ = 1;
  mutable std::recursive_mutex mu_;  // held by every call
  virError last_error_{};
  std::string last_message_;
};

// A dir pool document as libvirt writes one.
std::string PoolXml(const std::string& name, const std::string& target, const std::string& type = "dir");

}  // namespace zarn::hypervisor::testing
