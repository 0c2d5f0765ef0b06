// The root-disk snapshot routes under /v1/vms/{uuid}/snapshots:
//
//   GET    .../snapshots                   list            {"snapshots":[...]}
//   POST   .../snapshots                   create          manage; 201
//   GET    .../snapshots/{id}              read one        the Snapshot itself
//   DELETE .../snapshots/{id}              delete          manage; 200
//   POST   .../snapshots/{id}/restore      restore         manage; 202
//
// A path id outside ^[A-Za-z0-9_.-]{1,128}$ is refused 422
// "invalid_snapshot_id" before the rest of the path is looked at; a
// deletion or restore refuses the same way, once its operation id is
// resolved, an id that does not fit an action name ("Snap.1"). The
// collection and a single snapshot answer a wrong method with 405; every
// other shape is an unknown endpoint (404).
//
// Reads call the backend with the request's context. Mutations resolve their
// operation id here (the restore volume is named after it), take their lock
// keys from the admission functions and hand the backend call to
// runMutationExpected; every check depends only on the request and the
// actor, so the worker, which routes the same request again, reaches the
// same mutation.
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
#include "agent/operation/operation_spec.h"

namespace zarn::api {
namespace {

// The operation id of a snapshot mutation, or std::nullopt after writing the
// refusal.
std::optional<std::string> ResolveSnapshotOperationID(ResponseWriter& writer, const auth::Actor& actor,
                                                      std::string_view body_operation_id) {
  Result<std::string> operation_id = ResolveOperationID(actor.operation_id, body_operation_id);
  if (!operation_id) {
    WritePreDispatchError(writer, 422, "invalid_operation_id", operation_id.error().message());
    return std::nullopt;
  }
  return std::move(*operation_id);
}

// True when `action`, built from a path id, fits the journal's action
// grammar; otherwise writes the refusal of the id. The path pattern admits
// capitals, dots and underscores ("Snap.1"), which no action carries, so
// such an id can name no snapshot mutation: it is refused as an invalid id
// instead of reaching the journal as an invalid operation.
bool RequireActionSnapshotID(ResponseWriter& writer, const std::string& action) {
  if (operation::ValidAction(action)) return true;
  WritePreDispatchError(writer, 422, "invalid_snapshot_id", "snapshot ID is invalid");
  return false;
}

}  // namespace

// ---- path dispatch ----

void Server::routeSnapshots(ResponseWriter& writer, const HttpRequest& request,
                            const std::vector<std::string>& segments, const std::string& uuid, std::string_view body,
                            const auth::Actor& actor) {
  const size_t count = segments.size();
  const std::string& method = request.method;
  if (count == 4) {
    if (method == "GET") {
      WriteNamedList(writer, "snapshots", hypervisor_.ListSnapshots(request.context, uuid));
    } else if (method == "POST") {
      createSnapshot(writer, request, uuid, body, actor);
    } else {
      MethodOrNotFound(writer, true, {"GET", "POST"});
    }
    return;
  }
  const std::string& snapshot_id = segments[4];
  if (!ValidPathIdentifier(snapshot_id)) {
    WritePreDispatchError(writer, 422, "invalid_snapshot_id", "snapshot ID is invalid");
    return;
  }
  if (count == 5) {
    if (method == "GET") {
      getSnapshot(writer, request, uuid, snapshot_id);
    } else if (method == "DELETE") {
      deleteSnapshot(writer, request, uuid, snapshot_id, body, actor);
    } else {
      MethodOrNotFound(writer, true, {"GET", "DELETE"});
    }
    return;
  }
  if (count == 6 && segments[5] == "restore" && method == "POST") {
    restoreSnapshot(writer, request, uuid, snapshot_id, body, actor);
    return;
  }
  WriteNotFound(writer);
}

// ---- reads ----

void Server::getSnapshot(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                         const std::string& snapshot_id) {
  Result<std::vector<hypervisor::Snapshot>> snapshots = hypervisor_.ListSnapshots(request.context, uuid);
  if (!snapshots) {
    WriteMappedError(writer, snapshots.error(), std::nullopt);
    return;
  }
  for (const hypervisor::Snapshot& snapshot : *snapshots) {
    if (snapshot.id == snapshot_id) {
      WriteResult(writer, Result<hypervisor::Snapshot>(snapshot));
      return;
    }
  }
  WriteErrorDocument(writer, ErrorDocument{404, "snapshot_not_found", "snapshot was not found", "", std::nullopt});
}

// ---- mutations ----

void Server::createSnapshot(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                            std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::SnapshotRequest> input = DecodeRequired<hypervisor::SnapshotRequest>(writer, body);
  if (!input) return;
  if (input->snapshot_key.empty()) input->snapshot_key = input->snapshot_id;
  if (!ValidSnapshotKey(input->snapshot_key)) {
    WritePreDispatchError(writer, 422, "invalid_snapshot", "snapshot key is invalid");
    return;
  }
  std::optional<std::string> operation_id = ResolveSnapshotOperationID(writer, actor, input->operation_id);
  if (!operation_id) return;
  input->operation_id = *operation_id;

  // The consistency mode is the backend's to check. A mode that cannot be
  // part of an action name (empty, capitals) would be refused by the journal
  // as a backend failure the panel might retry for ever; it is answered with
  // the backend's own refusal of the request instead.
  std::string action = "create-snapshot:" + input->snapshot_key + ":" + input->consistency_mode;
  if (!operation::ValidAction(action)) {
    WritePreDispatchError(writer, 422, "invalid_snapshot",
                          "snapshot key, name, description, or consistency is invalid");
    return;
  }
  hypervisor::Admission admission = hypervisor::CreateSnapshotAdmission(uuid, input->snapshot_key);
  MutationInput mutation;
  mutation.body_operation_id = *operation_id;
  mutation.resource_id = uuid;
  mutation.action = std::move(action);
  mutation.destructive = true;
  mutation.success_status = 201;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  mutation.run = [backend = &hypervisor_, uuid, completed = *input](const Context& ctx) {
    return EncodeRunResult(backend->CreateSnapshot(ctx, uuid, completed));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::deleteSnapshot(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                            const std::string& snapshot_id, std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  // The body is optional: the operation id may come from the actor alone.
  std::optional<hypervisor::SnapshotMutationRequest> input =
      DecodeOptional<hypervisor::SnapshotMutationRequest>(writer, body);
  if (!input) return;
  std::optional<std::string> operation_id = ResolveSnapshotOperationID(writer, actor, input->operation_id);
  if (!operation_id) return;
  std::string action = "delete-snapshot:" + snapshot_id;
  if (!RequireActionSnapshotID(writer, action)) return;

  hypervisor::Admission admission = hypervisor::DeleteSnapshotAdmission(uuid, snapshot_id);
  MutationInput mutation;
  mutation.body_operation_id = *operation_id;
  mutation.resource_id = uuid;
  mutation.action = std::move(action);
  mutation.destructive = true;
  mutation.success_status = 200;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  hypervisor::SnapshotMutationRequest deletion{.operation_id = *operation_id};
  mutation.run = [backend = &hypervisor_, uuid, snapshot_id, deletion](const Context& ctx) {
    return EncodeRunResult(backend->DeleteSnapshot(ctx, uuid, snapshot_id, deletion));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::restoreSnapshot(ResponseWriter& writer, const HttpRequest& request, const std::string& uuid,
                             const std::string& snapshot_id, std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::SnapshotMutationRequest> input =
      DecodeOptional<hypervisor::SnapshotMutationRequest>(writer, body);
  if (!input) return;
  std::optional<std::string> operation_id = ResolveSnapshotOperationID(writer, actor, input->operation_id);
  if (!operation_id) return;
  std::string action = "restore-snapshot:" + snapshot_id;
  if (!RequireActionSnapshotID(writer, action)) return;

  // The restored root disk is named after the operation.
  hypervisor::Admission admission = hypervisor::RestoreSnapshotAdmission(uuid, snapshot_id, *operation_id);
  MutationInput mutation;
  mutation.body_operation_id = *operation_id;
  mutation.resource_id = uuid;
  mutation.action = std::move(action);
  mutation.destructive = true;
  mutation.success_status = 202;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  hypervisor::SnapshotMutationRequest restoration{.operation_id = *operation_id};
  mutation.run = [backend = &hypervisor_, uuid, snapshot_id, restoration](const Context& ctx) {
    return EncodeRunResult(backend->RestoreSnapshot(ctx, uuid, snapshot_id, restoration));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

}  // namespace zarn::api
