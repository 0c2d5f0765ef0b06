// The rescue routes under /v1/vms/{uuid}/rescue:
//
//   GET  .../rescue               rescue state       the RescueState
//   POST .../rescue/enter         boot a rescue ISO  manage; 202; "enter-rescue"
//   POST .../rescue/force-start   start it by force  manage; 202; "force-start-rescue"
//   POST .../rescue/exit          normal boot again  manage; 202; "exit-rescue:suspended" |
//                                                                  "exit-rescue:connected"
//
// Every other method or shape is an unknown endpoint (404); this router never
// answers 405, and an unknown path is 404 even for an actor who may not
// manage. A mutation checks the permission before it decodes its (required)
// body. Each mutation is destructive, hands the journal no expected state and
// leaves the operation id to the dispatch: the backend gets the body as
// decoded, whose operation id is empty when only the actor carried one.
// Entering locks the rescue image it boots besides the domain; force start
// and exit lock the domain alone. Every check depends only on the request
// and the actor, so the worker, which routes the same request again, reaches
// the same mutation.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/body.h"
#include "agent/api/identifiers.h"
#include "agent/api/permissions.h"
#include "agent/api/responses.h"
#include "agent/api/server.h"
#include "agent/hypervisor/admission.h"

namespace zarn::api {
namespace {

// The parts every rescue mutation shares.
MutationInput RescueMutation(const std::string& uuid, std::string body_operation_id, std::string action,
                             hypervisor::Admission admission) {
  MutationInput mutation;
  mutation.body_operation_id = std::move(body_operation_id);
  mutation.resource_id = uuid;
  mutation.action = std::move(action);
  mutation.destructive = true;
  mutation.success_status = 202;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  return mutation;
}

// True when the body acknowledged the loss of unsaved guest data; otherwise
// writes the refusal.
bool RequireDataLossAck(ResponseWriter& writer, bool ack_data_loss) {
  if (ack_data_loss) return true;
  WritePreDispatchError(writer, 422, "data_loss_ack_required", "ack_data_loss must be true");
  return false;
}

}  // namespace

// ---- path dispatch ----

void Server::routeRescue(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                         const std::string& uuid, std::string_view body, const auth::Actor& actor) {
  const size_t count = segments.size();
  const std::string& method = request.method;
  if (count == 4 && method == "GET") {
    WriteResult(writer, hypervisor_.GetRescue(request.context, uuid));
    return;
  }
  if (count == 5 && method == "POST") {
    const std::string& verb = segments[4];
    if (verb == "enter") {
      enterRescue(writer, request, uuid, body, actor);
      return;
    }
    if (verb == "force-start") {
      forceStartRescue(writer, request, uuid, body, actor);
      return;
    }
    if (verb == "exit") {
      exitRescue(writer, request, uuid, body, actor);
      return;
    }
  }
  WriteNotFound(writer);
}

// ---- mutations ----

void Server::enterRescue(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                         std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::RescueRequest> input = DecodeRequired<hypervisor::RescueRequest>(writer, body);
  if (!input) return;
  if (!ValidCatalogID(input->template_id)) {
    WritePreDispatchError(writer, 422, "invalid_template_id", "rescue template id is invalid");
    return;
  }
  MutationInput mutation = RescueMutation(uuid, input->operation_id, "enter-rescue",
                                          hypervisor::EnterRescueAdmission(uuid, input->template_id));
  mutation.run = [backend = &hypervisor_, uuid, decoded = *input](const Context& ctx) {
    return EncodeRunResult(backend->EnterRescue(ctx, uuid, decoded));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::forceStartRescue(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                              std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::ForceRescueStartRequest> input =
      DecodeRequired<hypervisor::ForceRescueStartRequest>(writer, body);
  if (!input) return;
  if (!RequireDataLossAck(writer, input->ack_data_loss)) return;
  MutationInput mutation = RescueMutation(uuid, input->operation_id, "force-start-rescue",
                                          hypervisor::DomainMutationAdmission(uuid));
  hypervisor::ForceRescueStartRequest start{.operation_id = input->operation_id, .ack_data_loss = true};
  mutation.run = [backend = &hypervisor_, uuid, start](const Context& ctx) {
    return EncodeRunResult(backend->ForceStartRescue(ctx, uuid, start));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::exitRescue(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                        std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::ExitRescueRequest> input = DecodeRequired<hypervisor::ExitRescueRequest>(writer, body);
  if (!input) return;
  if (!RequireDataLossAck(writer, input->ack_data_loss)) return;
  // A JSON null counts as absent: the caller must say which network state
  // the VM leaves rescue with.
  if (!input->network_suspended.has_value()) {
    WritePreDispatchError(writer, 422, "network_state_required", "network_suspended must be provided");
    return;
  }
  const bool suspended = *input->network_suspended;
  MutationInput mutation =
      RescueMutation(uuid, input->operation_id, suspended ? "exit-rescue:suspended" : "exit-rescue:connected",
                     hypervisor::DomainMutationAdmission(uuid));
  hypervisor::ExitRescueRequest exit{
      .operation_id = input->operation_id, .network_suspended = suspended, .ack_data_loss = true};
  mutation.run = [backend = &hypervisor_, uuid, exit](const Context& ctx) {
    return EncodeRunResult(backend->ExitRescue(ctx, uuid, exit));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

}  // namespace zarn::api
