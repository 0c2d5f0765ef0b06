// The storage configuration route: POST /v1/storage/configuration sets the
// host directories of the five storage roles, as a destructive, heavy-I/O
// mutation under the one lock key "storage-config".
#include "agent/api/body.h"
#include "agent/api/permissions.h"
#include "agent/api/responses.h"
#include "agent/api/server.h"
#include "agent/hypervisor/records.h"
#include "agent/hypervisor/storage/configuration.h"

namespace zarn::api {
namespace {

// The expected state that lets a later inspection tell whether the
// configuration took effect: the digest of each role's directory.
operation::ExpectedState StorageExpectedState(const hypervisor::StorageConfigurationRequest& request) {
  std::map<std::string, std::string> digests = hypervisor::StorageConfigurationPathDigests(request);
  operation::ExpectedState state;
  state.kind = "storage-configuration";
  state.managed_path_digest = digests["managed"];
  state.template_path_digest = digests["template"];
  state.seed_path_digest = digests["seed"];
  state.user_iso_path_digest = digests["user_iso"];
  state.rescue_path_digest = digests["rescue"];
  return state;
}

}  // namespace

void Server::routeStorage(ResponseWriter& writer, const HttpRequest& request, const std::vector<std::string>& segments,
                          std::string_view body, const auth::Actor& actor) {
  if (segments.size() != 3 || segments[2] != "configuration") {
    WriteNotFound(writer);
    return;
  }
  if (!RequireSuperAdminManage(writer, actor)) return;
  if (request.method != "POST") {
    MethodOrNotFound(writer, true, {"POST"});
    return;
  }
  std::optional<hypervisor::StorageConfigurationRequest> input =
      DecodeRequired<hypervisor::StorageConfigurationRequest>(writer, body);
  if (!input) return;
  if (Result<void> valid = hypervisor::ValidateStorageConfigurationRequest(*input); !valid) {
    WritePreDispatchMappedError(writer, valid.error());
    return;
  }

  MutationInput mutation;
  mutation.body_operation_id = input->operation_id;
  mutation.resource_id = "host-storage";
  mutation.action = "configure-storage";
  mutation.expected_state = StorageExpectedState(*input);
  mutation.destructive = true;
  mutation.success_status = 200;
  mutation.lock_keys = {"storage-config"};
  mutation.heavy_io = true;
  mutation.run = [backend = &hypervisor_, configuration = *input](const Context& ctx) {
    return EncodeRunResult(backend->ConfigureStorage(ctx, configuration));
  };
  runMutationExpected(writer, request, body, actor, std::move(mutation));
}

}  // namespace zarn::api
