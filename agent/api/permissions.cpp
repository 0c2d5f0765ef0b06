/*
 * Judges an actor by its flags and, on a failed rule, writes the refusal at once, so a route only
 * has to return when it gets false. The private predicates hold the conditions several rules
 * share. A passing rule leaves the writer untouched, and the route still owns the answer.
 */
#include "agent/api/permissions.h"

#include "agent/api/responses.h"
#include "agent/operation/recovery_contract.h"

namespace zarn::api {
namespace {

// The constant false lets a rule end in `condition || Refuse(...)`, which writes only after the
// conditions before it failed.
bool Refuse(ResponseWriter& writer, std::string_view message) {
  WritePreDispatchError(writer, 403, "forbidden", message);
  return false;
}

bool SuperAdminManager(const auth::Actor& actor) { return actor.is_super_admin && actor.can_manage; }

bool MayInspect(const auth::Actor& actor, std::string_view operation_id) {
  // A recovery actor is decided here and does not fall through to the user rule, so its other
  // flags cannot open a second operation to it.
  if (actor.system_recovery) return actor.user_id == 0 && actor.operation_id == operation_id;
  return actor.user_id > 0 && SuperAdminManager(actor);
}

}  // namespace

bool RequireManage(ResponseWriter& writer, const auth::Actor& actor) {
  return actor.can_manage || Refuse(writer, "actor is not authorized to manage this resource");
}

bool RequireAdministrator(ResponseWriter& writer, const auth::Actor& actor) {
  return actor.is_admin || actor.is_super_admin || Refuse(writer, "administrator privileges are required");
}

bool RequireSuperAdminManage(ResponseWriter& writer, const auth::Actor& actor) {
  return SuperAdminManager(actor) || Refuse(writer, "actor is not authorized to configure host storage");
}

bool RequireSuperAdminPrivilegedOperation(ResponseWriter& writer, const auth::Actor& actor) {
  return SuperAdminManager(actor) || Refuse(writer, "actor is not authorized to perform this privileged operation");
}

bool RequireSuperAdminInspection(ResponseWriter& writer, const auth::Actor& actor, std::string_view operation_id) {
  return MayInspect(actor, operation_id) || Refuse(writer, "actor is not authorized to inspect operation state");
}

bool RequireSuperAdminFenceResolution(ResponseWriter& writer, const auth::Actor& actor, std::string_view operation_id) {
  return MayInspect(actor, operation_id) ||
         Refuse(writer, "actor is not authorized to resolve operation effect fences");
}

bool RequireSystemRecoveryRecord(ResponseWriter& writer, const auth::Actor& actor, const operation::Record& record) {
  // For a non-recovery actor the first term is already true and the record's action is not
  // consulted.
  return !actor.system_recovery || operation::SystemRecoveryActionAllowed(record.action) ||
         Refuse(writer, "system recovery is not enabled for this operation kind");
}

}  // namespace zarn::api
