// The VM routes: /v1/vms and /v1/vms/{uuid}[/...]. Listing, reading the
// metadata and state, creation, deletion (graceful and forced), power
// actions and console tickets; the snapshot, rescue and reconfiguration
// sub-resources are handed to their own routers.
//
// Reads call the backend directly with the request's context. Mutations
// check permission and body, compute their lock keys and hand a
// MutationInput to runMutationExpected; their backend call runs only
// inside the worker process. Every check before the journal depends only on
// the request and the actor, so the worker, which routes the same request
// again, reaches the same mutation, except the force deletion's journal
// checks, which only the agent process can make.
#include "agent/api/vm_routes.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/body.h"
#include "agent/api/identifiers.h"
#include "agent/api/permissions.h"
#include "agent/api/responses.h"
#include "agent/api/server.h"
#include "agent/cloudinit/seed_validation.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/lifecycle/creation_seed.h"
#include "base/text/ascii.h"

namespace zarn::api {
namespace {

// Used for the path segment only. A malformed UUID inside a creation body is refused later,
// through createVM's own checks.
void WriteInvalidVMUUID(ResponseWriter& writer) {
  WritePreDispatchError(writer, 422, "invalid_uuid", "VM UUID must be canonical");
}

// An absent id and two ids that differ share this one code. The message is the resolver's own text
// and tells them apart.
void WriteInvalidOperationID(ResponseWriter& writer, const Error& error) {
  WritePreDispatchError(writer, 422, "invalid_operation_id", error.message());
}

// Both deletion routes answer with this, so neither of them removes a VM while keeping its disks.
void WriteManagedDiskCleanupRequired(ResponseWriter& writer) {
  WritePreDispatchError(writer, 422, "managed_disk_cleanup_required", "remove_managed_disks must be true");
}

// The journaled actions whose "force_required" failure can open the way to a force deletion. Power
// actions are journaled with a "power-" prefix, so a failed "power-shutdown" does not count.
bool IsGracefulStopAction(std::string_view action) { return action == "delete-vm" || action == "service-suspend"; }

}  // namespace

// The match is exact: "Start" and an empty action are both refused. powerVM spells the accepted
// names out in its error text, so a change to the list needs a change there too.
bool ValidPowerAction(std::string_view action) {
  for (std::string_view known : hypervisor::kPowerActions) {
    if (action == known) return true;
  }
  return false;
}

Result<void> ValidateCreationSeed(const hypervisor::CreateVMRequest& request) {
  if (Result<void> valid = cloudinit::ValidateSeedRequest(hypervisor::CreationSeedRequest(request, false)); !valid) {
    return Fail(hypervisor::NewError(hypervisor::ErrInvalidRequest(), "invalid_cloud_init",
                                     "cloud-init request is invalid", valid.error()));
  }
  // Only the verdict leaves this function. The seed request is a temporary, so callers pass on
  // their own creation request and not a built seed.
  return {};
}

// ---- path dispatch ----

void Server::routeVMs(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                      std::string_view body, const auth::Actor& actor) {
  // The leading segments "v1" and "vms" are counted, so the collection has 2, one VM has 3 and
  // "/v1/vms/{uuid}/state" has 4. The caller must pass at least those two, because any count other
  // than 2 goes on to read segments[2].
  const size_t count = segments.size();
  const std::string& method = request.method;
  if (count == 2) {
    if (method == "GET") {
      WriteNamedList(writer, "vms", hypervisor_.ListVMs(request.context));
    } else if (method == "POST") {
      createVM(writer, request, body, actor);
    } else {
      MethodOrNotFound(writer, true, {"GET", "POST"});
    }
    return;
  }
  // Judged before the method and the sub-resource, so PATCH on a malformed UUID answers 422 and
  // not 405. The empty segment of "/v1/vms//state" ends here too.
  if (!ValidVMUUID(segments[2])) {
    WriteInvalidVMUUID(writer);
    return;
  }
  // An upper-case UUID is valid in the path. Folding it once here gives backend lookups, resource
  // ids and lock keys one spelling; otherwise the same VM could be journaled under two names.
  const std::string uuid = AsciiLower(segments[2]);
  if (count == 3) {
    if (method == "GET") {
      WriteResult(writer, hypervisor_.GetVMMetadata(request.context, uuid));
    } else if (method == "DELETE") {
      deleteVM(writer, request, uuid, body, actor);
    } else {
      MethodOrNotFound(writer, true, {"GET", "DELETE"});
    }
    return;
  }

  // The snapshot and rescue routes judge their own paths and methods.
  const std::string& sub_resource = segments[3];
  // Handed over ahead of the four-segment check below, so that longer paths under this name still
  // reach their router.
  if (sub_resource == "snapshots") {
    routeSnapshots(writer, request, segments, uuid, body, actor);
    return;
  }
  if (sub_resource == "rescue") {
    routeRescue(writer, request, segments, uuid, body, actor);
    return;
  }

  // A sub-resource: only its exact segment count and method reach a route;
  // any other shape answers 404, except the wrong method on "firewall" and
  // "resources", which answers 405. Comparisons are exact. The
  // reconfiguration routes (reconfigure_routes.cpp) judge their own paths.
  if (routeReconfiguration(writer, request, segments, uuid, body, actor)) return;
  // Reached only when routeReconfiguration returned false and so left the answer to this function.
  // The count is at least 4 by now, so this turns away longer paths such as "/state/x".
  if (count != 4) {
    WriteNotFound(writer);
  } else if (sub_resource == "state" && method == "GET") {
    WriteResult(writer, hypervisor_.GetVMState(request.context, uuid));
  } else if (sub_resource == "metadata" && method == "GET") {
    WriteResult(writer, hypervisor_.GetVMMetadata(request.context, uuid));
  } else if (sub_resource == "actions" && method == "POST") {
    powerVM(writer, request, uuid, body, actor);
  } else if (sub_resource == "force-delete" && method == "POST") {
    forceDeleteVM(writer, request, uuid, body, actor);
  } else if (sub_resource == "console-ticket" && method == "POST") {
    // The body is not passed on: whatever the client sent is ignored, even when it is not JSON.
    issueConsoleTicket(writer, request, uuid, actor);
  } else {
    WriteNotFound(writer);
  }
}

// ---- creation ----

void Server::createVM(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                      const auth::Actor& actor) {
  // Permission is judged before the body is decoded, so an actor without it gets 403 even for a
  // broken body.
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::CreateVMRequest> input = DecodeRequired<hypervisor::CreateVMRequest>(writer, body);
  // The decoder has already written the error answer when it returns nothing, so the route must
  // only leave.
  if (!input) return;

  // Normalising comes before both validations so that they judge the text the backend will
  // receive: "echo hi\r\n" becomes "echo hi\n". A script with a NUL byte is refused here.
  Result<std::string> script = hypervisor::NormalizeStartupScript(input->startup_script);
  if (!script) {
    WritePreDispatchMappedError(writer, script.error());
    return;
  }
  input->startup_script = std::move(*script);

  // The id may come from the actor, the body or both if they are equal. It has to be settled
  // before the next steps, because a missing UUID is derived from it.
  Result<std::string> operation_id = ResolveOperationID(actor.operation_id, input->operation_id);
  if (!operation_id) {
    WriteInvalidOperationID(writer, operation_id.error());
    return;
  }
  // Written back so that the backend sees the effective id even when only the actor carried it.
  input->operation_id = *operation_id;
  // A derived UUID makes a repeat of the same request name the same VM; a
  // UUID that was sent is kept exactly, letter case included.
  if (input->uuid.empty()) input->uuid = OperationUUID(*operation_id);

  // The acting user becomes the VM's owner.
  Result<std::string> domain_name = hypervisor::LibvirtDomainName(actor.user_id, input->uuid);
  // The name is built from the owner and the UUID: user 7 with 0f8fad5b-d9cb-... gives
  // "7:vm-0f8fad5bd9cb". Owner 0 is refused here, before the validator sees any other fault of the
  // request.
  if (!domain_name) {
    WritePreDispatchMappedError(writer, domain_name.error());
    return;
  }
  input->domain_name = std::move(*domain_name);

  // Needs the completed request, so the script, operation id, UUID and domain name must all be
  // filled in first.
  if (Result<void> valid = hypervisor::ValidateCreateVM(*input); !valid) {
    WritePreDispatchMappedError(writer, valid.error());
    return;
  }
  if (Result<void> seed = ValidateCreationSeed(*input); !seed) {
    WritePreDispatchMappedError(writer, seed.error());
    return;
  }

  // Computed from the completed request because the lock keys depend on the UUID, which may have
  // been empty in the body.
  hypervisor::Admission admission = hypervisor::CreateVMAdmission(*input);
  MutationInput mutation;
  mutation.body_operation_id = *operation_id;
  mutation.resource_id = input->uuid;
  mutation.action = "create-vm";
  mutation.destructive = true;
  // The status of the run that creates the VM. A later repeat answered from the journal gets 200.
  mutation.success_status = 201;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  // The closure holds its own copy of the request, so it does not depend on this function's
  // locals. The backend is held by pointer and must outlive the mutation.
  mutation.run = [backend = &hypervisor_, completed = *input](const Context& ctx) {
    return EncodeRunResult(backend->CreateVM(ctx, completed));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

// ---- deletion ----

void Server::deleteVM(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                      std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  // An empty body is accepted by the decoder and leaves remove_managed_disks false, so it is
  // refused by the next check with 422 and not as invalid JSON.
  std::optional<hypervisor::DeleteVMRequest> input = DecodeOptional<hypervisor::DeleteVMRequest>(writer, body);
  if (!input) return;
  if (!input->remove_managed_disks) {
    WriteManagedDiskCleanupRequired(writer);
    return;
  }

  hypervisor::Admission admission = hypervisor::DeleteVMAdmission(uuid);
  MutationInput mutation;
  // The body's id is passed on as sent, possibly empty; the mutation path combines it with the
  // actor's and refuses the request if neither has one.
  mutation.body_operation_id = input->operation_id;
  mutation.resource_id = uuid;
  mutation.action = "delete-vm";
  mutation.destructive = true;
  mutation.success_status = 200;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  // The flag is known to be true after the check above. The operation id stays the body's, so it
  // is empty when only the actor carried one.
  hypervisor::DeleteVMRequest deletion{.operation_id = input->operation_id, .remove_managed_disks = true};
  mutation.run = [backend = &hypervisor_, uuid, deletion](const Context& ctx) {
    return EncodeRunResult(backend->DeleteVM(ctx, uuid, deletion));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::forceDeleteVM(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                           std::string_view body, const auth::Actor& actor) {
  // Stricter than deleteVM: an administrator who may manage VMs is still refused here.
  if (!RequireSuperAdminPrivilegedOperation(writer, actor)) return;
  std::optional<hypervisor::ForceDeleteVMRequest> input =
      DecodeRequired<hypervisor::ForceDeleteVMRequest>(writer, body);
  if (!input) return;
  if (!input->remove_managed_disks) {
    WriteManagedDiskCleanupRequired(writer);
    return;
  }
  if (!input->ack_data_loss) {
    WritePreDispatchError(writer, 422, "data_loss_ack_required", "ack_data_loss must be true");
    return;
  }
  // Resolved here, unlike in deleteVM, because the comparison with the prior id and the journal
  // lookup both need the effective id.
  Result<std::string> operation_id = ResolveOperationID(actor.operation_id, input->operation_id);
  if (!operation_id) {
    WriteInvalidOperationID(writer, operation_id.error());
    return;
  }
  const std::string& prior_operation_id = input->prior_operation_id;
  if (!ValidOperationIDText(prior_operation_id)) {
    WritePreDispatchError(writer, 422, "invalid_prior_operation_id",
                          "prior_operation_id must contain 8-80 URL-safe characters");
    return;
  }
  // A force deletion is a second operation that supersedes the first. Under the same id there
  // would be only one journal record and nothing to link.
  if (*operation_id == prior_operation_id) {
    WritePreDispatchError(writer, 422, "force_operation_id_reused", "force delete requires a new operation_id");
    return;
  }
  // Only the agent's journal knows the predecessor; the worker's journal
  // holds nothing but the operation it runs, and the agent has already
  // admitted the request by the time the worker sees it.
  if (mutation_executor_ != nullptr && !forceDeletePermitted(writer, uuid, *operation_id, prior_operation_id)) {
    // forceDeletePermitted has already written the refusal.
    return;
  }

  // The same admission as the graceful deletion, so both take the same lock keys.
  hypervisor::Admission admission = hypervisor::DeleteVMAdmission(uuid);
  MutationInput mutation;
  mutation.body_operation_id = *operation_id;
  mutation.resource_id = uuid;
  mutation.action = "force-delete-vm";
  mutation.destructive = true;
  mutation.success_status = 200;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  // This link lets the operation run although its failed predecessor may still fence the VM's
  // keys.
  mutation.supersedes_operation_id = prior_operation_id;
  mutation.run = [backend = &hypervisor_, uuid, decoded = *input](const Context& ctx) {
    return EncodeRunResult(backend->ForceDeleteVM(ctx, uuid, decoded));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

// Returns true when the request may go on to the journal; on false the answer has been written.
bool Server::forceDeletePermitted(ResponseWriter& writer, const std::string& uuid, const std::string& operation_id,
                                  const std::string& prior_operation_id) {
  // Not finding the id is the normal case for a first request. Any other journal error stops here,
  // since the route could not tell a repeat from a new operation.
  Result<operation::Record> earlier = journal_.Get(operation_id);
  if (!earlier && !Is(earlier.error(), operation::OperationNotFound())) {
    WriteMappedError(writer, earlier.error(), std::nullopt);
    return false;
  }
  // A repeat of an accepted force deletion is answered by the journal.
  if (earlier && earlier->action == "force-delete-vm" && earlier->resource_id == uuid &&
      earlier->supersedes_operation_id == prior_operation_id) {
    // This has to come before the predecessor is judged, so that a repeat depends only on its own
    // record. A record under the same id with another action, VM or predecessor falls through to
    // the check below.
    return true;
  }
  Result<operation::Record> prior = journal_.Get(prior_operation_id);
  if (prior && IsGracefulStopAction(prior->action) && prior->resource_id == uuid &&
      prior->state == operation::kStateFailed && prior->error && prior->error->code == "force_required") {
    return true;
  }
  // One answer covers every mismatch: no record, another VM, another action, or a failure with
  // another code.
  WritePreDispatchError(writer, 409, "force_delete_not_authorized",
                        "force delete requires the matching graceful stop to require force");
  return false;
}

// ---- power ----

void Server::powerVM(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid, std::string_view body,
                     const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::PowerRequest> input = DecodeRequired<hypervisor::PowerRequest>(writer, body);
  if (!input) return;
  // Checked before the action becomes part of the journaled name, so only known actions get that
  // far.
  if (!ValidPowerAction(input->action)) {
    WritePreDispatchError(writer, 422, "invalid_power_action",
                          "action must be start, shutdown, reboot, reset, or destroy");
    return;
  }

  MutationInput mutation;
  mutation.body_operation_id = input->operation_id;
  mutation.resource_id = uuid;
  mutation.action = "power-" + input->action;
  mutation.destructive = true;
  mutation.success_status = 200;
  // Only the VM's own key is needed, so power actions on different VMs do not wait for each other.
  mutation.lock_keys = {hypervisor::DomainLockKey(uuid)};
  mutation.heavy_io = false;
  mutation.run = [backend = &hypervisor_, uuid, decoded = *input](const Context& ctx) {
    return EncodeRunResult(backend->Power(ctx, uuid, decoded));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

// ---- console ----

void Server::issueConsoleTicket(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                                const auth::Actor& actor) {
  // Required although the other reads of a VM are open to any authenticated actor.
  if (!RequireManage(writer, actor)) return;
  // Asked directly with the request's context and outside the journal, so no operation id is
  // needed and a repeat is a new request for a ticket.
  Result<hypervisor::ConsoleSession> session = hypervisor_.GetConsole(request.context, uuid);
  if (!session) {
    // Without a dispatch state the error document leaves that member out, as for the other reads.
    WriteMappedError(writer, session.error(), std::nullopt);
    return;
  }
  if (session->protocol != "vnc") {
    WriteErrorDocument(
        writer, ErrorDocument{501, "unsupported_console", "only VNC console targets are supported", "", std::nullopt});
    return;
  }
  Result<console::Ticket> ticket = console_.Issue(session->address);
  if (!ticket) {
    WriteErrorDocument(writer,
                       ErrorDocument{503, "console_unavailable", "console target is unavailable", "", std::nullopt});
    return;
  }
  WriteJsonText(writer, 201, ticket->ToJson());
}

}  // namespace zarn::api
