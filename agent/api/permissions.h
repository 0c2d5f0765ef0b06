// The permission rules of the request API. Each tests the request's Actor;
// on refusal it writes 403 "forbidden" with its own message and
// dispatch_state "not_dispatched" and returns false, and the route stops.
// `is_admin` alone satisfies only RequireAdministrator.
#pragma once

#include <string_view>

#include "agent/api/http.h"
#include "agent/auth/actor.h"
#include "agent/operation/record.h"

namespace zarn::api {

// can_manage.
bool RequireManage(ResponseWriter& writer, const auth::Actor& actor);
// is_admin or is_super_admin; the template and rescue template catalogs.
bool RequireAdministrator(ResponseWriter& writer, const auth::Actor& actor);
// is_super_admin and can_manage; storage configuration.
bool RequireSuperAdminManage(ResponseWriter& writer, const auth::Actor& actor);
// is_super_admin and can_manage; force deletion.
bool RequireSuperAdminPrivilegedOperation(ResponseWriter& writer, const auth::Actor& actor);
// The system-recovery actor of exactly `operation_id`, or a user above 0
// who is a super-administrator and can manage.
bool RequireSuperAdminInspection(ResponseWriter& writer, const auth::Actor& actor, std::string_view operation_id);
// The same test as RequireSuperAdminInspection, its own message.
bool RequireSuperAdminFenceResolution(ResponseWriter& writer, const auth::Actor& actor, std::string_view operation_id);
// Passes a non-recovery actor, or a recovery actor on a record whose action
// the recovery contract lets the system resolve.
bool RequireSystemRecoveryRecord(ResponseWriter& writer, const auth::Actor& actor, const operation::Record& record);

}  // namespace zarn::api
