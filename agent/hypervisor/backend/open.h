// Opening the libvirt backend: OpenLibvirt, and the session of one
// connection that the managed connection opens at each attempt.
//
//   Result<std::unique_ptr<ManagedLibvirt>> backend = OpenLibvirt("qemu:///system", local);
//   if (!backend) return Fail(Wrap("connect to libvirt", backend.error()));
//
// OpenLibvirt refuses any URI but "qemu:///system" before touching libvirt,
// loads the run-time table, starts the process-wide event loop, reads the
// local library's version, opens the traffic store at
// `local.traffic_state_path` and starts the managed connection. A daemon that
// cannot be reached is no failure: the first attempt's error becomes the
// cause of the "libvirt_unavailable" answers until the reconnect task
// publishes a session.
//
// OpenLibvirtSession opens one connection and registers its callbacks:
// the close callback marks the session lost (ConnectionSignals) and the
// job-completed events of every domain wake DomainJobEvents(), both only
// while the session's generation is the current one. Its teardown
// (LibvirtConnectionCleanup) deregisters the events, unregisters the close
// callback and closes the connection, each step running even when an
// earlier one failed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/connection.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The only libvirt URI the agent accepts.
inline constexpr std::string_view kLibvirtSystemUri = "qemu:///system";

// Opens the backend (see above). Failures: "invalid_libvirt_uri" (kind
// ErrInvalidRequest, "only qemu:///system is allowed"); a load failure of
// the table (LibvirtLibraryUnavailable); the translations of "start libvirt
// event loop" and "get local libvirt version"; "traffic_state_unavailable"
// (kind ErrUnavailable, "durable traffic state could not be opened", the
// store's error as cause).
Result<std::unique_ptr<ManagedLibvirt>> OpenLibvirt(const std::string& uri, const LocalConfig& local);

// The ordered teardown of one connection; runs its steps at most once.
class LibvirtConnectionCleanup {
 public:
  LibvirtConnectionCleanup(const LibvirtApi& api, virConnectPtr conn) : api_(api), conn_(conn) {}

  // Set by OpenLibvirtSession as each registration succeeds.
  void set_close_registered() { close_registered_ = true; }
  void set_job_callback_id(int id) { job_callback_id_ = id; }

  // 1. deregister the job-completed events (when registered),
  // 2. unregister the close callback (when registered),
  // 3. close the connection.
  // Returns the joined failures: "deregister completed job events: ...",
  // "unregister connection close callback: ...", "close libvirt connection: ...".
  std::optional<Error> Run();

 private:
  const LibvirtApi& api_;
  virConnectPtr conn_;
  bool close_registered_ = false;
  int job_callback_id_ = -1;
  bool done_ = false;
};

// Opens the session of generation `generation`: connect (step "connect"),
// register the close callback ("register connection close callback") and
// the job-completed events ("register completed job events"), read the
// daemon's version ("get daemon libvirt version"), build the backend (over
// the process's traffic store, which may be null in tests) and
// check that the connection is alive ("verify libvirt connection"). A
// failed step is translated with its phrase and the connection torn down;
// the result joins both errors. A connection that is not alive, or was
// reported closed meanwhile, fails "libvirt_unavailable" the same way.
Result<std::shared_ptr<ManagedSession>> OpenLibvirtSession(const LibvirtApi& api, const std::string& uri,
                                                           unsigned long local_version, const LocalConfig& local,
                                                           const std::shared_ptr<TrafficStore>& traffic,
                                                           const std::shared_ptr<ConnectionSignals>& signals,
                                                           uint64_t generation);

}  // namespace zarn::hypervisor
