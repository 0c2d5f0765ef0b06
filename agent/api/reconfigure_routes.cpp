// The reconfiguration routes of an existing VM under /v1/vms/{uuid}/:
//
//   PATCH|POST .../settings                 hostname, root password, SSH key    manage; 200
//   POST       .../network                  public network change               manage; 202
//   POST       .../network/{suspend|resume} interface links down or up          manage; 200
//   POST       .../service/{suspend|resume} autostart and power                 manage; 200
//   POST       .../resources                resize                              manage; 200
//   POST       .../reinstall                new root disk from a template       manage; 202
//   GET|PUT    .../firewall                 read or apply the user firewall     PUT: manage; 200
//   GET        .../metrics                  live figures
//   GET        .../traffic/daily?days=N     daily traffic, 1 <= N <= 30
//
// "firewall" and "resources" answer a wrong method with 405 (before any
// permission check); every other wrong shape is left to the VM router,
// which answers 404.
//
// Every mutation hands the journal the end state it aims at (an
// ExpectedState whose transition id the dispatch sets to the operation id);
// an interrupted operation is later judged against it. The checks before
// the journal depend only on the request and the actor, except the public
// network change: the agent process only parses its network selector, the
// worker also asks the host whether the bridge or network is active, so a
// selector that went away between the two is the operation's failure.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/api/body.h"
#include "agent/api/identifiers.h"
#include "agent/api/permissions.h"
#include "agent/api/reconfigure_routes.h"
#include "agent/api/responses.h"
#include "agent/api/server.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/network_selector.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/resource_resize.h"

namespace zarn::api {
namespace {

void WriteRestartConfirmationRequired(ResponseWriter& writer) {
  WritePreDispatchError(writer, 422, "restart_confirmation_required", "confirm_restart must be true");
}

operation::ExpectedState NewExpectedState(std::string_view kind) {
  operation::ExpectedState state;
  state.kind = std::string(kind);
  return state;
}

operation::ExpectedState SettingsExpectedState(const hypervisor::SettingsRequest& request) {
  operation::ExpectedState state = NewExpectedState("update-settings");
  state.hostname_changed = request.hostname.has_value();
  if (request.hostname) state.hostname = *request.hostname;
  // The password and the key themselves are never stored.
  state.root_password_changed = request.root_password.has_value();
  state.ssh_key_changed = request.ssh_public_key.has_value();
  return state;
}

operation::ExpectedState NetworkChangeExpectedState(const hypervisor::ChangeNetworkRequest& request,
                                                    const hypervisor::NetworkSelector& source) {
  operation::ExpectedState state = NewExpectedState("change-network");
  state.network_selector = request.network;
  state.network_source_type = source.kind;
  state.network_source_name = source.name;
  state.public_pool_key = request.public_pool_key;
  state.public_pool_cidr = request.public_pool_cidr;
  state.public_ip_cidr = request.public_ip_cidr;
  state.gateway = request.gateway;
  state.dns_servers = request.dns_servers.value_or(std::vector<std::string>{});
  return state;
}

operation::ExpectedState FirewallExpectedState(const hypervisor::FirewallPolicy& normalized) {
  operation::ExpectedState state = NewExpectedState("firewall");
  state.firewall_revision = normalized.revision;
  state.firewall_digest = normalized.policy_digest;
  return state;
}

// A mutation of `uuid` under the lock keys and heavy-I/O need of `admission`.
MutationInput ReconfigurationMutation(std::string_view uuid, std::string action, hypervisor::Admission admission) {
  MutationInput mutation;
  mutation.resource_id = std::string(uuid);
  mutation.action = std::move(action);
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  return mutation;
}

}  // namespace

const json::Table<NetworkStateResult>& NetworkStateResult::JsonTable() {
  static const json::Table<NetworkStateResult> table{
      json::Field("network_enabled", &NetworkStateResult::network_enabled),
  };
  return table;
}

std::optional<int> TrafficDays(const HttpRequest& request) {
  std::optional<std::string> text = FirstQueryValue(request, "days");
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  int days = 0;
  auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
  if (digits.empty() || status != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (days < kMinTrafficDays || days > kMaxTrafficDays) return std::nullopt;
  return days;
}

// ---- path dispatch ----

bool Server::routeReconfiguration(ResponseWriter& writer, const HttpRequest& request,
                                  const std::vector<std::string>& segments, const std::string& uuid,
                                  std::string_view body, const auth::Actor& actor) {
  const size_t count = segments.size();
  const std::string& method = request.method;
  const std::string& sub_resource = segments[3];
  if (count == 4) {
    if (sub_resource == "firewall") {
      if (method == "GET") {
        WriteResult(writer, hypervisor_.GetFirewall(request.context, uuid));
      } else if (method == "PUT") {
        applyFirewall(writer, request, uuid, body, actor);
      } else {
        MethodOrNotFound(writer, true, {"GET", "PUT"});
      }
      return true;
    }
    if (sub_resource == "resources") {
      if (method == "POST") {
        resizeResources(writer, request, uuid, body, actor);
      } else {
        MethodOrNotFound(writer, true, {"POST"});
      }
      return true;
    }
    if (sub_resource == "settings" && (method == "PATCH" || method == "POST")) {
      updateSettings(writer, request, uuid, body, actor);
    } else if (sub_resource == "network" && method == "POST") {
      changeNetwork(writer, request, uuid, body, actor);
    } else if (sub_resource == "reinstall" && method == "POST") {
      reinstallVM(writer, request, uuid, body, actor);
    } else if (sub_resource == "metrics" && method == "GET") {
      WriteResult(writer, hypervisor_.GetMetrics(request.context, uuid));
    } else {
      return false;
    }
    return true;
  }
  if (count != 5) return false;
  const std::string& step = segments[4];
  if ((sub_resource == "network" || sub_resource == "service") && (step == "suspend" || step == "resume") &&
      method == "POST") {
    setNetworkOrServiceState(writer, request, uuid, sub_resource == "network", step == "resume", body, actor);
    return true;
  }
  if (sub_resource == "traffic" && step == "daily" && method == "GET") {
    getDailyTraffic(writer, request, uuid);
    return true;
  }
  return false;
}

// ---- reads ----

void Server::getDailyTraffic(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid) {
  std::optional<int> days = TrafficDays(request);
  if (!days) {
    WritePreDispatchError(writer, 422, "invalid_days", "days must be between 1 and 30");
    return;
  }
  WriteNamedList(writer, "traffic", hypervisor_.GetDailyTraffic(request.context, uuid, *days));
}

// ---- mutations ----

void Server::updateSettings(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                            std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::SettingsRequest> input = DecodeRequired<hypervisor::SettingsRequest>(writer, body);
  if (!input) return;
  // A member sent as null counts as not given; an empty text is given and
  // judged by the backend.
  if (!input->hostname && !input->root_password && !input->ssh_public_key) {
    WritePreDispatchError(writer, 422, "empty_settings", "at least one setting is required");
    return;
  }
  if (!input->confirm_restart) {
    WriteRestartConfirmationRequired(writer);
    return;
  }
  // The backend judges the hostname; one the journal cannot record gets the
  // backend's own refusal here instead of failing the reservation.
  if (input->hostname && (input->hostname->size() > operation::kMaxExpectedHostnameBytes ||
                          input->hostname->find('\0') != std::string::npos)) {
    WritePreDispatchError(writer, 422, "invalid_hostname", "hostname must be a lower-case DNS name");
    return;
  }

  MutationInput mutation =
      ReconfigurationMutation(uuid, "update-settings", hypervisor::SeedMutationAdmission(uuid));
  mutation.body_operation_id = input->operation_id;
  mutation.expected_state = SettingsExpectedState(*input);
  mutation.destructive = false;
  mutation.success_status = 200;
  mutation.run = [backend = &hypervisor_, uuid, decoded = *input](const Context& ctx) {
    return EncodeRunResult(backend->UpdateSettings(ctx, uuid, decoded));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::changeNetwork(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                           std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::ChangeNetworkRequest> input =
      DecodeRequired<hypervisor::ChangeNetworkRequest>(writer, body);
  if (!input) return;
  if (!input->confirm_restart) {
    WriteRestartConfirmationRequired(writer);
    return;
  }
  if (Result<void> valid =
          hypervisor::ValidatePublicNetworkIntent(input->network, input->public_pool_key, input->public_pool_cidr,
                                                  input->public_ip_cidr, input->gateway, input->dns_servers);
      !valid) {
    WritePreDispatchMappedError(writer, valid.error());
    return;
  }
  std::optional<hypervisor::NetworkSelector> source = networkSource(writer, request, input->network);
  if (!source) return;

  MutationInput mutation = ReconfigurationMutation(
      uuid, "change-network", hypervisor::ChangeNetworkAdmission(uuid, input->public_ip_cidr));
  mutation.body_operation_id = input->operation_id;
  mutation.expected_state = NetworkChangeExpectedState(*input, *source);
  mutation.destructive = true;
  mutation.success_status = 202;
  // The backend resolves the selector again when it runs.
  mutation.run = [backend = &hypervisor_, uuid, decoded = *input](const Context& ctx) {
    return EncodeRunResult(backend->ChangeNetwork(ctx, uuid, decoded));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

std::optional<hypervisor::NetworkSelector> Server::networkSource(ResponseWriter& writer, const HttpRequest& request,
                                                                 const std::string& selector) {
  // The agent process only parses the selector; the worker, which has no
  // executor, asks the host whether it is active.
  if (mutation_executor_ != nullptr) {
    Result<hypervisor::NetworkSelector> parsed = hypervisor::ParseNetworkSelector(selector);
    if (!parsed) {
      WritePreDispatchMappedError(writer, parsed.error());
      return std::nullopt;
    }
    return std::move(*parsed);
  }
  Result<hypervisor::LocalNetworkSource> resolved = hypervisor_.ResolveNetworkSelector(request.context, selector);
  if (!resolved) {
    WritePreDispatchMappedError(writer, resolved.error());
    return std::nullopt;
  }
  return hypervisor::NetworkSelector{.kind = std::move(resolved->type), .name = std::move(resolved->source)};
}

void Server::setNetworkOrServiceState(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                                      bool network, bool enabled, std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  const std::string action = std::string(network ? "network-" : "service-") + (enabled ? "resume" : "suspend");
  MutationInput mutation = ReconfigurationMutation(uuid, action, hypervisor::DomainMutationAdmission(uuid));
  mutation.success_status = 200;
  // The bodies are optional: without one the operation id comes from the
  // actor alone.
  if (network) {
    std::optional<hypervisor::NetworkStateRequest> input =
        DecodeOptional<hypervisor::NetworkStateRequest>(writer, body);
    if (!input) return;
    mutation.body_operation_id = input->operation_id;
    mutation.expected_state = NewExpectedState("network-state");
    mutation.expected_state->enabled = enabled;
    mutation.destructive = false;
    mutation.run = [backend = &hypervisor_, uuid, enabled,
                    decoded = *input](const Context& ctx) -> Result<std::string> {
      if (Result<void> set = backend->SetNetworkState(ctx, uuid, enabled, decoded); !set) return Fail(set.error());
      return EncodeRunResult(Result<NetworkStateResult>(NetworkStateResult{.network_enabled = enabled}));
    };
  } else {
    std::optional<hypervisor::ServiceStateRequest> input =
        DecodeOptional<hypervisor::ServiceStateRequest>(writer, body);
    if (!input) return;
    // Starting a shut-off machine is a resumption's option; a suspension
    // ignores it (the journal refuses a suspension that records it).
    if (!enabled) input->start_if_suspended = false;
    mutation.body_operation_id = input->operation_id;
    mutation.expected_state = NewExpectedState("service-state");
    mutation.expected_state->enabled = enabled;
    mutation.expected_state->start_if_suspended = input->start_if_suspended;
    mutation.destructive = true;
    mutation.run = [backend = &hypervisor_, uuid, enabled, decoded = *input](const Context& ctx) {
      return EncodeRunResult(backend->SetServiceState(ctx, uuid, enabled, decoded));
    };
  }
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::resizeResources(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                             std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::ResizeResourcesRequest> input =
      DecodeRequired<hypervisor::ResizeResourcesRequest>(writer, body);
  if (!input) return;
  if (Result<void> valid = hypervisor::ValidateResizeResources(*input); !valid) {
    WritePreDispatchMappedError(writer, valid.error());
    return;
  }

  // Only a growing disk copies data and takes a heavy-I/O slot.
  MutationInput mutation =
      ReconfigurationMutation(uuid, "resize-vm", hypervisor::ResizeResourcesAdmission(uuid, *input));
  mutation.body_operation_id = input->operation_id;
  mutation.expected_state = hypervisor::ResizeExpectedState(*input);
  mutation.destructive = true;
  mutation.success_status = 200;
  mutation.run = [backend = &hypervisor_, uuid, decoded = *input](const Context& ctx) {
    return EncodeRunResult(backend->ResizeResources(ctx, uuid, decoded));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::reinstallVM(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                         std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::ReinstallRequest> input = DecodeRequired<hypervisor::ReinstallRequest>(writer, body);
  if (!input) return;
  if (Result<void> valid = hypervisor::ValidateTemplateSnapshot(input->template_id, input->template_revision,
                                                                input->template_generation_token);
      !valid) {
    WritePreDispatchMappedError(writer, valid.error());
    return;
  }
  // The new root disk and its lock key are named after the operation, and
  // the backend refuses a reinstallation without its id.
  Result<std::string> operation_id = ResolveOperationID(actor.operation_id, input->operation_id);
  if (!operation_id) {
    WritePreDispatchError(writer, 422, "invalid_operation_id", operation_id.error().message());
    return;
  }
  input->operation_id = *operation_id;

  MutationInput mutation =
      ReconfigurationMutation(uuid, "reinstall-vm", hypervisor::ReinstallVMAdmission(uuid, *input));
  mutation.body_operation_id = *operation_id;
  mutation.destructive = true;
  mutation.success_status = 202;
  mutation.run = [backend = &hypervisor_, uuid, completed = *input](const Context& ctx) {
    return EncodeRunResult(backend->Reinstall(ctx, uuid, completed));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::applyFirewall(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                           std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::FirewallPolicy> input = DecodeRequired<hypervisor::FirewallPolicy>(writer, body);
  if (!input) return;
  // Checks the policy and its digest when one was sent; the normalised
  // policy carries the computed digest and no operation id.
  Result<hypervisor::FirewallPolicy> normalized = hypervisor::NormalizeFirewallPolicy(*input);
  if (!normalized) {
    WritePreDispatchMappedError(writer, normalized.error());
    return;
  }

  MutationInput mutation =
      ReconfigurationMutation(uuid, "apply-firewall", hypervisor::FirewallMutationAdmission(uuid));
  mutation.body_operation_id = input->operation_id;
  mutation.expected_state = FirewallExpectedState(*normalized);
  mutation.destructive = false;
  mutation.success_status = 200;
  mutation.run = [backend = &hypervisor_, uuid, policy = *normalized](const Context& ctx) {
    return EncodeRunResult(backend->ApplyFirewall(ctx, uuid, policy));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

}  // namespace zarn::api
