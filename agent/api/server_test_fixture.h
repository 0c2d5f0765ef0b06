// Shared test fixture of the request API: a real journal in a temporary
// directory, a real authenticator with an in-memory nonce store, a console
// broker that never dials, a worker executor whose runs wait for the test,
// a fake backend for the routes that need no VMs, helpers that sign and
// serve requests through both doors, a table check of refusals before the
// journal, and the small helpers the route tests share (actors, JSON text).
//
//   class MyTest : public ServerFixture {
//    protected:
//     hypervisor::Hypervisor& Backend() override { return backend_; }
//     MyFakeHypervisor backend_;
//   };
//
// Only for tests; every name lives in zarn::api::test_support.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agent/api/server.h"
#include "agent/hypervisor/domain/network_selector.h"
#include "agent/operation/failure.h"
#include "base/json/binding.h"
#include "gtest/gtest.h"
#include "testing/agent/signed_requests.h"
#include "wire/signing.h"

namespace zarn::api::test_support {

inline constexpr std::string_view kTestSecret = "0123456789abcdef0123456789abcdef-test-secret";

class TempDir {
 public:
  TempDir() {
    std::string pattern = "/tmp/zarn-api-test-XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A worker executor whose runs wait for Release (or the end of their
// context) and then return the outcome set for them.
class FakeExecutor : public worker::Executor {
 public:
  worker::MutationOutcome Execute(const Context& ctx, const worker::Request& request) override {
    // Registered before the lock is taken: the registration's end waits for
    // a running callback, which takes the lock.
    CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard inner(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    requests_.push_back(request);
    std::optional<SteadyTime> deadline = ctx.Deadline();
    run_limits_.push_back(deadline ? *deadline - std::chrono::steady_clock::now()
                                   : std::chrono::steady_clock::duration::max());
    changed_.wait(lock, [&] { return released_ || ctx.Done(); });
    if (!released_) return {"", *ctx.Err()};
    return outcome_;
  }

  void Release(worker::MutationOutcome outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<worker::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The time each run had left when it started.
  std::vector<std::chrono::steady_clock::duration> run_limits() {
    std::lock_guard lock(mu_);
    return run_limits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  worker::MutationOutcome outcome_;
  std::vector<worker::Request> requests_;
  std::vector<std::chrono::steady_clock::duration> run_limits_;
};

// A backend with a switchable Ping, a Ping that can be held, a counted
// storage configuration, an operation inspection that answers what the
// test set (the backend's own "unsupported" until then) and remembers what
// it was asked, a catalog whose lists the test sets and whose imports,
// update and deletes succeed (or fail as the test set) and are remembered,
// root-disk snapshots likewise, the rescue calls and the reconfiguration
// calls, each remembered with its arguments and answering the result the
// test scripted (a default one until then).
class FakeHypervisor : public hypervisor::UnimplementedHypervisor {
 public:
  // What the reconfiguration calls were asked, in order of the calls; the
  // uuid of each call is in `uuids`, the call's name in `calls`.
  struct ReconfigurationCalls {
    std::vector<std::string> calls;  // "UpdateSettings", "GetMetrics", ...
    std::vector<std::string> uuids;  // the uuid of each call that has one
    std::vector<hypervisor::SettingsRequest> settings;
    std::vector<hypervisor::ChangeNetworkRequest> network_changes;
    std::vector<std::string> resolved_selectors;  // ResolveNetworkSelector
    // (enabled, request) of SetNetworkState and SetServiceState.
    std::vector<std::pair<bool, hypervisor::NetworkStateRequest>> network_states;
    std::vector<std::pair<bool, hypervisor::ServiceStateRequest>> service_states;
    std::vector<hypervisor::ResizeResourcesRequest> resizes;
    std::vector<hypervisor::ReinstallRequest> reinstalls;
    std::vector<hypervisor::FirewallPolicy> applied_policies;
    std::vector<int> traffic_days;  // GetDailyTraffic
  };
  // What the reconfiguration calls answer.
  struct ReconfigurationResults {
    Result<hypervisor::VMMetadata> metadata = hypervisor::VMMetadata{};  // settings, network, reinstall
    Result<void> network_state;
    Result<hypervisor::VMState> service_state = hypervisor::VMState{};
    Result<hypervisor::ResizeResourcesResult> resize = hypervisor::ResizeResourcesResult{};
    // ApplyFirewall answers the policy it was given unless this is set.
    std::optional<Result<hypervisor::FirewallPolicy>> applied_firewall;
    Result<hypervisor::FirewallPolicy> firewall = hypervisor::FirewallPolicy{};  // GetFirewall
    Result<hypervisor::Metrics> metrics = hypervisor::Metrics{};
    Result<std::vector<hypervisor::DailyTraffic>> traffic = std::vector<hypervisor::DailyTraffic>{};
    // ResolveNetworkSelector answers the parsed selector unless this is set.
    std::optional<Result<hypervisor::LocalNetworkSource>> resolved_selector;
  };

  Result<hypervisor::VMMetadata> UpdateSettings(const Context&, const std::string& uuid,
                                                const hypervisor::SettingsRequest& request) override {
    std::lock_guard lock(mu_);
    Record("UpdateSettings", uuid).settings.push_back(request);
    return results_.metadata;
  }
  Result<hypervisor::VMMetadata> ChangeNetwork(const Context&, const std::string& uuid,
                                               const hypervisor::ChangeNetworkRequest& request) override {
    std::lock_guard lock(mu_);
    Record("ChangeNetwork", uuid).network_changes.push_back(request);
    return results_.metadata;
  }
  Result<hypervisor::LocalNetworkSource> ResolveNetworkSelector(const Context&, const std::string& selector) override {
    std::lock_guard lock(mu_);
    reconfiguration_calls_.calls.push_back("ResolveNetworkSelector");
    reconfiguration_calls_.resolved_selectors.push_back(selector);
    if (results_.resolved_selector) return *results_.resolved_selector;
    Result<hypervisor::NetworkSelector> parsed = hypervisor::ParseNetworkSelector(selector);
    if (!parsed) return Fail(parsed.error());
    return hypervisor::LocalNetworkSource{.type = parsed->kind, .source = parsed->name};
  }
  Result<void> SetNetworkState(const Context&, const std::string& uuid, bool enabled,
                               const hypervisor::NetworkStateRequest& request) override {
    std::lock_guard lock(mu_);
    Record("SetNetworkState", uuid).network_states.emplace_back(enabled, request);
    return results_.network_state;
  }
  Result<hypervisor::VMState> SetServiceState(const Context&, const std::string& uuid, bool enabled,
                                              const hypervisor::ServiceStateRequest& request) override {
    std::lock_guard lock(mu_);
    Record("SetServiceState", uuid).service_states.emplace_back(enabled, request);
    return results_.service_state;
  }
  Result<hypervisor::ResizeResourcesResult> ResizeResources(
      const Context&, const std::string& uuid, const hypervisor::ResizeResourcesRequest& request) override {
    std::lock_guard lock(mu_);
    Record("ResizeResources", uuid).resizes.push_back(request);
    return results_.resize;
  }
  Result<hypervisor::VMMetadata> Reinstall(const Context&, const std::string& uuid,
                                           const hypervisor::ReinstallRequest& request) override {
    std::lock_guard lock(mu_);
    Record("Reinstall", uuid).reinstalls.push_back(request);
    return results_.metadata;
  }
  Result<hypervisor::FirewallPolicy> ApplyFirewall(const Context&, const std::string& uuid,
                                                   const hypervisor::FirewallPolicy& policy) override {
    std::lock_guard lock(mu_);
    Record("ApplyFirewall", uuid).applied_policies.push_back(policy);
    if (results_.applied_firewall) return *results_.applied_firewall;
    return policy;
  }
  Result<hypervisor::FirewallPolicy> GetFirewall(const Context&, const std::string& uuid) override {
    std::lock_guard lock(mu_);
    Record("GetFirewall", uuid);
    return results_.firewall;
  }
  Result<hypervisor::Metrics> GetMetrics(const Context&, const std::string& uuid) override {
    std::lock_guard lock(mu_);
    Record("GetMetrics", uuid);
    return results_.metrics;
  }
  Result<std::vector<hypervisor::DailyTraffic>> GetDailyTraffic(const Context&, const std::string& uuid,
                                                                int days) override {
    std::lock_guard lock(mu_);
    Record("GetDailyTraffic", uuid).traffic_days.push_back(days);
    return results_.traffic;
  }

  // Every later reconfiguration call answers from `results`.
  void SetReconfigurationResults(ReconfigurationResults results) {
    std::lock_guard lock(mu_);
    results_ = std::move(results);
  }
  ReconfigurationCalls reconfiguration_calls() {
    std::lock_guard lock(mu_);
    return reconfiguration_calls_;
  }

  // What the snapshot calls were asked, in order of the calls.
  struct SnapshotCalls {
    std::vector<std::string> listed_uuids;  // ListSnapshots
    std::vector<std::pair<std::string, hypervisor::SnapshotRequest>> creates;
    // (uuid, snapshot key, request) of DeleteSnapshot and RestoreSnapshot.
    struct Mutation {
      std::string uuid;
      std::string snapshot_key;
      hypervisor::SnapshotMutationRequest request;
    };
    std::vector<Mutation> deletes;
    std::vector<Mutation> restores;
  };

  Result<std::vector<hypervisor::Snapshot>> ListSnapshots(const Context&, const std::string& uuid) override {
    std::lock_guard lock(mu_);
    snapshot_calls_.listed_uuids.push_back(uuid);
    if (snapshot_failure_) return Fail(*snapshot_failure_);
    return snapshots_;
  }
  // The created snapshot is named by its key.
  Result<hypervisor::Snapshot> CreateSnapshot(const Context&, const std::string& uuid,
                                              const hypervisor::SnapshotRequest& request) override {
    std::lock_guard lock(mu_);
    snapshot_calls_.creates.emplace_back(uuid, request);
    if (snapshot_failure_) return Fail(*snapshot_failure_);
    hypervisor::Snapshot created;
    created.id = request.snapshot_key;
    created.snapshot_key = request.snapshot_key;
    created.name = request.name;
    created.state = "ready";
    created.consistency = request.consistency_mode;
    created.created = true;
    return created;
  }
  Result<hypervisor::SnapshotMutationResult> DeleteSnapshot(
      const Context&, const std::string& uuid, const std::string& snapshot_key,
      const hypervisor::SnapshotMutationRequest& request) override {
    std::lock_guard lock(mu_);
    snapshot_calls_.deletes.push_back({uuid, snapshot_key, request});
    if (snapshot_failure_) return Fail(*snapshot_failure_);
    hypervisor::SnapshotMutationResult deleted;
    deleted.snapshot_key = snapshot_key;
    deleted.deleted = true;
    return deleted;
  }
  Result<hypervisor::SnapshotMutationResult> RestoreSnapshot(
      const Context&, const std::string& uuid, const std::string& snapshot_key,
      const hypervisor::SnapshotMutationRequest& request) override {
    std::lock_guard lock(mu_);
    snapshot_calls_.restores.push_back({uuid, snapshot_key, request});
    if (snapshot_failure_) return Fail(*snapshot_failure_);
    hypervisor::SnapshotMutationResult restored;
    restored.snapshot_key = snapshot_key;
    restored.restored = true;
    restored.power_state = "shutoff";
    return restored;
  }

  void SetSnapshots(std::vector<hypervisor::Snapshot> snapshots) {
    std::lock_guard lock(mu_);
    snapshots_ = std::move(snapshots);
  }
  // Every later snapshot call fails with `failure`.
  void SetSnapshotFailure(std::optional<Error> failure) {
    std::lock_guard lock(mu_);
    snapshot_failure_ = std::move(failure);
  }
  SnapshotCalls snapshot_calls() {
    std::lock_guard lock(mu_);
    return snapshot_calls_;
  }

  // What the rescue calls were asked, in order of the calls; each with the
  // VM's uuid.
  struct RescueCalls {
    std::vector<std::string> reads;  // GetRescue
    std::vector<std::pair<std::string, hypervisor::RescueRequest>> enters;
    std::vector<std::pair<std::string, hypervisor::ForceRescueStartRequest>> force_starts;
    std::vector<std::pair<std::string, hypervisor::ExitRescueRequest>> exits;
  };

  Result<hypervisor::RescueState> GetRescue(const Context&, const std::string& uuid) override {
    std::lock_guard lock(mu_);
    rescue_calls_.reads.push_back(uuid);
    return rescue_state_;
  }
  Result<hypervisor::RescueState> EnterRescue(const Context&, const std::string& uuid,
                                              const hypervisor::RescueRequest& request) override {
    std::lock_guard lock(mu_);
    rescue_calls_.enters.emplace_back(uuid, request);
    return rescue_state_;
  }
  Result<hypervisor::RescueState> ForceStartRescue(const Context&, const std::string& uuid,
                                                   const hypervisor::ForceRescueStartRequest& request) override {
    std::lock_guard lock(mu_);
    rescue_calls_.force_starts.emplace_back(uuid, request);
    return rescue_state_;
  }
  Result<hypervisor::RescueState> ExitRescue(const Context&, const std::string& uuid,
                                             const hypervisor::ExitRescueRequest& request) override {
    std::lock_guard lock(mu_);
    rescue_calls_.exits.emplace_back(uuid, request);
    return rescue_state_;
  }

  // What every later rescue call answers (an inactive state until set).
  void SetRescueState(Result<hypervisor::RescueState> state) {
    std::lock_guard lock(mu_);
    rescue_state_ = std::move(state);
  }
  RescueCalls rescue_calls() {
    std::lock_guard lock(mu_);
    return rescue_calls_;
  }

  // What the catalog calls were asked, in order of the calls.
  struct CatalogCalls {
    std::vector<int64_t> listed_owners;  // ListUserISOs
    std::vector<hypervisor::ImportTemplateRequest> template_imports;
    std::vector<hypervisor::ImportRescueTemplateRequest> rescue_imports;
    std::vector<hypervisor::ImportUserISORequest> user_iso_imports;
    std::vector<std::pair<std::string, hypervisor::UpdateTemplateRequest>> template_updates;
    // "template <id>", "rescue-template <id>", "user-iso <owner> <id>"
    std::vector<std::string> deletes;
  };

  Result<std::vector<hypervisor::ImageTemplate>> ListTemplates(const Context&) override {
    std::lock_guard lock(mu_);
    if (catalog_failure_) return Fail(*catalog_failure_);
    return templates_;
  }
  Result<std::vector<hypervisor::RescueTemplate>> ListRescueTemplates(const Context&) override {
    std::lock_guard lock(mu_);
    if (catalog_failure_) return Fail(*catalog_failure_);
    return rescue_templates_;
  }
  Result<std::vector<hypervisor::UserISO>> ListUserISOs(const Context&, int64_t owner_id) override {
    std::lock_guard lock(mu_);
    catalog_calls_.listed_owners.push_back(owner_id);
    if (catalog_failure_) return Fail(*catalog_failure_);
    std::vector<hypervisor::UserISO> owned;
    for (const hypervisor::UserISO& iso : user_isos_) {
      if (iso.owner_id == owner_id) owned.push_back(iso);
    }
    return owned;
  }
  Result<hypervisor::ImageTemplate> ImportTemplate(const Context&,
                                                   const hypervisor::ImportTemplateRequest& request) override {
    std::lock_guard lock(mu_);
    catalog_calls_.template_imports.push_back(request);
    if (catalog_failure_) return Fail(*catalog_failure_);
    hypervisor::ImageTemplate imported;
    imported.id = request.id;
    imported.name = request.name;
    imported.revision = request.revision;
    imported.generation_token = request.generation_token;
    return imported;
  }
  Result<hypervisor::RescueTemplate> ImportRescueTemplate(
      const Context&, const hypervisor::ImportRescueTemplateRequest& request) override {
    std::lock_guard lock(mu_);
    catalog_calls_.rescue_imports.push_back(request);
    if (catalog_failure_) return Fail(*catalog_failure_);
    hypervisor::RescueTemplate imported;
    imported.id = request.id;
    imported.name = request.name;
    return imported;
  }
  Result<hypervisor::UserISO> ImportUserISO(const Context&, const hypervisor::ImportUserISORequest& request) override {
    std::lock_guard lock(mu_);
    catalog_calls_.user_iso_imports.push_back(request);
    if (catalog_failure_) return Fail(*catalog_failure_);
    hypervisor::UserISO imported;
    imported.id = request.id;
    imported.owner_id = request.owner_id;
    imported.name = request.name;
    return imported;
  }
  Result<hypervisor::ImageTemplate> UpdateTemplate(const Context&, const std::string& template_id,
                                                   const hypervisor::UpdateTemplateRequest& request) override {
    std::lock_guard lock(mu_);
    catalog_calls_.template_updates.emplace_back(template_id, request);
    if (catalog_failure_) return Fail(*catalog_failure_);
    hypervisor::ImageTemplate updated;
    updated.id = template_id;
    updated.name = request.name;
    updated.revision = request.revision;
    return updated;
  }
  Result<void> DeleteTemplate(const Context&, const std::string& template_id) override {
    return CatalogDelete("template " + template_id);
  }
  Result<void> DeleteRescueTemplate(const Context&, const std::string& rescue_id) override {
    return CatalogDelete("rescue-template " + rescue_id);
  }
  Result<void> DeleteUserISO(const Context&, const std::string& iso_id, int64_t owner_id) override {
    return CatalogDelete("user-iso " + std::to_string(owner_id) + " " + iso_id);
  }

  void SetCatalog(std::vector<hypervisor::ImageTemplate> templates,
                  std::vector<hypervisor::RescueTemplate> rescue_templates,
                  std::vector<hypervisor::UserISO> user_isos) {
    std::lock_guard lock(mu_);
    templates_ = std::move(templates);
    rescue_templates_ = std::move(rescue_templates);
    user_isos_ = std::move(user_isos);
  }
  // Every later catalog call fails with `failure`.
  void SetCatalogFailure(std::optional<Error> failure) {
    std::lock_guard lock(mu_);
    catalog_failure_ = std::move(failure);
  }
  CatalogCalls catalog_calls() {
    std::lock_guard lock(mu_);
    return catalog_calls_;
  }

  Result<void> Ping(const Context&) override {
    std::unique_lock lock(mu_);
    ping_entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_ping_; });
    if (ping_failure_) return Fail(*ping_failure_);
    return {};
  }

  Result<hypervisor::StorageConfigurationResult> ConfigureStorage(
      const Context&, const hypervisor::StorageConfigurationRequest& request) override {
    std::lock_guard lock(mu_);
    ++configure_calls_;
    last_configuration_ = request;
    if (configure_failure_) return Fail(*configure_failure_);
    return hypervisor::StorageConfigurationResult{.configured = true};
  }

  Result<hypervisor::OperationInspection> InspectOperation(const Context& ctx,
                                                           const operation::Record& record) override {
    std::lock_guard lock(mu_);
    inspected_records_.push_back(record);
    inspection_deadlines_.push_back(ctx.Deadline());
    if (!inspection_) return UnimplementedHypervisor::InspectOperation(ctx, record);
    return *inspection_;
  }

  void SetInspection(std::optional<Result<hypervisor::OperationInspection>> inspection) {
    std::lock_guard lock(mu_);
    inspection_ = std::move(inspection);
  }
  // The records InspectOperation was called with, in order.
  std::vector<operation::Record> inspected_records() {
    std::lock_guard lock(mu_);
    return inspected_records_;
  }
  // The deadline of each inspection's context.
  std::vector<std::optional<SteadyTime>> inspection_deadlines() {
    std::lock_guard lock(mu_);
    return inspection_deadlines_;
  }

  void SetPingFailure(std::optional<Error> failure) {
    std::lock_guard lock(mu_);
    ping_failure_ = std::move(failure);
  }
  void SetConfigureFailure(std::optional<Error> failure) {
    std::lock_guard lock(mu_);
    configure_failure_ = std::move(failure);
  }
  void HoldPing(bool hold) {
    std::lock_guard lock(mu_);
    hold_ping_ = hold;
    changed_.notify_all();
  }
  void WaitPingEntered() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return ping_entered_; });
  }
  int configure_calls() {
    std::lock_guard lock(mu_);
    return configure_calls_;
  }
  hypervisor::StorageConfigurationRequest last_configuration() {
    std::lock_guard lock(mu_);
    return last_configuration_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Error> ping_failure_;
  std::optional<Error> configure_failure_;
  bool hold_ping_ = false;
  bool ping_entered_ = false;
  int configure_calls_ = 0;
  hypervisor::StorageConfigurationRequest last_configuration_;
  std::optional<Result<hypervisor::OperationInspection>> inspection_;
  std::vector<operation::Record> inspected_records_;
  std::vector<std::optional<SteadyTime>> inspection_deadlines_;
  std::vector<hypervisor::ImageTemplate> templates_;
  std::vector<hypervisor::RescueTemplate> rescue_templates_;
  std::vector<hypervisor::UserISO> user_isos_;
  std::optional<Error> catalog_failure_;
  CatalogCalls catalog_calls_;
  std::vector<hypervisor::Snapshot> snapshots_;
  std::optional<Error> snapshot_failure_;
  SnapshotCalls snapshot_calls_;
  Result<hypervisor::RescueState> rescue_state_ = hypervisor::RescueState{};
  RescueCalls rescue_calls_;
  ReconfigurationResults results_;
  ReconfigurationCalls reconfiguration_calls_;

  // Notes a reconfiguration call on `uuid`; mu_ is held.
  ReconfigurationCalls& Record(std::string_view call, const std::string& uuid) {
    reconfiguration_calls_.calls.emplace_back(call);
    reconfiguration_calls_.uuids.push_back(uuid);
    return reconfiguration_calls_;
  }

  Result<void> CatalogDelete(std::string call) {
    std::lock_guard lock(mu_);
    catalog_calls_.deletes.push_back(std::move(call));
    if (catalog_failure_) return Fail(*catalog_failure_);
    return {};
  }
};

inline auth::Actor SuperAdmin(std::string operation_id = "") {
  return auth::Actor{.user_id = 7,
                     .is_admin = true,
                     .is_super_admin = true,
                     .can_manage = true,
                     .operation_id = std::move(operation_id)};
}

// A user who can manage, user 5.
inline auth::Actor Manager(std::string operation_id = "") {
  return auth::Actor{.user_id = 5, .can_manage = true, .operation_id = std::move(operation_id)};
}

// A user who cannot manage, user 5.
inline auth::Actor Viewer(std::string operation_id = "") {
  return auth::Actor{.user_id = 5, .operation_id = std::move(operation_id)};
}

// The record's JSON text.
template <class T>
std::string Json(const T& record) {
  Result<std::string> text = json::Encode(record);
  EXPECT_TRUE(text) << text.error().message();
  return *text;
}

// The journal stores a record's lock keys sorted.
inline std::vector<std::string> Sorted(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

inline bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The exact answer body of a refusal before dispatch.
inline std::string NotDispatchedError(std::string_view code, std::string_view message) {
  return std::string(R"({"error":{"code":")") + std::string(code) + R"(","message":")" + std::string(message) +
         R"(","retryable":false,"dispatch_state":"not_dispatched"}})" + "\n";
}

class ServerFixture : public ::testing::Test {
 protected:
  // The backend the server is built with; must outlive the server.
  virtual hypervisor::Hypervisor& Backend() = 0;

  void SetUp() override {
    using namespace std::chrono_literals;
    Result<std::unique_ptr<operation::Journal>> journal =
        operation::Journal::OpenWithHeavyIOConcurrency(dir_.path() + "/journal.db", 2);
    ASSERT_TRUE(journal) << journal.error().message();
    journal_ = std::move(*journal);
    Result<std::unique_ptr<auth::Authenticator>> authenticator =
        auth::Authenticator::NewWithNonceStore(kTestSecret, 300s, 600s, nonces_);
    ASSERT_TRUE(authenticator) << authenticator.error().message();
    authenticator_ = std::move(*authenticator);
    MakeServer(1024, 600s);
  }

  void TearDown() override {
    executor_.Release({"", NewError("test ended")});
    server_.reset();
    if (journal_) (void)journal_->Wait(Background());
  }

  void MakeServer(int64_t max_body_bytes, std::chrono::nanoseconds timeout) {
    server_.reset();
    Result<std::unique_ptr<Server>> server =
        NewServer(authenticator_.get(), journal_.get(), &Backend(), &broker_, max_body_bytes, timeout);
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // A request signed now with a fresh nonce.
  HttpRequest Signed(std::string_view method, std::string_view target, std::string_view body,
                     const auth::Actor& actor) {
    HttpRequest request;
    request.method = std::string(method);
    Result<wire::RequestUrl> url = wire::ParseRequestUri(target);
    EXPECT_TRUE(url);
    request.url = *url;
    request.headers = zarn::testing::SignedHeaders(method, wire::RequestTarget(request.url), body, kTestSecret,
                                                   auth::EncodeActorHeader(actor));
    request.body = std::make_shared<StringBody>(std::string(body));
    return request;
  }

  // Serves a fresh copy of `request` (its body stream rebuilt).
  CapturingResponseWriter Serve(const HttpRequest& request, std::string_view body) {
    HttpRequest copy = request;
    copy.body = std::make_shared<StringBody>(std::string(body));
    CapturingResponseWriter writer;
    server_->ServeHTTP(writer, copy);
    return writer;
  }

  CapturingResponseWriter ServeSigned(std::string_view method, std::string_view target, std::string_view body,
                                      const auth::Actor& actor) {
    return Serve(Signed(method, target, body, actor), body);
  }

  // The worker's door: the request as the agent process passed it on.
  CapturingResponseWriter ServeTrusted(std::string_view method, std::string_view target, std::string_view body,
                                       const auth::Actor& actor) {
    HttpRequest request;
    request.method = std::string(method);
    request.url = *wire::ParseRequestUri(target);
    CapturingResponseWriter writer;
    server_->ServeTrustedWorkerRequest(writer, request, body, actor);
    return writer;
  }

  // A refusal before the journal: `status`, the error `code` and, when
  // `message` is set, exactly the not-dispatched document.
  struct Refusal {
    std::string_view name;
    std::string_view method;
    std::string target;
    std::string body;
    auth::Actor actor;
    int status;
    std::string_view code;
    std::string_view message = "";
  };

  // Serves each case signed and checks its answer; when the actor names an
  // operation, the journal holds no record of it.
  void ExpectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      CapturingResponseWriter answer = ServeSigned(c.method, c.target, c.body, c.actor);
      EXPECT_EQ(answer.status(), c.status) << c.name << ": " << answer.body();
      const std::string& text = answer.body();
      if (c.message.empty()) {
        EXPECT_NE(text.find("{\"error\":{\"code\":\"" + std::string(c.code) + "\""), std::string::npos)
            << c.name << ": " << text;
        EXPECT_NE(text.find("\"dispatch_state\":\"not_dispatched\""), std::string::npos) << c.name;
      } else {
        EXPECT_EQ(text, NotDispatchedError(c.code, c.message)) << c.name;
      }
      if (!c.actor.operation_id.empty()) {
        EXPECT_FALSE(journal_->Get(c.actor.operation_id)) << c.name;
      }
    }
  }

  // Waits until the journal's record of `operation_id` is final.
  operation::Record WaitFinal(std::string_view operation_id) {
    for (int i = 0; i < 500; ++i) {
      Result<operation::Record> record = journal_->Get(operation_id);
      if (record && operation::TerminalState(record->state)) return *record;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "operation did not finish";
    return {};
  }

  TempDir dir_;
  auth::InMemoryNonceStore nonces_;
  std::unique_ptr<operation::Journal> journal_;
  std::unique_ptr<auth::Authenticator> authenticator_;
  console::Broker broker_{SystemClock(),
                          [](const Context&, std::string_view) -> Result<std::unique_ptr<console::LocalConnection>> {
                            return Fail(NewError("no dialing in tests"));
                          }};
  FakeExecutor executor_;
  std::unique_ptr<Server> server_;
};

}  // namespace zarn::api::test_support
