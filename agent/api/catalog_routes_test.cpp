// The catalog routes through the request API's doors: signed requests in
// the agent process (with a worker executor that waits for the test) and
// trusted requests as the worker process routes them, against the shared
// fake backend and a real journal.
#include "agent/api/catalog_routes.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/identifiers.h"
#include "agent/api/server_test_fixture.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/json/binding.h"
#include "gtest/gtest.h"

namespace zarn::api {
namespace {

using namespace std::chrono_literals;
using test_support::Contains;
using test_support::FakeHypervisor;
using test_support::Json;
using test_support::NotDispatchedError;
using test_support::Sorted;
using test_support::SuperAdmin;

constexpr std::string_view kTemplateID = "tpl-debian-12";
// Has the form that ValidCatalogID() accepts. The path tests spoil it by upper case, by dropping
// one of the 32 characters and by adding a further segment.
constexpr std::string_view kEntryID = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kSourceURL = "https://images.example.com/debian-12.qcow2";

// An administrator (not super) who can manage, user 5.
auth::Actor Admin(std::string operation_id = "") {
  return auth::Actor{.user_id = 5, .is_admin = true, .can_manage = true, .operation_id = std::move(operation_id)};
}

// A user who can manage but is no administrator, user 5.
auth::Actor User(std::string operation_id = "") {
  return auth::Actor{.user_id = 5, .can_manage = true, .operation_id = std::move(operation_id)};
}

// The route accepts this request as it stands, so a refusal test changes one or two members and
// knows which check has answered. The id is set because none is derived for a template; the
// operation id is left to the actor.
hypervisor::ImportTemplateRequest TemplateImport() {
  hypervisor::ImportTemplateRequest request;
  request.id = std::string(kTemplateID);
  request.name = "Debian 12";
  request.source_url = std::string(kSourceURL);
  request.os_family = "debian";
  request.version = "12";
  request.architecture = "x86_64";
  request.sha256 = std::string(64, 'a');
  request.revision = 1;
  request.generation_token = "generation-0000000001";
  return request;
}

// Names neither an id nor an operation id: the route derives the id from the operation id that the
// actor carries. The absent source_token and sha256 pass the source check.
hypervisor::ImportRescueTemplateRequest RescueImport() {
  hypervisor::ImportRescueTemplateRequest request;
  request.name = "SystemRescue";
  request.source_url = "https://images.example.com/rescue.iso";
  return request;
}

// With an owner_id of 0 the request names no owner, and the route takes the one that the gate
// resolved. The entry id is left to be derived, as in the rescue import.
hypervisor::ImportUserISORequest UserISOImport(int64_t owner_id = 0) {
  hypervisor::ImportUserISORequest request;
  request.owner_id = owner_id;
  request.name = "installer";
  request.source_url = "https://images.example.com/installer.iso";
  return request;
}

hypervisor::UpdateTemplateRequest TemplateUpdate(std::string name) {
  hypervisor::UpdateTemplateRequest request;
  request.name = std::move(name);
  request.revision = 2;
  return request;
}

// The id is the same for every owner, so the list test has to tell two users' entries apart by
// owner and name.
hypervisor::UserISO UserISOEntry(int64_t owner_id, std::string name) {
  hypervisor::UserISO iso;
  iso.id = std::string(kEntryID);
  iso.owner_id = owner_id;
  iso.name = std::move(name);
  return iso;
}

// Runs the fixture's server over the fake backend. ServeSigned() enters as a client of the agent
// process does, and an accepted mutation goes to executor_. ServeTrusted() enters as the worker
// does, and the mutation reaches backend_. A test that sends accepted mutations the first way
// installs the executor beforehand.
class CatalogRoutesTest : public test_support::ServerFixture {
 protected:
  hypervisor::Hypervisor& Backend() override { return backend_; }

  // Nothing of the catalog was asked of the backend.
  void ExpectBackendUntouched() {
    FakeHypervisor::CatalogCalls calls = backend_.catalog_calls();
    // Lists count as well as mutations: a refused GET must not have got as far as the backend.
    EXPECT_TRUE(calls.listed_owners.empty());
    EXPECT_TRUE(calls.template_imports.empty());
    EXPECT_TRUE(calls.rescue_imports.empty());
    EXPECT_TRUE(calls.user_iso_imports.empty());
    EXPECT_TRUE(calls.template_updates.empty());
    EXPECT_TRUE(calls.deletes.empty());
  }

  // The server reaches it through Backend(). Tests load it with entries or with a failure, and
  // read back what the routes passed on.
  FakeHypervisor backend_;
};

// ---- gates and path dispatch ----

TEST_F(CatalogRoutesTest, NonAdministratorIsRefusedOnEveryTemplatePath) {
  // With an executor installed, a mutation that slipped through the gate would leave a request in
  // executor_, which is checked to be empty after the loop.
  server_->SetMutationExecutor(&executor_);
  const std::string refused = NotDispatchedError("forbidden", "administrator privileges are required");
  const std::string entry = "/v1/rescue-templates/" + std::string(kEntryID);
  // Besides the real endpoints the table holds an unsupported method, a malformed id and paths
  // that are too long. They get the same 403 as the others, not 405 or 404, because the gate runs
  // before the path is matched.
  const std::vector<std::pair<std::string_view, std::string>> requests = {
      {"GET", "/v1/templates"},
      {"POST", "/v1/templates"},
      {"PUT", "/v1/templates"},
      {"GET", "/v1/templates/tpl-1"},
      {"PATCH", "/v1/templates/tpl-1"},
      {"DELETE", "/v1/templates/tpl-1"},
      {"GET", "/v1/templates/bad!id"},
      {"GET", "/v1/templates/tpl-1/unknown/deeper"},
      {"GET", "/v1/rescue-templates"},
      {"POST", "/v1/rescue-templates"},
      {"DELETE", entry},
      {"GET", "/v1/rescue-templates/ABC/x"},
  };
  for (const auto& [method, target] : requests) {
    // The user may manage and brings a well-formed import and an operation id, so the refusal can
    // rest on the missing administrator flag alone.
    CapturingResponseWriter answer = ServeSigned(method, target, Json(TemplateImport()), User("op-gate-000001"));
    EXPECT_EQ(answer.status(), 403) << method << " " << target;
    EXPECT_EQ(answer.body(), refused) << method << " " << target;
  }
  ExpectBackendUntouched();
  EXPECT_TRUE(executor_.requests().empty());

  // Either administrator flag alone passes the gate.
  EXPECT_EQ(ServeSigned("GET", "/v1/templates", "", auth::Actor{.user_id = 5, .is_admin = true}).status(), 200);
  // Neither of these two actors has can_manage: reading a catalog needs an administrator flag,
  // while a mutation asks for that right as well.
  EXPECT_EQ(ServeSigned("GET", "/v1/rescue-templates", "", auth::Actor{.user_id = 5, .is_super_admin = true}).status(),
            200);
}

TEST_F(CatalogRoutesTest, PathDispatchRefusals) {
  server_->SetMutationExecutor(&executor_);
  struct Case {
    std::string_view method;
    std::string target;
    int status;
    std::string_view allow;
  };
  const std::string hex(kEntryID);
  // The row with hex.substr(1) has 31 characters, one too few. The rescue template and user ISO
  // collections do answer 405, unlike their entries.
  const std::vector<Case> cases = {
      {"PUT", "/v1/templates", 405, "GET, POST"},
      {"GET", "/v1/templates/tpl-1", 405, "PATCH, DELETE"},
      {"POST", "/v1/templates/tpl-1", 405, "PATCH, DELETE"},
      // The id pattern comes before the method.
      {"GET", "/v1/templates/bad!id", 404, ""},
      {"PATCH", "/v1/templates/" + std::string(129, 'a'), 404, ""},
      {"DELETE", "/v1/templates/tpl-1/x", 404, ""},
      {"DELETE", "/v1/rescue-templates", 405, "GET, POST"},
      // Rescue template and user ISO entries take DELETE only, and never 405.
      {"GET", "/v1/rescue-templates/" + hex, 404, ""},
      {"PATCH", "/v1/rescue-templates/" + hex, 404, ""},
      {"DELETE", "/v1/rescue-templates/ABC", 404, ""},
      {"DELETE", "/v1/rescue-templates/0123456789ABCDEF0123456789ABCDEF", 404, ""},
      {"DELETE", "/v1/rescue-templates/" + hex.substr(1), 404, ""},
      {"DELETE", "/v1/rescue-templates/" + hex + "/x", 404, ""},
      {"PATCH", "/v1/user-isos", 405, "GET, POST"},
      {"GET", "/v1/user-isos/" + hex, 404, ""},
      {"DELETE", "/v1/user-isos/ABC", 404, ""},
  };
  const std::string not_found = NotDispatchedError("not_found", "endpoint not found");
  const std::string not_allowed = NotDispatchedError("method_not_allowed", "method is not allowed");
  for (const Case& c : cases) {
    // A super administrator passes the gates, so path and method decide. The body is empty, yet no
    // row expects invalid_json: these refusals come before a body is decoded.
    CapturingResponseWriter answer = ServeSigned(c.method, c.target, "", SuperAdmin("op-path-000001"));
    EXPECT_EQ(answer.status(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(answer.body(), c.status == 404 ? not_found : not_allowed) << c.method << " " << c.target;
    EXPECT_EQ(answer.headers().Get("Allow"), c.allow) << c.method << " " << c.target;
  }
  ExpectBackendUntouched();
  EXPECT_TRUE(executor_.requests().empty());
}

// The owner is resolved from the query before segments or method are looked at. That is why the
// rows with PUT and with an unknown path expect 403, where without owner_id=7 they would give 405
// and 404.
TEST_F(CatalogRoutesTest, OwnerGateComesBeforeEveryUserISOPath) {
  const std::string hex(kEntryID);
  const std::string body = Json(UserISOImport());
  // Two messages share the code "forbidden": this one is for a value that is no positive number
  // (0, -3, abc), the other for a valid id of somebody else.
  const std::string invalid = "owner_id is invalid";
  const std::string other = "cannot access another owner's ISO";
  struct Case {
    std::string_view method;
    std::string target;
    auth::Actor actor;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", "/v1/user-isos?owner_id=0", User(), invalid},
      {"GET", "/v1/user-isos?owner_id=-3", User(), invalid},
      {"GET", "/v1/user-isos?owner_id=abc", Admin(), invalid},  // administrators too
      {"DELETE", "/v1/user-isos/" + hex + "?owner_id=abc", User("op-owner-00001"), invalid},
      {"GET", "/v1/user-isos?owner_id=7", User(), other},
      {"POST", "/v1/user-isos?owner_id=7", User("op-owner-00001"), other},
      {"DELETE", "/v1/user-isos/" + hex + "?owner_id=7", User("op-owner-00001"), other},
      {"PUT", "/v1/user-isos?owner_id=7", User(), other},
      {"GET", "/v1/user-isos/unknown/path?owner_id=7", User(), other},
  };
  for (const Case& c : cases) {
    CapturingResponseWriter answer = ServeSigned(c.method, c.target, c.method == "POST" ? body : "", c.actor);
    EXPECT_EQ(answer.status(), 403) << c.method << " " << c.target;
    EXPECT_EQ(answer.body(), NotDispatchedError("forbidden", c.message)) << c.method << " " << c.target;
  }
  ExpectBackendUntouched();
  // The refused POST and DELETE rows carried this operation id without leaving a record under it.
  EXPECT_FALSE(journal_->Get("op-owner-00001"));
}

// ---- lists ----

TEST_F(CatalogRoutesTest, ListsAnswerUnderTheirKeys) {
  // An empty catalog is written as [] and not as null or a missing member. Both template catalogs
  // answer under "templates", so the path is what tells them apart.
  EXPECT_EQ(ServeSigned("GET", "/v1/templates", "", Admin()).body(), "{\"templates\":[]}\n");
  EXPECT_EQ(ServeSigned("GET", "/v1/rescue-templates", "", Admin()).body(), "{\"templates\":[]}\n");
  EXPECT_EQ(ServeSigned("GET", "/v1/user-isos", "", User()).body(), "{\"user_isos\":[]}\n");

  hypervisor::ImageTemplate image;
  image.id = "tpl-1";
  image.name = "Debian";
  hypervisor::RescueTemplate rescue_image;
  rescue_image.id = std::string(kEntryID);
  rescue_image.name = "rescue";
  backend_.SetCatalog({image}, {rescue_image}, {UserISOEntry(5, "mine"), UserISOEntry(7, "theirs")});
  CapturingResponseWriter templates = ServeSigned("GET", "/v1/templates", "", Admin());
  EXPECT_EQ(templates.status(), 200);
  EXPECT_TRUE(Contains(templates.body(), "{\"templates\":[{\"id\":\"tpl-1\",\"name\":\"Debian\"")) << templates.body();
  CapturingResponseWriter rescue = ServeSigned("GET", "/v1/rescue-templates", "", Admin());
  EXPECT_TRUE(Contains(rescue.body(), "{\"templates\":[{\"id\":\"" + std::string(kEntryID) + "\",\"name\":\"rescue\""))
      << rescue.body();

  // Any actor sees the ISOs of the owner the gate resolved: its own, or the
  // one an administrator names.
  CapturingResponseWriter own = ServeSigned("GET", "/v1/user-isos", "", User());
  EXPECT_TRUE(Contains(own.body(), "\"name\":\"mine\"")) << own.body();
  EXPECT_FALSE(Contains(own.body(), "theirs")) << own.body();
  CapturingResponseWriter named = ServeSigned("GET", "/v1/user-isos?owner_id=7", "", Admin());
  EXPECT_TRUE(Contains(named.body(), "{\"user_isos\":[{\"id\":\"" + std::string(kEntryID) + "\",\"owner_id\":7"))
      << named.body();
  // Three ISO lists were asked for up to here, two by the user and one by the administrator. Both
  // actors are user 5, so the 7 can only have come from the query.
  EXPECT_EQ(backend_.catalog_calls().listed_owners, (std::vector<int64_t>{5, 5, 7}));

  // A backend failure is mapped, without dispatch state.
  backend_.SetCatalogFailure(
      hypervisor::NewError(hypervisor::ErrUnavailable(), "libvirt_unavailable", "libvirt connection is not alive"));
  // The one failure set above makes the three lists fail alike, and ErrUnavailable is mapped to
  // 503.
  for (std::string_view target : {"/v1/templates", "/v1/rescue-templates", "/v1/user-isos"}) {
    CapturingResponseWriter failed = ServeSigned("GET", target, "", Admin());
    EXPECT_EQ(failed.status(), 503) << target;
    EXPECT_EQ(failed.body(),
              "{\"error\":{\"code\":\"libvirt_unavailable\",\"message\":\"libvirt connection is not alive\","
              "\"retryable\":false}}\n")
        << target;
  }
}

// ---- imports ----

TEST_F(CatalogRoutesTest, ImportRefusalsInTheirOrder) {
  server_->SetMutationExecutor(&executor_);
  // The rows can share one operation id because a refusal does not record it, which the journal
  // lookup after the table confirms.
  const std::string op = "op-check-0001";
  // Each of the three helpers takes a valid request, lets the row spoil it and returns the JSON,
  // so a row shows just the member at fault.
  auto template_with = [](auto change) {
    hypervisor::ImportTemplateRequest request = TemplateImport();
    change(request);
    return Json(request);
  };
  auto rescue_with = [](auto change) {
    hypervisor::ImportRescueTemplateRequest request = RescueImport();
    change(request);
    return Json(request);
  };
  auto iso_with = [](auto change) {
    hypervisor::ImportUserISORequest request = UserISOImport();
    change(request);
    return Json(request);
  };
  // A generic parameter lets one change serve the three request types, which share these member
  // names.
  auto http_source = [](auto& r) { r.source_url = "http://images.example.com/image"; };
  // The authenticator refuses a malformed id in the actor: the body names it.
  auto bad_operation_and_source = [&](auto& r) {
    r.operation_id = "bad";
    http_source(r);
  };
  std::string template_without_id = Json(TemplateImport());
  // The text to cut, "id":"tpl-debian-12" with its comma, is 21 characters long, so a change of
  // kTemplateID has to be followed here. The check below notices an id that is left over.
  template_without_id.replace(template_without_id.find("\"id\":\"tpl-debian-12\","), 21, "");
  ASSERT_FALSE(Contains(template_without_id, "\"id\"")) << template_without_id;
  // An administrator without can_manage passes the catalog's gate and is stopped by the import
  // itself.
  const auth::Actor no_manage{.user_id = 5, .is_admin = true, .operation_id = op};
  const std::string_view hex_message = "id must contain 32 lowercase hexadecimal characters";

  // A row with two faults fixes the order of the checks through the one code that comes back. For
  // a template that order is id, source, operation id. For a rescue template it is operation id,
  // id, source.
  const std::vector<Refusal> cases = {
      {"template, no manage", "POST", "/v1/templates", Json(TemplateImport()), no_manage, 403, "forbidden",
       "actor is not authorized to manage this resource"},
      {"template, empty body", "POST", "/v1/templates", "", Admin(op), 400, "invalid_json"},
      {"template, unknown member", "POST", "/v1/templates", R"({"id":"tpl-1","owner":1})", Admin(op), 400,
       "invalid_json"},
      {"template, no id", "POST", "/v1/templates", template_without_id, Admin(op), 422, "invalid_template_id",
       "template_id is invalid"},
      {"template, revision 0", "POST", "/v1/templates", template_with([](auto& r) { r.revision = 0; }), Admin(op), 422,
       "invalid_template_revision", "template_revision must be positive"},
      {"template, short token", "POST", "/v1/templates",
       template_with([](auto& r) { r.generation_token = "too-short"; }), Admin(op), 422,
       "invalid_template_generation_token"},
      {"template, bad id before bad source", "POST", "/v1/templates", template_with([&](auto& r) {
         r.id = "bad id";
         http_source(r);
       }),
       Admin(op), 422, "invalid_template_id"},
      // The template's operation id is resolved after its source checks.
      {"template, bad source and operation id", "POST", "/v1/templates", template_with(bad_operation_and_source),
       Admin(), 422, "invalid_source_url", "source_url must be an HTTPS URL without credentials or fragment"},
      {"template, bad sha256", "POST", "/v1/templates", template_with([](auto& r) { r.sha256 = "ABC"; }), Admin(op),
       422, "invalid_sha256"},
      {"template, bad source token", "POST", "/v1/templates", template_with([](auto& r) { r.source_token = "short"; }),
       Admin(op), 422, "invalid_source_token"},
      {"template, bad operation id", "POST", "/v1/templates", template_with([](auto& r) { r.operation_id = "bad"; }),
       Admin(), 422, "invalid_operation_id", "operation_id must contain 8-80 URL-safe characters"},
      // A rescue template's operation id comes first.
      {"rescue, bad source and operation id", "POST", "/v1/rescue-templates", rescue_with(bad_operation_and_source),
       Admin(), 422, "invalid_operation_id", "operation_id must contain 8-80 URL-safe characters"},
      {"rescue, no operation id", "POST", "/v1/rescue-templates", Json(RescueImport()), Admin(), 422,
       "invalid_operation_id", "operation_id is required in X-Zarn-Actor or request body"},
      {"rescue, upper-case id before bad source", "POST", "/v1/rescue-templates", rescue_with([&](auto& r) {
         r.id = "0123456789ABCDEF0123456789ABCDEF";
         http_source(r);
       }),
       Admin(op), 422, "invalid_rescue_template_id", hex_message},
      {"rescue, bad source", "POST", "/v1/rescue-templates", rescue_with(http_source), Admin(op), 422,
       "invalid_source_url"},
      {"rescue, empty body", "POST", "/v1/rescue-templates", "", Admin(op), 400, "invalid_json"},
      {"user ISO, short id", "POST", "/v1/user-isos", iso_with([](auto& r) { r.id = "abc"; }), User(op), 422,
       "invalid_user_iso_id", hex_message},
      {"user ISO, bad source and operation id", "POST", "/v1/user-isos", iso_with(bad_operation_and_source), User(),
       422, "invalid_operation_id"},
      {"user ISO, operation ids differ", "POST", "/v1/user-isos",
       iso_with([](auto& r) { r.operation_id = "op-other-0001"; }), User(op), 422, "invalid_operation_id",
       "actor and body operation_id values differ"},
      {"user ISO, no manage", "POST", "/v1/user-isos", Json(UserISOImport()), auth::Actor{.user_id = 5}, 403,
       "forbidden", "actor is not authorized to manage this resource"},
  };
  ExpectRefusals(cases);
  // Neither the journal nor a worker nor the backend has seen these requests: the checks run
  // before a mutation is recorded.
  EXPECT_FALSE(journal_->Get(op));
  EXPECT_TRUE(executor_.requests().empty());
  ExpectBackendUntouched();
}

// Follows one import through first call, repeat, conflict and finish. The executor holds the run
// until Release(), so the first two answers find the operation still dispatching.
TEST_F(CatalogRoutesTest, RescueImportIsNamedByItsOperationAndAnsweredFromTheJournal) {
  server_->SetMutationExecutor(&executor_);
  const std::string body = Json(RescueImport());
  const auth::Actor actor = Admin("op-rescue-0001");
  const std::string derived = OperationCatalogID("op-rescue-0001");

  CapturingResponseWriter first = ServeSigned("POST", "/v1/rescue-templates", body, actor);
  EXPECT_EQ(first.status(), 202) << first.body();
  EXPECT_TRUE(Contains(first.body(),
                       "\"action\":\"import-rescue-template\",\"resource_id\":\"rescue-template:" + derived + "\""))
      << first.body();
  EXPECT_TRUE(Contains(first.body(), "\"status\":\"dispatching\",\"replayed\":false")) << first.body();

  // Same body and same actor: the journal answers and no second worker starts, which the request
  // count further down confirms.
  CapturingResponseWriter repeat = ServeSigned("POST", "/v1/rescue-templates", body, actor);
  EXPECT_EQ(repeat.status(), 202);
  EXPECT_TRUE(Contains(repeat.body(), "\"status\":\"dispatching\",\"replayed\":true")) << repeat.body();

  // The operation id stays the same while the name differs, so this is another request under a
  // used id and gets 409 instead of a replay.
  hypervisor::ImportRescueTemplateRequest other = RescueImport();
  other.name = "Another rescue";
  CapturingResponseWriter conflict = ServeSigned("POST", "/v1/rescue-templates", Json(other), actor);
  EXPECT_EQ(conflict.status(), 409);
  EXPECT_TRUE(Contains(conflict.body(), "\"code\":\"operation_id_conflict\"")) << conflict.body();

  Result<operation::Record> record = journal_->Get("op-rescue-0001");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->destructive);
  EXPECT_TRUE(record->heavy_io);
  // The lock keys depend on the completed request, so the expectation fills in the derived id
  // before it asks the admission function.
  hypervisor::ImportRescueTemplateRequest completed = RescueImport();
  completed.id = derived;
  EXPECT_EQ(record->lock_keys, Sorted(hypervisor::ImportRescueTemplateAdmission(completed).lock_keys));

  // One worker, with the import's two-hour limit, got the request as sent.
  executor_.Release({R"({"id":")" + derived + R"(","name":"SystemRescue"})", std::nullopt});
  EXPECT_EQ(WaitFinal("op-rescue-0001").state, operation::kStateSucceeded);
  ASSERT_EQ(executor_.requests().size(), 1u);
  // The worker gets the body without the derived id and has to derive it again when it routes the
  // request.
  EXPECT_EQ(executor_.requests()[0].body, body);
  // Two hours are 7200 seconds; the bound leaves ten seconds of slack below that.
  EXPECT_GT(executor_.run_limits()[0], 7190s);
  // Here the executor takes the worker's place, so even an import that succeeded has made no
  // backend call in this process.
  ExpectBackendUntouched();
}

TEST_F(CatalogRoutesTest, UserISOImportOwner) {
  // Through the worker's door, which checks the same way: each accepted
  // import runs to its end before the next.
  struct Case {
    std::string_view name;
    auth::Actor actor;
    std::string_view query;
    int64_t body_owner;   // 0: absent
    std::string message;  // of a refusal
    int64_t owner;        // of the resource id, when accepted
  };
  // The gate judges the query and the import judges the body, each with its own message. The
  // second row names 7 in both and gets the gate's message, because the gate runs first. For an
  // accepted row the body's owner wins over the query's, and that over the actor's: 7 in the query
  // and 9 in the body give 9, and no owner at all gives user 5.
  const std::vector<Case> cases = {
      {"another owner in the body", User("op-iso-00001"), "", 7, "cannot import ISO for another owner", 0},
      {"another owner in the query", User("op-iso-00002"), "?owner_id=7", 7, "cannot access another owner's ISO", 0},
      {"no owner", User("op-iso-00003"), "", 0, "", 5},
      {"own owner named", User("op-iso-00004"), "?owner_id=5", 5, "", 5},
      {"administrator, owner in the body", Admin("op-iso-00005"), "", 7, "", 7},
      {"administrator, owner in the query", Admin("op-iso-00006"), "?owner_id=7", 0, "", 7},
      {"administrator, both differ", Admin("op-iso-00007"), "?owner_id=7", 9, "", 9},
  };
  for (const Case& c : cases) {
    CapturingResponseWriter answer =
        ServeTrusted("POST", "/v1/user-isos" + std::string(c.query), Json(UserISOImport(c.body_owner)), c.actor);
    if (!c.message.empty()) {
      EXPECT_EQ(answer.status(), 403) << c.name;
      EXPECT_EQ(answer.body(), NotDispatchedError("forbidden", c.message)) << c.name;
      EXPECT_FALSE(journal_->Get(c.actor.operation_id)) << c.name;
      continue;
    }
    EXPECT_EQ(answer.status(), 202) << c.name << ": " << answer.body();
    const std::string resource = "user-iso:" + std::to_string(c.owner) + ":" + OperationCatalogID(c.actor.operation_id);
    EXPECT_TRUE(Contains(answer.body(), "\"action\":\"import-user-iso\",\"resource_id\":\"" + resource + "\""))
        << c.name << ": " << answer.body();
    // Waiting here makes sure that back() below is this row's import, since the runs end in the
    // background.
    EXPECT_EQ(WaitFinal(c.actor.operation_id).state, operation::kStateSucceeded) << c.name;
    EXPECT_EQ(backend_.catalog_calls().user_iso_imports.back().owner_id, c.owner) << c.name;
  }
  // Two of the seven rows were refused.
  EXPECT_EQ(backend_.catalog_calls().user_iso_imports.size(), 5u);
}

TEST_F(CatalogRoutesTest, WorkerImportsTheCompletedRequest) {
  // A rescue template and a user ISO get the derived id and the gate's
  // owner; the operation id stays as the body had it.
  hypervisor::ImportRescueTemplateRequest rescue = RescueImport();
  // The body names no operation, so the id comes from the actor. The backend must still see an
  // empty operation_id in the request, as checked below.
  EXPECT_EQ(ServeTrusted("POST", "/v1/rescue-templates", Json(rescue), Admin("op-rescue-0002")).status(), 202);
  hypervisor::ImportUserISORequest iso = UserISOImport();
  // Actor and body may both name the operation as long as the two are equal.
  iso.operation_id = "op-iso-00010";
  EXPECT_EQ(ServeTrusted("POST", "/v1/user-isos", Json(iso), User("op-iso-00010")).status(), 202);
  hypervisor::ImportTemplateRequest image = TemplateImport();
  EXPECT_EQ(ServeTrusted("POST", "/v1/templates", Json(image), Admin("op-template-01")).status(), 202);

  // The three runs must be final before the calls are read, as a 202 does not say that the import
  // has ended.
  operation::Record rescue_record = WaitFinal("op-rescue-0002");
  operation::Record iso_record = WaitFinal("op-iso-00010");
  operation::Record template_record = WaitFinal("op-template-01");
  FakeHypervisor::CatalogCalls calls = backend_.catalog_calls();

  const std::string rescue_id = OperationCatalogID("op-rescue-0002");
  ASSERT_EQ(calls.rescue_imports.size(), 1u);
  EXPECT_EQ(calls.rescue_imports[0].id, rescue_id);
  EXPECT_EQ(calls.rescue_imports[0].operation_id, "");
  EXPECT_EQ(rescue_record.state, operation::kStateSucceeded);
  EXPECT_EQ(rescue_record.result,
            R"({"id":")" + rescue_id + R"(","name":"SystemRescue","size_bytes":0,"sha256":"","created_at":""})");

  const std::string iso_id = OperationCatalogID("op-iso-00010");
  ASSERT_EQ(calls.user_iso_imports.size(), 1u);
  EXPECT_EQ(calls.user_iso_imports[0].id, iso_id);
  EXPECT_EQ(calls.user_iso_imports[0].owner_id, 5);
  EXPECT_EQ(calls.user_iso_imports[0].operation_id, "op-iso-00010");
  EXPECT_EQ(iso_record.resource_id, "user-iso:5:" + iso_id);
  EXPECT_EQ(iso_record.state, operation::kStateSucceeded);

  ASSERT_EQ(calls.template_imports.size(), 1u);
  // Nothing is filled in for a template, so the backend's copy has to match the sent request down
  // to the whole JSON text.
  EXPECT_EQ(Json(calls.template_imports[0]), Json(image));
  EXPECT_EQ(template_record.resource_id, "template:" + std::string(kTemplateID));
  EXPECT_EQ(template_record.action, "import-template");
  EXPECT_EQ(template_record.lock_keys, Sorted(hypervisor::ImportTemplateAdmission(image).lock_keys));
  EXPECT_TRUE(template_record.heavy_io);
  EXPECT_FALSE(template_record.destructive);

  // A repeat is answered from the journal and imports nothing.
  CapturingResponseWriter repeat = ServeTrusted("POST", "/v1/rescue-templates", Json(rescue), Admin("op-rescue-0002"));
  EXPECT_EQ(repeat.status(), 202);
  EXPECT_TRUE(Contains(repeat.body(), "\"status\":\"succeeded\",\"replayed\":true")) << repeat.body();
  // The count is still the one from the first import.
  EXPECT_EQ(backend_.catalog_calls().rescue_imports.size(), 1u);
}

// ---- template update ----

TEST_F(CatalogRoutesTest, TemplateNameIsCheckedInBytes) {
  server_->SetMutationExecutor(&executor_);
  // Forty of these make 120 bytes, exactly kMaxTemplateNameBytes; one more makes 123.
  std::string euros_40;
  for (int i = 0; i < 40; ++i) euros_40 += "\u20ac";  // three bytes each
  struct Case {
    std::string_view name;
    std::string template_name;
    bool accepted;
  };
  // The rows around the limit show that bytes are counted and not characters. Trimming just
  // decides whether anything is left of a name: a no-break space and an em space leave nothing,
  // while the blanks around "Debian" do no harm.
  const std::vector<Case> cases = {
      {"120 ASCII", std::string(120, 'n'), true},
      {"121 ASCII", std::string(121, 'n'), false},
      {"40 three-byte characters", euros_40, true},
      {"41 three-byte characters", euros_40 + "\u20ac", false},
      {"blank around a word", "  Debian  ", true},
      {"empty", "", false},
      {"ASCII white space", " \t\n", false},
      {"Unicode white space", "\u00a0\u2003", false},
  };
  int sequence = 0;
  for (const Case& c : cases) {
    // With the "000" added below, the first row uses op-rename-1000. An id of its own keeps a row
    // from being answered as a repeat of another.
    const std::string op = "op-rename-" + std::to_string(++sequence);
    // A template of its own each: a running update holds its template.
    CapturingResponseWriter answer = ServeSigned("PATCH", "/v1/templates/tpl-" + std::to_string(sequence),
                                                 Json(TemplateUpdate(c.template_name)), Admin(op + "000"));
    if (c.accepted) {
      // The status is 202 and not the 200 of a finished update, because the executor is still
      // holding the run.
      EXPECT_EQ(answer.status(), 202) << c.name << ": " << answer.body();
    } else {
      EXPECT_EQ(answer.status(), 422) << c.name;
      EXPECT_EQ(answer.body(),
                NotDispatchedError("invalid_template_name", "template name must contain 1-120 characters"))
          << c.name;
      EXPECT_FALSE(journal_->Get(op + "000")) << c.name;
    }
  }

  // This is the record of the first row, the 120-byte name on tpl-1. An update is not marked as
  // heavy I/O, unlike the imports.
  Result<operation::Record> record = journal_->Get("op-rename-1000");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->resource_id, "template:tpl-1");
  EXPECT_EQ(record->action, "update-template");
  EXPECT_FALSE(record->destructive);
  EXPECT_FALSE(record->heavy_io);
  EXPECT_EQ(record->lock_keys,
            Sorted(hypervisor::UpdateTemplateAdmission("tpl-1", TemplateUpdate(std::string(120, 'n'))).lock_keys));
}

// Through the worker's door the update runs to its end within the call, so the answer is 200 and
// already holds the result.
TEST_F(CatalogRoutesTest, WorkerUpdatesTheTemplateOfThePath) {
  hypervisor::UpdateTemplateRequest update = TemplateUpdate("Debian 12.5");
  update.generation_token = "generation-0000000002";
  CapturingResponseWriter answer = ServeTrusted("PATCH", "/v1/templates/tpl-1", Json(update), Admin("op-update-0001"));
  EXPECT_EQ(answer.status(), 200) << answer.body();
  EXPECT_TRUE(Contains(answer.body(),
                       "\"status\":\"succeeded\",\"replayed\":false,\"result\":{\"id\":\"tpl-1\","
                       "\"name\":\"Debian 12.5\","))
      << answer.body();
  FakeHypervisor::CatalogCalls calls = backend_.catalog_calls();
  ASSERT_EQ(calls.template_updates.size(), 1u);
  // The id is taken from the path and handed over beside the request, which arrives as it was
  // sent.
  EXPECT_EQ(calls.template_updates[0].first, "tpl-1");
  EXPECT_EQ(Json(calls.template_updates[0].second), Json(update));
}

// ---- deletes ----

TEST_F(CatalogRoutesTest, WorkerDeletesAndReportsTheCatalogItem) {
  const std::string hex(kEntryID);
  // The three kinds share this tail of the result; a user ISO has its owner_id just before it.
  const std::string absent =
      "\"deleted\":true,\"managed_image_absent\":true,\"managed_metadata_absent\":true,"
      "\"managed_artifacts_absent\":true}";
  struct Case {
    std::string target;
    auth::Actor actor;
    // What the fake backend notes for the delete: the kind, the owner if it is a user ISO, and the
    // id.
    std::string call;
    std::string resource_id;
    std::string action;
    std::vector<std::string> lock_keys;
    std::string result;
  };
  // The last two rows delete the same entry id for different owners: user 5 its own, the
  // administrator the one of user 7 named in the query. The 7 has to show up in the resource id,
  // the lock keys, the backend call and the result.
  const std::vector<Case> cases = {
      {"/v1/templates/tpl-1", Admin("op-delete-0001"), "template tpl-1", "template:tpl-1", "delete-template",
       hypervisor::DeleteTemplateAdmission("tpl-1").lock_keys,
       "{\"resource_type\":\"template\",\"id\":\"tpl-1\"," + absent},
      {"/v1/rescue-templates/" + hex, Admin("op-delete-0002"), "rescue-template " + hex, "rescue-template:" + hex,
       "delete-rescue-template", hypervisor::DeleteRescueTemplateAdmission(hex).lock_keys,
       "{\"resource_type\":\"rescue_template\",\"id\":\"" + hex + "\"," + absent},
      {"/v1/user-isos/" + hex, User("op-delete-0003"), "user-iso 5 " + hex, "user-iso:5:" + hex, "delete-user-iso",
       hypervisor::DeleteUserISOAdmission(5, hex).lock_keys,
       "{\"resource_type\":\"user_iso\",\"id\":\"" + hex + "\",\"owner_id\":5," + absent},
      {"/v1/user-isos/" + hex + "?owner_id=7", Admin("op-delete-0004"), "user-iso 7 " + hex, "user-iso:7:" + hex,
       "delete-user-iso", hypervisor::DeleteUserISOAdmission(7, hex).lock_keys,
       "{\"resource_type\":\"user_iso\",\"id\":\"" + hex + "\",\"owner_id\":7," + absent},
  };
  for (const Case& c : cases) {
    // An empty body: the operation id comes from the actor.
    CapturingResponseWriter answer = ServeTrusted("DELETE", c.target, "", c.actor);
    EXPECT_EQ(answer.status(), 200) << c.target << ": " << answer.body();
    EXPECT_TRUE(Contains(answer.body(), "\"result\":" + c.result)) << c.target << ": " << answer.body();
    Result<operation::Record> record = journal_->Get(c.actor.operation_id);
    ASSERT_TRUE(record) << c.target;
    EXPECT_EQ(record->resource_id, c.resource_id);
    EXPECT_EQ(record->action, c.action);
    EXPECT_EQ(record->lock_keys, Sorted(c.lock_keys));
    EXPECT_TRUE(record->destructive);
    EXPECT_FALSE(record->heavy_io);
    // A row adds one delete, so the newest call is its own; the count after the loop rules out
    // extra ones.
    EXPECT_EQ(backend_.catalog_calls().deletes.back(), c.call);
  }
  EXPECT_EQ(backend_.catalog_calls().deletes.size(), cases.size());
}

TEST_F(CatalogRoutesTest, FailedDeleteKeepsNoResult) {
  // The failure sits in the backend, so the request passes the route's checks, is recorded and
  // fails during its run.
  backend_.SetCatalogFailure(
      hypervisor::NewError(hypervisor::ErrNotFound(), "template_not_found", "template was not found"));
  CapturingResponseWriter answer = ServeTrusted("DELETE", "/v1/templates/tpl-1", "", Admin("op-delete-0005"));
  EXPECT_EQ(answer.status(), 404) << answer.body();
  EXPECT_FALSE(Contains(answer.body(), "\"result\"")) << answer.body();
  EXPECT_TRUE(Contains(answer.body(), "\"error\":{\"code\":\"template_not_found\"")) << answer.body();
  Result<operation::Record> record = journal_->Get("op-delete-0005");
  ASSERT_TRUE(record);
  // Unlike a refusal, a failed run keeps its record. The result stays empty because the run
  // returns the error before it encodes anything.
  EXPECT_EQ(record->state, operation::kStateFailed);
  EXPECT_EQ(record->result, "");
}

TEST_F(CatalogRoutesTest, DeleteBodyIsOptional) {
  server_->SetMutationExecutor(&executor_);
  const std::string target = "/v1/templates/tpl-1";
  // The first delete takes its operation id from the actor and has no body, the second takes it
  // from the body while the actor has none. They use two templates, because the first run is still
  // held and keeps its lock.
  EXPECT_EQ(ServeSigned("DELETE", target, "", Admin("op-delete-0010")).status(), 202);
  EXPECT_EQ(ServeSigned("DELETE", "/v1/templates/tpl-2", R"({"operation_id":"op-delete-0011"})", Admin()).status(),
            202);
  // An empty body is accepted, but the operation id must come from somewhere. A body that is sent
  // is decoded strictly, so an unknown member is refused and not ignored.
  const std::vector<Refusal> cases = {
      {"no operation id anywhere", "DELETE", target, "", Admin(), 422, "invalid_operation_id",
       "operation_id is required in X-Zarn-Actor or request body"},
      {"unknown member", "DELETE", target, R"({"force":true})", Admin("op-delete-0012"), 400, "invalid_json"},
      {"no manage", "DELETE", target, "", auth::Actor{.user_id = 5, .is_admin = true, .operation_id = "op-delete-0012"},
       403, "forbidden", "actor is not authorized to manage this resource"},
  };
  ExpectRefusals(cases);
  // The two refused rows that carried this id have left it unrecorded.
  EXPECT_FALSE(journal_->Get("op-delete-0012"));
  // The workers' runs start in the background: let them end before counting.
  executor_.Release({"{}", std::nullopt});
  WaitFinal("op-delete-0010");
  WaitFinal("op-delete-0011");
  EXPECT_EQ(executor_.requests().size(), 2u);
}

}  // namespace
}  // namespace zarn::api
