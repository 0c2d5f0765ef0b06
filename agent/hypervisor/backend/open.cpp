/*
 * Opens connections to the system libvirt daemon and ties each one to a session that can be torn
 * down again. OpenLibvirt does the work that connections share (loading the API, starting the
 * event loop, opening the traffic store) and gives ManagedLibvirt a function that builds one
 * session per generation number. That function, OpenLibvirtSession, connects, registers two
 * callbacks that report to the shared signals, attaches the backend and checks that the connection
 * is alive. A failed step and a later teardown both go through the same LibvirtConnectionCleanup.
 */
#include "agent/hypervisor/backend/open.h"

#include <utility>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "base/log/log.h"

namespace zarn::hypervisor {
namespace {

// What a registered callback reaches. libvirt owns it and frees it with
// FreeCallbackTarget when the registration ends, possibly later than the
// session's teardown, so it holds its own references.
struct CallbackTarget {
  std::shared_ptr<ConnectionSignals> signals;
  // This reference keeps the session alive for as long as a registration stands, even when nobody
  // else holds it, so ending the registrations is part of letting a session go.
  std::shared_ptr<ManagedSession> session;
};

// The callbacks below are called by libvirt, which cannot unwind an
// exception: one is logged and dropped.

void FreeCallbackTarget(void* opaque) noexcept { delete static_cast<CallbackTarget*>(opaque); }

// libvirt closed the connection, whatever the reason.
void OnConnectionClosed(virConnectPtr /*conn*/, int /*reason*/, void* opaque) noexcept {
  auto* target = static_cast<CallbackTarget*>(opaque);
  try {
    target->signals->MarkConnectionLost(*target->session);
  } catch (...) {
    LogCurrentException("libvirt connection close callback");
  }
}

// A domain job ended; the event's domain and statistics are not read.
void OnJobCompleted(virConnectPtr /*conn*/, virDomainPtr /*domain*/, virTypedParameterPtr /*params*/,
                    int /*nparams*/, void* opaque) noexcept {
  auto* target = static_cast<CallbackTarget*>(opaque);
  try {
    target->signals->JobCompleted(*target->session);
  } catch (...) {
    LogCurrentException("libvirt job completed callback");
  }
}

// The failure of one opening step after the connection exists: the
// translated error joined with the teardown's, and no session.
std::unexpected<Error> FailOpenStep(std::string_view step, const Error& failure, LibvirtConnectionCleanup& cleanup) {
  // The caller captures `failure` before this point because the teardown makes libvirt calls of
  // its own, which can replace the last error. The step's error is always in the join, so the
  // dereference below has a value.
  std::optional<Error> torn_down = cleanup.Run();
  return Fail(*Join({TranslateLibvirtError(step, failure), torn_down}));
}

}  // namespace

// Runs its steps once; a repeated call returns no error. The callbacks are removed before the
// close because both calls need the open connection, and one step's failure does not stop the
// next. Each error is captured right after its call, then all are joined.
std::optional<Error> LibvirtConnectionCleanup::Run() {
  if (done_) return std::nullopt;
  done_ = true;
  std::optional<Error> deregister_failure;
  std::optional<Error> unregister_failure;
  std::optional<Error> close_failure;
  if (job_callback_id_ >= 0 && api_.virConnectDomainEventDeregisterAny(conn_, job_callback_id_) < 0) {
    deregister_failure =
        Wrap("deregister completed job events", CaptureLibvirtError(api_, "virConnectDomainEventDeregisterAny"));
  }
  if (close_registered_ && api_.virConnectUnregisterCloseCallback(conn_, &OnConnectionClosed) < 0) {
    unregister_failure =
        Wrap("unregister connection close callback", CaptureLibvirtError(api_, "virConnectUnregisterCloseCallback"));
  }
  // A positive result only means that other references to the connection remain, so just a
  // negative one counts as a failure.
  if (api_.virConnectClose(conn_) < 0) {
    close_failure = Wrap("close libvirt connection", CaptureLibvirtError(api_, "virConnectClose"));
  }
  return Join({deregister_failure, unregister_failure, close_failure});
}

Result<std::shared_ptr<ManagedSession>> OpenLibvirtSession(const LibvirtApi& api, const std::string& uri,
                                                           unsigned long local_version, const LocalConfig& local,
                                                           const std::shared_ptr<TrafficStore>& traffic,
                                                           const std::shared_ptr<ConnectionSignals>& signals,
                                                           uint64_t generation) {
  virConnectPtr conn = api.virConnectOpen(uri.c_str());
  if (conn == nullptr) return Fail(TranslateLibvirtError("connect", CaptureLibvirtError(api, "virConnectOpen")));

  auto session = std::make_shared<ManagedSession>(generation);
  auto cleanup = std::make_shared<LibvirtConnectionCleanup>(api, conn);
  // The session and the failure paths below share one cleanup object, so whichever runs it first
  // does the work and the other finds it done.
  session->set_teardown([cleanup] { return cleanup->Run(); });

  auto* close_target = new CallbackTarget{signals, session};
  if (api.virConnectRegisterCloseCallback(conn, &OnConnectionClosed, close_target, &FreeCallbackTarget) < 0) {
    const Error failure = CaptureLibvirtError(api, "virConnectRegisterCloseCallback");
    delete close_target;  // libvirt took no ownership
    return FailOpenStep("register connection close callback", failure, *cleanup);
  }
  // Set only after the registration succeeded: a failure above closes the connection without
  // unregistering a callback that libvirt never accepted.
  cleanup->set_close_registered();

  auto* job_target = new CallbackTarget{signals, session};
  // The null domain subscribes to job completions of every domain on this connection.
  const int job_callback_id =
      api.virConnectDomainEventRegisterAny(conn, nullptr, VIR_DOMAIN_EVENT_ID_JOB_COMPLETED,
                                           VIR_DOMAIN_EVENT_CALLBACK(&OnJobCompleted), job_target, &FreeCallbackTarget);
  if (job_callback_id < 0) {
    const Error failure = CaptureLibvirtError(api, "virConnectDomainEventRegisterAny");
    delete job_target;  // libvirt took no ownership
    return FailOpenStep("register completed job events", failure, *cleanup);
  }
  cleanup->set_job_callback_id(job_callback_id);

  unsigned long daemon_version = 0;
  if (api.virConnectGetLibVersion(conn, &daemon_version) < 0) {
    return FailOpenStep("get daemon libvirt version", CaptureLibvirtError(api, "virConnectGetLibVersion"), *cleanup);
  }
  session->set_backend(std::make_shared<LibvirtBackend>(api, conn, local, traffic, local_version, daemon_version));

  // The result has three cases: -1 is a failed check with a libvirt error to translate, 0 is a
  // dead connection without one, and 1 is alive.
  const int alive = api.virConnectIsAlive(conn);
  if (alive < 0) {
    return FailOpenStep("verify libvirt connection", CaptureLibvirtError(api, "virConnectIsAlive"), *cleanup);
  }
  // The close callback can fire during the steps above, so the session's own state is checked too.
  if (alive == 1 && !session->dead()) return session;
  std::optional<Error> torn_down = cleanup->Run();
  return Fail(*Join({LibvirtUnavailable(std::nullopt), torn_down}));
}

Result<std::unique_ptr<ManagedLibvirt>> OpenLibvirt(const std::string& uri, const LocalConfig& local) {
  if (uri != kLibvirtSystemUri) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_libvirt_uri", "only qemu:///system is allowed"));
  }
  Result<const LibvirtApi*> loaded = LoadLibvirtApi();
  if (!loaded) return Fail(loaded.error());
  const LibvirtApi& api = **loaded;

  // libvirt needs its event loop implementation registered before a connection opens, or callbacks
  // would not be delivered.
  if (Result<void> started = StartLibvirtEventLoop(api); !started) {
    return Fail(TranslateLibvirtError("start libvirt event loop", started.error()));
  }
  unsigned long local_version = 0;
  if (api.virGetVersion(&local_version, nullptr, nullptr) < 0) {
    return Fail(TranslateLibvirtError("get local libvirt version", CaptureLibvirtError(api, "virGetVersion")));
  }

  Result<std::unique_ptr<TrafficStore>> opened_traffic = TrafficStore::Open(local.traffic_state_path);
  if (!opened_traffic) {
    return Fail(NewError(ErrUnavailable(), "traffic_state_unavailable", "durable traffic state could not be opened",
                         opened_traffic.error()));
  }
  // Opened once and shared, so the backends of successive generations work on the same store.
  std::shared_ptr<TrafficStore> traffic = std::move(*opened_traffic);

  auto manager = std::make_unique<ManagedLibvirt>();
  // `uri` and `local` are captured by copy because the function can outlive this call's
  // parameters. `api` refers to the loaded table itself, not to a local variable.
  manager->Start([&api, uri, local_version, local, traffic, signals = manager->signals()](uint64_t generation) {
    return OpenLibvirtSession(api, uri, local_version, local, traffic, signals, generation);
  });
  return manager;
}

}  // namespace zarn::hypervisor
