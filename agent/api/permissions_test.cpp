/*
 * Calls the permission rules directly with hand-built actors, without a server or journal. Each
 * call gets its own CapturingResponseWriter, so a captured answer belongs to one rule. The return
 * value shows whether the actor passed, and the message tells apart refusals that share the same
 * status and code.
 */
#include "agent/api/permissions.h"

#include "gtest/gtest.h"

namespace zarn::api {
namespace {

TEST(PermissionsTest, AdminAloneSatisfiesNoSuperAdminRule) {
  auth::Actor admin{.user_id = 3, .is_admin = true, .can_manage = true};
  CapturingResponseWriter manage;
  EXPECT_TRUE(RequireManage(manage, admin));
  // Status 0 means nothing was written: a rule that passes must leave the answer to the route.
  EXPECT_EQ(manage.status(), 0);

  CapturingResponseWriter storage;
  EXPECT_FALSE(RequireSuperAdminManage(storage, admin));
  EXPECT_EQ(storage.status(), 403);
  // The whole body is compared here, final newline included; the other refusals look only for
  // their own message.
  EXPECT_EQ(storage.body(),
            "{\"error\":{\"code\":\"forbidden\",\"message\":\"actor is not authorized to configure host storage\","
            "\"retryable\":false,\"dispatch_state\":\"not_dispatched\"}}\n");

  CapturingResponseWriter privileged;
  EXPECT_FALSE(RequireSuperAdminPrivilegedOperation(privileged, admin));
  EXPECT_NE(privileged.body().find("actor is not authorized to perform this privileged operation"), std::string::npos);

  CapturingResponseWriter no_manage;
  // Being a super-administrator does not imply can_manage.
  EXPECT_FALSE(RequireManage(no_manage, auth::Actor{.user_id = 3, .is_super_admin = true}));
  EXPECT_NE(no_manage.body().find("actor is not authorized to manage this resource"), std::string::npos);
}

TEST(PermissionsTest, InspectionAdmitsItsRecoveryActorOrAPrivilegedUser) {
  auth::Actor recovery{.system_recovery = true, .operation_id = "op-recover-0001"};
  auth::Actor super_admin{.user_id = 9, .is_super_admin = true, .can_manage = true};
  // Both flags are set so that the user id alone causes the refusal.
  auth::Actor system_user{.user_id = 0, .is_super_admin = true, .can_manage = true};
  struct Case {
    std::string name;
    auth::Actor actor;
    std::string operation_id;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"recovery, own operation", recovery, "op-recover-0001", true},
                                         {"recovery, other operation", recovery, "op-other-00001", false},
                                         {"super admin", super_admin, "op-other-00001", true},
                                         {"user 0 is not a user", system_user, "op-other-00001", false}}) {
    // The two rules get separate writers because both write on a refusal and their messages
    // differ.
    CapturingResponseWriter inspect;
    EXPECT_EQ(RequireSuperAdminInspection(inspect, c.actor, c.operation_id), c.allowed) << c.name;
    CapturingResponseWriter resolve;
    EXPECT_EQ(RequireSuperAdminFenceResolution(resolve, c.actor, c.operation_id), c.allowed) << c.name;
    if (!c.allowed) {
      EXPECT_NE(inspect.body().find("actor is not authorized to inspect operation state"), std::string::npos);
      EXPECT_NE(resolve.body().find("actor is not authorized to resolve operation effect fences"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace zarn::api
