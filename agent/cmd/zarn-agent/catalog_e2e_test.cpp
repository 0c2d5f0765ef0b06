// The image catalog through the signed request API, end to end: the test
// build of the agent whose imports may download from loopback, behind the
// real gateway and nginx, imports the test guest's images from a local
// HTTPS server into the host's fixed pools.
//
//   POST   /v1/templates            import the guest's QCOW2; a VM is created
//   DELETE /v1/templates/{id}       from it; deleting it is refused while a
//                                   domain definition names its image, and
//                                   succeeds once none does and the VM
//                                   (which has its own copy) is deleted
//   POST   /v1/rescue-templates     import the guest's bootable ISO under
//   POST   /v1/user-isos            the id derived from the operation id;
//   DELETE ...                      listed, then deleted
//   an import, a template update and a template deletion, each made
//   uncertain by killing the agent while its worker is held: fenced,
//   inspected, resolved, done again
//
// Everything a test makes lives in the host's directory and pools, which
// the host removes with its guests, also after a failure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "agent/auth/actor.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/records.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/tree.h"
#include "base/text/space.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"
#include "testing/e2e/fence_resolution.h"
#include "testing/e2e/image_server_host.h"
#include "testing/e2e/killed_agent.h"
#include "testing/e2e/vm_host.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using zarn::testing::AgentAnswer;
using zarn::testing::AgentRequest;
using zarn::testing::AgentSystem;
using zarn::testing::Flag;
using zarn::testing::Integer;
using zarn::testing::Member;
using zarn::testing::Parse;
using zarn::testing::Quote;
using zarn::testing::Show;
using zarn::testing::Text;
using zarn::testing::Virsh;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "catalog-e2e-panel-secret-3f9a1c07e2b8d465";
const std::string kAgentSecret = "catalog-e2e-agent-secret-7c2e95a0b4d1f386";
const std::string kAgentId = "49";
constexpr int64_t kOwner = 9;
constexpr int64_t kSuperAdminId = 2;
constexpr auto kCompletionWait = 5min;
constexpr auto kHoldWait = 60s;

std::string FreshSuffix() { return HexLower(RandomBytes(5).value()); }

auth::Actor Manager(std::string operation_id) { return zarn::testing::ManagerActor(kOwner, std::move(operation_id)); }
auth::Actor SuperAdmin(std::string operation_id) {
  return zarn::testing::SuperAdminActor(kSuperAdminId, std::move(operation_id));
}

// The id the agent gives a rescue image or user ISO imported without one.
std::string CatalogIdOf(std::string_view operation_id) {
  return Sha256Hex("zarn-cloud-catalog:" + std::string(operation_id)).substr(0, 32);
}

// The items of `list` (an array member of a listing) whose "id" is `id`.
int CountWithId(const json::Value& listing, std::string_view list, std::string_view id) {
  const json::Value& items = Member(listing, list);
  const json::Value::Array* array = items.AsArray();
  if (array == nullptr) {
    ADD_FAILURE() << "no array \"" << list << "\" in " << Show(listing);
    return -1;
  }
  int count = 0;
  for (const json::Value& item : *array) count += Text(item, "id") == id ? 1 : 0;
  return count;
}

// What the test knows of a served file.
struct ServedImage {
  std::string url;
  std::string sha256;
  int64_t size_bytes = 0;
};

class CatalogEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
    suffix_ = FreshSuffix();

    Result<std::unique_ptr<zarn::testing::ImageServerHost>> started =
        zarn::testing::ImageServerHost::Start({.agent_binary = ZARN_AGENT_BINARY,
                                               .gateway_binary = ZARN_GATEWAY_BINARY,
                                               .agent_id = kAgentId,
                                               .agent_secret = kAgentSecret,
                                               .panel_secret = kPanelSecret,
                                               .directory_prefix = "zarn-catalog-e2e",
                                               .configuration_fifo = true},
                                              suffix_);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    served_ = std::move(*started);
    host_ = &served_->host();
    system_ = &host_->system();
    disk_ = Served(served_->DiskUrl(), served_->images().disk);
    iso_ = Served(served_->IsoUrl(), served_->images().iso);
  }

  void TearDown() override {
    if (served_ != nullptr) {
      const std::string log = system_->AgentLog();
      EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    }
    served_.reset();  // guests, pools (with every catalog volume), directory; the server
  }

  // What the test knows of `file`, which the server serves at `url`.
  static ServedImage Served(const std::string& url, const std::string& file) {
    Result<std::string> digest = zarn::testing::RunShell("sha256sum " + zarn::testing::ShellQuote(file));
    EXPECT_TRUE(digest.has_value()) << digest.error().message();
    return {.url = url,
            .sha256 = digest ? digest->substr(0, 64) : "",
            .size_bytes = static_cast<int64_t>(std::filesystem::file_size(file))};
  }

  std::string TemplateImport(const std::string& id) const {
    return R"({"id":)" + Quote(id) + R"(,"name":)" + Quote("Test guest " + id) + R"(,"source_url":)" +
           Quote(disk_.url) +
           R"(,"os_family":"debian","version":"12","architecture":"x86_64","revision":1,"generation_token":)" +
           Quote("generation-" + id) + "}";
  }

  // The completion of the import of the served disk as template `id`.
  json::Value ImportTemplate(const std::string& id, const std::string& operation_id) {
    return Dispatch(
        {.method = "POST", .target = "/v1/templates", .body = TemplateImport(id), .actor = SuperAdmin(operation_id)});
  }

  AgentAnswer Send(const AgentRequest& request) {
    Result<AgentAnswer> answer = system_->Send(request);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer ? *answer : AgentAnswer{};
  }

  // A mutation answered 202; its completion once the panel has received it
  // and the agent has its acknowledgement.
  json::Value Dispatch(const AgentRequest& request) {
    const AgentAnswer answer = Send(request);
    EXPECT_EQ(answer.status, 202) << request.method << " " << request.target << ": " << answer.body;
    Result<json::Value> completion = system_->WaitCompletionAcknowledged(request.actor.operation_id, kCompletionWait);
    EXPECT_TRUE(completion.has_value()) << completion.error().message();
    return completion ? *completion : json::Value();
  }

  // A listing answered 200.
  json::Value List(const std::string& target, const auth::Actor& actor) {
    const AgentAnswer answer = Send({.method = "GET", .target = target, .actor = actor});
    EXPECT_EQ(answer.status, 200) << target << ": " << answer.body;
    return Parse(answer.body);
  }

  // Makes the catalog mutation `request` uncertain by killing the agent while
  // its worker is held, checks its fenced record, that `blocked` is refused
  // while the fence stands, and the inspection (the catalog reconciler's
  // `evidence_code`, inconclusive: the worker might have run), then resolves
  // the fence as not applied citing that inspection.
  void ExpectKilledMutationResolved(const AgentRequest& request, const AgentRequest& blocked, std::string_view action,
                                    std::string_view resource_id, std::string_view evidence_code) {
    const std::string& operation_id = request.actor.operation_id;
    const json::Value record =
        zarn::testing::ExpectKilledUnconfirmed(*system_, request, SuperAdmin(""), kHoldWait, kCompletionWait);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(Text(record, "status"), "failed") << Show(record);
    EXPECT_EQ(Text(Member(record, "error"), "code"), "result_unconfirmed") << Show(record);
    EXPECT_EQ(Text(record, "resource_id"), resource_id);

    // The item stays blocked until the fence is resolved.
    const AgentAnswer refused = Send(blocked);
    EXPECT_NE(refused.status, 202) << refused.body;

    const json::Value inspection = Inspection(operation_id);
    EXPECT_EQ(Text(inspection, "action"), action) << Show(inspection);
    EXPECT_EQ(Text(inspection, "resource_id"), resource_id);
    EXPECT_EQ(Text(inspection, "request_fingerprint"), Text(record, "fingerprint"));
    EXPECT_EQ(Text(inspection, "operation_status"), "failed");
    if (!evidence_code.empty()) {
      EXPECT_EQ(Text(inspection, "error_code"), evidence_code) << Show(inspection);
    }
    EXPECT_EQ(Text(inspection, "outcome"), "uncertain") << Show(inspection);
    EXPECT_EQ(Text(inspection, "effect_resolution"), "inconclusive");
    EXPECT_EQ(Text(inspection, "fence_state"), "active");
    EXPECT_TRUE(Flag(inspection, "fence_resolution_required"));

    ASSERT_NO_FATAL_FAILURE(
        zarn::testing::ResolveFenceCiting(*system_, operation_id, inspection, "not_applied", SuperAdmin(operation_id)));
  }

  json::Value Inspection(const std::string& operation_id) {
    return zarn::testing::InspectOperation(*system_, operation_id, SuperAdmin(""));
  }

  static bool TemplateImageDefined(const std::string& id) {
    return Virsh("vol-info --pool " + std::string(hypervisor::kTemplatePool) + " " + hypervisor::TemplateVolumeName(id))
        .has_value();
  }

  // The path of template `id`'s image as libvirt reports it.
  std::string TemplateImagePath(const std::string& id) {
    Result<std::string> path =
        Virsh("vol-path --pool " + std::string(hypervisor::kTemplatePool) + " " + hypervisor::TemplateVolumeName(id));
    EXPECT_TRUE(path.has_value()) << path.error().message();
    return path ? std::string(zarn::TrimSpace(*path)) : "";
  }

  // Defines (does not start) a domain of its own whose disk is the file
  // `image`, as a definition made by hand beside the agent would be; its
  // uuid. The host removes it at the end.
  Result<std::string> DefineDomainUsing(const std::string& image) {
    const std::string hex = HexLower(RandomBytes(16).value());
    const std::string uuid = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                             hex.substr(16, 4) + "-" + hex.substr(20);
    host_->RemoveGuestAtEnd(uuid);
    const std::string xml_path = system_->directory() + "/holder-" + suffix_ + ".xml";
    std::ofstream(xml_path) << "<domain type='kvm'><name>zarn-e2e-holder-" << suffix_ << "</name><uuid>" << uuid
                            << "</uuid><memory unit='MiB'>64</memory><os><type arch='x86_64'>hvm</type></os>"
                            << "<devices><disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
                            << "<source file='" << image << "'/><target dev='vda' bus='virtio'/></disk>"
                            << "</devices></domain>";
    Result<std::string> defined = Virsh("define " + zarn::testing::ShellQuote(xml_path));
    if (!defined) return Fail(defined.error());
    return uuid;
  }

  std::unique_ptr<zarn::testing::ImageServerHost> served_;  // the server and the host trusting it
  zarn::testing::BlankGuestHost* host_ = nullptr;
  ServedImage disk_;
  ServedImage iso_;
  AgentSystem* system_ = nullptr;
  std::string suffix_;
};

// The virtual size that qemu-img reads in `file`, -1 when it cannot.
int64_t VirtualSize(const std::string& file) {
  Result<std::string> info = zarn::testing::RunShell("qemu-img info --output=json " + zarn::testing::ShellQuote(file));
  if (!info) return -1;
  Result<json::Value> parsed = json::ParseValue(*info);
  return parsed ? Integer(*parsed, "virtual-size") : -1;
}

void ExpectDeleted(const json::Value& completion, std::string_view resource_type, std::string_view id) {
  EXPECT_EQ(Text(completion, "status"), "succeeded") << Show(completion);
  const json::Value& result = Member(completion, "result");
  EXPECT_EQ(Text(result, "resource_type"), resource_type) << Show(completion);
  EXPECT_EQ(Text(result, "id"), id);
  for (std::string_view flag :
       {"deleted", "managed_image_absent", "managed_metadata_absent", "managed_artifacts_absent"}) {
    EXPECT_TRUE(Flag(result, flag)) << flag << ": " << Show(completion);
  }
}

// A template imported over HTTPS with no checksum given: its entry carries
// the computed digest and the image's virtual size; a VM is created from
// it; the template cannot be deleted while a domain definition names its
// image (the VM has its own copy, so it does not hold the template); once
// the VM is deleted through the API, the template is deleted too.
TEST_F(CatalogEndToEndTest, ImportedTemplateCreatesAVmAndIsDeletedUnlessADefinitionUsesIt) {
  const std::string id = "guest-" + suffix_;
  const json::Value imported = ImportTemplate(id, "catalog-import-" + suffix_);
  ASSERT_EQ(Text(imported, "status"), "succeeded") << Show(imported) << "\n" << system_->AgentLog();
  EXPECT_EQ(Text(imported, "resource_id"), "template:" + id);
  const json::Value& entry = Member(imported, "result");
  EXPECT_EQ(Text(entry, "id"), id) << Show(imported);
  EXPECT_EQ(Text(entry, "name"), "Test guest " + id);
  EXPECT_EQ(Text(entry, "sha256"), disk_.sha256);
  EXPECT_EQ(Integer(entry, "size_bytes"), disk_.size_bytes);
  EXPECT_EQ(Integer(entry, "virtual_size_bytes"), VirtualSize(served_->images().disk));
  EXPECT_EQ(Integer(entry, "revision"), 1);
  EXPECT_EQ(Text(entry, "generation_token"), "generation-" + id);

  const json::Value listed = List("/v1/templates", SuperAdmin(""));
  EXPECT_EQ(CountWithId(listed, "templates", id), 1) << Show(listed);
  EXPECT_EQ(CountWithId(listed, "templates", host_->blank_template().id), 1) << Show(listed);

  hypervisor::ImageTemplate from_catalog;
  from_catalog.id = id;
  from_catalog.revision = static_cast<uint64_t>(Integer(entry, "revision"));
  from_catalog.generation_token = Text(entry, "generation_token");
  const hypervisor::CreateVMRequest creation = zarn::testing::BlankGuestCreation(
      from_catalog, host_->network().selector(), "catalog-" + suffix_, 1, "45.67.89.31/24");
  Result<std::string> created = host_->CreateRunningGuest(creation, Manager("catalog-create-" + suffix_));
  ASSERT_TRUE(created.has_value()) << created.error().message();

  // A definition that names the template's image itself holds it; the
  // refusal changes nothing.
  Result<std::string> holder = DefineDomainUsing(TemplateImagePath(id));
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  const json::Value in_use = Dispatch({.method = "DELETE",
                                       .target = "/v1/templates/" + id,
                                       .actor = SuperAdmin("catalog-delete-in-use-" + suffix_)});
  EXPECT_EQ(Text(in_use, "status"), "failed") << Show(in_use);
  EXPECT_EQ(Text(in_use, "error_code"), "template_in_use") << Show(in_use);
  EXPECT_FALSE(Flag(in_use, "effect_may_have_applied")) << Show(in_use);
  EXPECT_EQ(CountWithId(List("/v1/templates", SuperAdmin("")), "templates", id), 1);
  zarn::testing::RemoveGuestArtifacts(*holder);

  // The VM is deleted through the API (powered off first, so the graceful
  // deletion need not wait for a guest that ignores ACPI), then the
  // template.
  const std::string vm_path = "/v1/vms/" + *created;
  const json::Value destroyed = Dispatch({.method = "POST",
                                          .target = vm_path + "/actions",
                                          .body = R"({"action":"destroy"})",
                                          .actor = Manager("catalog-vm-destroy-" + suffix_)});
  ASSERT_EQ(Text(destroyed, "status"), "succeeded") << Show(destroyed);
  const json::Value vm_deleted = Dispatch({.method = "DELETE",
                                           .target = vm_path,
                                           .body = R"({"remove_managed_disks":true})",
                                           .actor = Manager("catalog-vm-delete-" + suffix_)});
  ASSERT_EQ(Text(vm_deleted, "status"), "succeeded") << Show(vm_deleted);
  EXPECT_FALSE(Virsh("dominfo " + *created).has_value());

  const json::Value deleted = Dispatch({.method = "DELETE",
                                        .target = "/v1/templates/" + id,
                                        .actor = SuperAdmin("catalog-delete-" + suffix_)});
  ExpectDeleted(deleted, "template", id);
  EXPECT_EQ(CountWithId(List("/v1/templates", SuperAdmin("")), "templates", id), 0);
  EXPECT_FALSE(TemplateImageDefined(id));
}

// The guest's bootable ISO as a rescue image and as a user's ISO, both
// without an id: each is stored under the id derived from its operation
// id, listed (the ISO only for its owner) and deleted.
TEST_F(CatalogEndToEndTest, RescueImageAndUserIsoAreImportedListedAndDeleted) {
  const std::string rescue_operation = "catalog-rescue-" + suffix_;
  const std::string rescue_id = CatalogIdOf(rescue_operation);
  const json::Value rescue = Dispatch(
      {.method = "POST",
       .target = "/v1/rescue-templates",
       .body = R"({"name":)" + Quote("Rescue " + suffix_) + R"(,"source_url":)" + Quote(iso_.url) + "}",
       .actor = SuperAdmin(rescue_operation)});
  ASSERT_EQ(Text(rescue, "status"), "succeeded") << Show(rescue) << "\n" << system_->AgentLog();
  EXPECT_EQ(Text(rescue, "resource_id"), "rescue-template:" + rescue_id);
  EXPECT_EQ(Text(Member(rescue, "result"), "id"), rescue_id) << Show(rescue);
  EXPECT_EQ(Text(Member(rescue, "result"), "sha256"), iso_.sha256);
  EXPECT_EQ(Integer(Member(rescue, "result"), "size_bytes"), iso_.size_bytes);

  const std::string iso_operation = "catalog-iso-" + suffix_;
  const std::string iso_id = CatalogIdOf(iso_operation);
  const json::Value iso = Dispatch({.method = "POST",
                                    .target = "/v1/user-isos",
                                    .body = R"({"name":"Installer","source_url":)" + Quote(iso_.url) + "}",
                                    .actor = Manager(iso_operation)});
  ASSERT_EQ(Text(iso, "status"), "succeeded") << Show(iso) << "\n" << system_->AgentLog();
  EXPECT_EQ(Text(iso, "resource_id"), "user-iso:" + std::to_string(kOwner) + ":" + iso_id);
  EXPECT_EQ(Text(Member(iso, "result"), "id"), iso_id) << Show(iso);
  EXPECT_EQ(Integer(Member(iso, "result"), "owner_id"), kOwner);
  EXPECT_EQ(Text(Member(iso, "result"), "sha256"), iso_.sha256);

  EXPECT_EQ(CountWithId(List("/v1/rescue-templates", SuperAdmin("")), "templates", rescue_id), 1);
  EXPECT_EQ(CountWithId(List("/v1/user-isos", Manager("")), "user_isos", iso_id), 1);
  const std::string other_owner = "/v1/user-isos?owner_id=" + std::to_string(kOwner + 1);
  EXPECT_EQ(CountWithId(List(other_owner, SuperAdmin("")), "user_isos", iso_id), 0);

  ExpectDeleted(Dispatch({.method = "DELETE",
                          .target = "/v1/rescue-templates/" + rescue_id,
                          .actor = SuperAdmin("catalog-rescue-delete-" + suffix_)}),
                "rescue_template", rescue_id);
  const json::Value iso_deleted = Dispatch(
      {.method = "DELETE", .target = "/v1/user-isos/" + iso_id, .actor = Manager("catalog-iso-delete-" + suffix_)});
  ExpectDeleted(iso_deleted, "user_iso", iso_id);
  EXPECT_EQ(Integer(Member(iso_deleted, "result"), "owner_id"), kOwner);
  EXPECT_EQ(CountWithId(List("/v1/rescue-templates", SuperAdmin("")), "templates", rescue_id), 0);
  EXPECT_EQ(CountWithId(List("/v1/user-isos", Manager("")), "user_isos", iso_id), 0);
}

// A template import killed before its worker downloaded anything: fenced
// "result_unconfirmed"; the inspection finds neither volume on the host
// ("import_not_completed"), though the verdict stays the administrator's
// since the worker might have been running; once the fence is resolved the
// same template imports under a new operation id.
TEST_F(CatalogEndToEndTest, KilledImportIsInspectedResolvedAndImportedAgain) {
  const std::string id = "killed-" + suffix_;
  const std::string resource = "template:" + id;
  ExpectKilledMutationResolved({.method = "POST",
                                .target = "/v1/templates",
                                .body = TemplateImport(id),
                                .actor = SuperAdmin("catalog-killed-import-" + suffix_)},
                               {.method = "POST",
                                .target = "/v1/templates",
                                .body = TemplateImport(id),
                                .actor = SuperAdmin("catalog-blocked-import-" + suffix_)},
                               "import-template", resource, "import_not_completed");
  EXPECT_FALSE(TemplateImageDefined(id));

  const json::Value imported = ImportTemplate(id, "catalog-import-again-" + suffix_);
  ASSERT_EQ(Text(imported, "status"), "succeeded") << Show(imported) << "\n" << system_->AgentLog();
  EXPECT_EQ(Text(Member(imported, "result"), "sha256"), disk_.sha256);
  EXPECT_EQ(CountWithId(List("/v1/templates", SuperAdmin("")), "templates", id), 1);
}

// A template update and a template deletion, each killed with the agent
// before its worker touched the host: inspected (the update reads no host
// evidence; the deletion finds both volumes still there), resolved, and
// carried out again.
TEST_F(CatalogEndToEndTest, KilledUpdateAndDeletionAreInspectedResolvedAndDoneAgain) {
  const std::string id = "killed-change-" + suffix_;
  const std::string resource = "template:" + id;
  const json::Value imported = ImportTemplate(id, "catalog-change-import-" + suffix_);
  ASSERT_EQ(Text(imported, "status"), "succeeded") << Show(imported) << "\n" << system_->AgentLog();

  const std::string rename = R"({"name":"Renamed )" + id + R"("})";
  const std::string entry = "/v1/templates/" + id;
  ExpectKilledMutationResolved(
      {.method = "PATCH", .target = entry, .body = rename, .actor = SuperAdmin("catalog-killed-update-" + suffix_)},
      {.method = "PATCH", .target = entry, .body = rename, .actor = SuperAdmin("catalog-blocked-update-" + suffix_)},
      "update-template", resource, "");
  const json::Value renamed = Dispatch(
      {.method = "PATCH", .target = entry, .body = rename, .actor = SuperAdmin("catalog-update-again-" + suffix_)});
  EXPECT_EQ(Text(renamed, "status"), "succeeded") << Show(renamed);
  EXPECT_EQ(Text(Member(renamed, "result"), "name"), "Renamed " + id) << Show(renamed);

  ExpectKilledMutationResolved(
      {.method = "DELETE", .target = entry, .actor = SuperAdmin("catalog-killed-delete-" + suffix_)},
      {.method = "DELETE", .target = entry, .actor = SuperAdmin("catalog-blocked-delete-" + suffix_)},
      "delete-template", resource, "delete_not_completed");
  EXPECT_TRUE(TemplateImageDefined(id));
  ExpectDeleted(Dispatch({.method = "DELETE", .target = entry, .actor = SuperAdmin("catalog-delete-again-" + suffix_)}),
                "template", id);
  EXPECT_FALSE(TemplateImageDefined(id));
}

}  // namespace
}  // namespace zarn::agent
