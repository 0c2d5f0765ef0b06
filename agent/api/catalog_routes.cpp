// The catalog routes: /v1/templates[/{id}], /v1/rescue-templates[/{id}] and
// /v1/user-isos[/{id}].
//
// Every check before the journal depends only on the request and the actor,
// so the worker process, which routes the same request again, reaches the
// same mutation with the same completed request. The backend is called by a
// mutation only inside the worker.
#include "agent/api/catalog_routes.h"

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
#include "agent/hypervisor/domain/validators.h"
#include "base/text/space.h"

namespace zarn::api {
namespace {

// Either flag is enough. The template routes use RequireAdministrator() instead, which also writes
// the refusal.
bool IsAdministrator(const auth::Actor& actor) { return actor.is_admin || actor.is_super_admin; }

// Resolves the operation id of a rescue template or user ISO import, gives
// the request the id derived from it when it names none, and checks the id
// and the source. On refusal writes the answer and returns false.
template <class ImportRequest>
bool CompleteCatalogImport(ResponseWriter& writer, const auth::Actor& actor, ImportRequest& request,
                           std::string_view invalid_id_code) {
  // The actor and the body may both name the operation. The resolved id serves here just to derive
  // a catalog id. It is not written back to the request, so the caller still passes on what the
  // body said.
  Result<std::string> operation_id = ResolveOperationID(actor.operation_id, request.operation_id);
  if (!operation_id) {
    WritePreDispatchError(writer, 422, "invalid_operation_id", operation_id.error().message());
    return false;
  }
  // Filled in before the check below and before the caller builds the lock keys and the resource
  // id. Both are made from request.id and would otherwise name an empty id.
  if (request.id.empty()) request.id = OperationCatalogID(*operation_id);
  if (!ValidCatalogID(request.id)) {
    WritePreDispatchError(writer, 422, invalid_id_code, "id must contain 32 lowercase hexadecimal characters");
    return false;
  }
  // The source comes last, so a request with a bad id and a bad source is answered with the id's
  // code. The error brings its own code, since the URL, the token and the digest are told apart.
  if (Result<void> source = ValidateImportSource(request.source_url, request.source_token, request.sha256); !source) {
    WritePreDispatchMappedError(writer, source.error());
    return false;
  }
  return true;
}

Result<void> DeleteFromBackend(const Context& ctx, hypervisor::Hypervisor& backend,
                               const hypervisor::CatalogItem& item) {
  // A user ISO is addressed by id and owner together, the two template kinds by id alone.
  switch (item.kind) {
    case hypervisor::CatalogKind::kTemplate:
      return backend.DeleteTemplate(ctx, item.id);
    case hypervisor::CatalogKind::kRescueTemplate:
      return backend.DeleteRescueTemplate(ctx, item.id);
    case hypervisor::CatalogKind::kUserISO:
      return backend.DeleteUserISO(ctx, item.id, item.owner_id);
  }
  return {};
}

// The action and lock keys of deleting `item`.
std::pair<std::string, hypervisor::Admission> Deletion(const hypervisor::CatalogItem& item) {
  // A new kind needs a case here and in DeleteFromBackend(), so that the recorded action and the
  // locks match the call that is made.
  switch (item.kind) {
    case hypervisor::CatalogKind::kTemplate:
      return {"delete-template", hypervisor::DeleteTemplateAdmission(item.id)};
    case hypervisor::CatalogKind::kRescueTemplate:
      return {"delete-rescue-template", hypervisor::DeleteRescueTemplateAdmission(item.id)};
    case hypervisor::CatalogKind::kUserISO:
      return {"delete-user-iso", hypervisor::DeleteUserISOAdmission(item.owner_id, item.id)};
  }
  return {};
}

}  // namespace

bool ValidTemplateName(std::string_view name) {
  // size() counts bytes: 40 three-byte characters are 120 and pass, 41 are 123 and fail. The name
  // is measured untrimmed, so blanks around it count towards the limit.
  return name.size() <= kMaxTemplateNameBytes && !TrimSpace(name).empty();
}

// ---- path dispatch ----

void Server::routeTemplates(ResponseWriter& writer, const HttpRequest& request,
                            const std::vector<std::string>& segments, std::string_view body, const auth::Actor& actor) {
  // Comes before the path is looked at: a non-administrator gets 403 on a malformed or unknown
  // path too, and does not learn from a 404 or 405 what exists.
  if (!RequireAdministrator(writer, actor)) return;
  const std::string& method = request.method;
  // The segments are "v1", the catalog and perhaps an id. Two of them mean the catalog itself,
  // three an entry whose id is segments[2].
  if (segments.size() == 2) {
    if (method == "GET") {
      // A list goes straight to the backend, without journal or locks. WriteNamedList() also turns
      // a failed list into its error answer.
      WriteNamedList(writer, "templates", hypervisor_.ListTemplates(request.context));
    } else if (method == "POST") {
      importTemplate(writer, request, body, actor);
    } else {
      // The path is known and the method is not: the answer is 405, with these methods in the
      // Allow header.
      MethodOrNotFound(writer, true, {"GET", "POST"});
    }
    return;
  }
  // The size test guards the index after it. The id is checked before the method, so GET on a
  // malformed id gives 404, while GET on a well-formed one gives 405.
  if (segments.size() != 3 || !ValidPathIdentifier(segments[2])) {
    WriteNotFound(writer);
    return;
  }
  const std::string& template_id = segments[2];
  if (method == "PATCH") {
    updateTemplate(writer, request, template_id, body, actor);
  } else if (method == "DELETE") {
    // The item carries the kind and the id, from which the shared delete picks the action, the
    // locks and the backend call.
    deleteCatalogItem(writer, request, hypervisor::TemplateItem(template_id), body, actor);
  } else {
    MethodOrNotFound(writer, true, {"PATCH", "DELETE"});
  }
}

void Server::routeRescueTemplates(ResponseWriter& writer, const HttpRequest& request,
                                  const std::vector<std::string>& segments, std::string_view body,
                                  const auth::Actor& actor) {
  if (!RequireAdministrator(writer, actor)) return;
  const std::string& method = request.method;
  if (segments.size() == 2) {
    if (method == "GET") {
      WriteNamedList(writer, "templates", hypervisor_.ListRescueTemplates(request.context));
    } else if (method == "POST") {
      importRescueTemplate(writer, request, body, actor);
    } else {
      MethodOrNotFound(writer, true, {"GET", "POST"});
    }
    return;
  }
  // An entry takes DELETE only; anything else is an unknown endpoint.
  if (segments.size() != 3 || !ValidCatalogID(segments[2]) || method != "DELETE") {
    WriteNotFound(writer);
    return;
  }
  deleteCatalogItem(writer, request, hypervisor::RescueTemplateItem(segments[2]), body, actor);
}

void Server::routeUserISOs(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                           std::string_view body, const auth::Actor& actor) {
  // Resolved before the path is looked at, so a refused owner gives 403 even where the path would
  // give 404 or 405. The owner found here also scopes the list, the import and the delete below.
  Result<int64_t> owner = OwnerFromRequest(request, actor);
  if (!owner) {
    WritePreDispatchError(writer, 403, "forbidden", owner.error().message());
    return;
  }
  const std::string& method = request.method;
  if (segments.size() == 2) {
    if (method == "GET") {
      WriteNamedList(writer, "user_isos", hypervisor_.ListUserISOs(request.context, *owner));
    } else if (method == "POST") {
      importUserISO(writer, request, *owner, body, actor);
    } else {
      MethodOrNotFound(writer, true, {"GET", "POST"});
    }
    return;
  }
  // An entry takes DELETE only; anything else is an unknown endpoint.
  if (segments.size() != 3 || !ValidCatalogID(segments[2]) || method != "DELETE") {
    WriteNotFound(writer);
    return;
  }
  deleteCatalogItem(writer, request, hypervisor::UserISOItem(*owner, segments[2]), body, actor);
}

// ---- imports ----

void Server::importTemplate(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                            const auth::Actor& actor) {
  // Writes its own 403. Listing does not ask for this right, so an administrator without it can
  // still read the catalog.
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::ImportTemplateRequest> input =
      DecodeRequired<hypervisor::ImportTemplateRequest>(writer, body);
  // DecodeRequired() has already written the 400.
  if (!input) return;
  // A template has no default id. Its operation id is resolved only when
  // the mutation is run, after these checks.
  if (Result<void> snapshot = hypervisor::ValidateTemplateSnapshot(input->id, input->revision, input->generation_token);
      !snapshot) {
    WritePreDispatchMappedError(writer, snapshot.error());
    return;
  }
  if (Result<void> source = ValidateImportSource(input->source_url, input->source_token, input->sha256); !source) {
    WritePreDispatchMappedError(writer, source.error());
    return;
  }

  hypervisor::Admission admission = hypervisor::ImportTemplateAdmission(*input);
  MutationInput mutation;
  // What the body said, possibly nothing. The actor is passed to runAsyncMutation() as well, since
  // it may be the one that names the operation.
  mutation.body_operation_id = input->operation_id;
  mutation.resource_id = hypervisor::CatalogResourceID(hypervisor::TemplateItem(input->id));
  mutation.action = "import-template";
  mutation.destructive = false;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  // The request is copied because input is a local and the import may run after this method has
  // returned. The backend is held by pointer and has to outlive the run.
  mutation.run = [backend = &hypervisor_, decoded = *input](const Context& ctx) {
    return EncodeRunResult(backend->ImportTemplate(ctx, decoded));
  };
  runAsyncMutation(writer, request, body, actor, std::move(mutation));
}

void Server::importRescueTemplate(ResponseWriter& writer, const HttpRequest& request, std::string_view body,
                                  const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::ImportRescueTemplateRequest> input =
      DecodeRequired<hypervisor::ImportRescueTemplateRequest>(writer, body);
  if (!input) return;
  if (!CompleteCatalogImport(writer, actor, *input, "invalid_rescue_template_id")) return;

  // The id is final from here on, so the lock keys and the resource id name the entry that the
  // backend will create.
  hypervisor::Admission admission = hypervisor::ImportRescueTemplateAdmission(*input);
  MutationInput mutation;
  mutation.body_operation_id = input->operation_id;
  mutation.resource_id = hypervisor::CatalogResourceID(hypervisor::RescueTemplateItem(input->id));
  mutation.action = "import-rescue-template";
  mutation.destructive = false;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  // The copy holds the completed id, while its operation_id stays as sent: empty when the actor
  // alone named the operation.
  mutation.run = [backend = &hypervisor_, completed = *input](const Context& ctx) {
    return EncodeRunResult(backend->ImportRescueTemplate(ctx, completed));
  };
  runAsyncMutation(writer, request, body, actor, std::move(mutation));
}

void Server::importUserISO(ResponseWriter& writer, const HttpRequest& request, int64_t owner, std::string_view body,
                           const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::ImportUserISORequest> input =
      DecodeRequired<hypervisor::ImportUserISORequest>(writer, body);
  if (!input) return;
  // 0 stands for an absent owner and takes the one from the gate, so user 5 without an owner in
  // query or body imports for 5.
  if (input->owner_id == 0) input->owner_id = owner;
  // The gate has judged the query value, not the body, which needs this check of its own. An
  // administrator with owner_id=7 in the query and 9 in the body imports for 9.
  if (input->owner_id != owner && !IsAdministrator(actor)) {
    WritePreDispatchError(writer, 403, "forbidden", "cannot import ISO for another owner");
    return;
  }
  // Placed after the owner check, so a foreign owner is answered with 403 before the ids and the
  // source are looked at. The admission below needs the final owner and id.
  if (!CompleteCatalogImport(writer, actor, *input, "invalid_user_iso_id")) return;

  hypervisor::Admission admission = hypervisor::ImportUserISOAdmission(*input);
  MutationInput mutation;
  mutation.body_operation_id = input->operation_id;
  // Takes the owner from the request and not from the gate, because the two differ when an
  // administrator names another one in the body.
  mutation.resource_id = hypervisor::CatalogResourceID(hypervisor::UserISOItem(input->owner_id, input->id));
  mutation.action = "import-user-iso";
  mutation.destructive = false;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  mutation.run = [backend = &hypervisor_, completed = *input](const Context& ctx) {
    return EncodeRunResult(backend->ImportUserISO(ctx, completed));
  };
  runAsyncMutation(writer, request, body, actor, std::move(mutation));
}

// ---- update and deletes ----

void Server::updateTemplate(ResponseWriter& writer, const HttpRequest& request, const std::string& template_id,
                            std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  std::optional<hypervisor::UpdateTemplateRequest> input =
      DecodeRequired<hypervisor::UpdateTemplateRequest>(writer, body);
  if (!input) return;
  // Checked before the mutation is built, so a refused name leaves no record in the journal and
  // its operation id unused.
  if (!ValidTemplateName(input->name)) {
    WritePreDispatchError(writer, 422, "invalid_template_name", "template name must contain 1-120 characters");
    return;
  }

  hypervisor::Admission admission = hypervisor::UpdateTemplateAdmission(template_id, *input);
  MutationInput mutation;
  mutation.body_operation_id = input->operation_id;
  mutation.resource_id = hypervisor::CatalogResourceID(hypervisor::TemplateItem(template_id));
  mutation.action = "update-template";
  mutation.destructive = false;
  // The status of a finished update. The imports leave this field at its default.
  mutation.success_status = 200;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  // template_id refers to the path segments, so it is captured by value, as the run may outlast
  // them.
  mutation.run = [backend = &hypervisor_, template_id, decoded = *input](const Context& ctx) {
    return EncodeRunResult(backend->UpdateTemplate(ctx, template_id, decoded));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

void Server::deleteCatalogItem(ResponseWriter& writer, const HttpRequest& request, const hypervisor::CatalogItem& item,
                               std::string_view body, const auth::Actor& actor) {
  if (!RequireManage(writer, actor)) return;
  // The body is optional: the operation id may come from the actor alone.
  std::optional<hypervisor::MutationRequest> input = DecodeOptional<hypervisor::MutationRequest>(writer, body);
  // No value means that a body was sent and refused. An empty body gives a record with an empty
  // operation_id and goes on.
  if (!input) return;

  auto [action, admission] = Deletion(item);
  MutationInput mutation;
  mutation.body_operation_id = input->operation_id;
  mutation.resource_id = hypervisor::CatalogResourceID(item);
  mutation.action = std::move(action);
  mutation.destructive = true;
  mutation.success_status = 200;
  mutation.lock_keys = std::move(admission.lock_keys);
  mutation.heavy_io = admission.heavy_io;
  // The return type is spelled out because Fail() and EncodeRunResult() return different types.
  // The item is captured by value, since the routes pass in a temporary.
  mutation.run = [backend = &hypervisor_, item](const Context& ctx) -> Result<std::string> {
    if (Result<void> deleted = DeleteFromBackend(ctx, *backend, item); !deleted) return Fail(deleted.error());
    // The backend returns no value for a delete, so the result is made from the item, and only
    // once the delete has succeeded. Wrapping it in a Result lets the imports' encoder serve here
    // too.
    return EncodeRunResult(Result<hypervisor::CatalogDeleteResult>(hypervisor::DeletedCatalogItemResult(item)));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

}  // namespace zarn::api
