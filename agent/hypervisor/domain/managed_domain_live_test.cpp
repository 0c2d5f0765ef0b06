// Managed domain documents against the running libvirt daemon
// ("qemu:///system"): a managed blank guest (a qcow2 disk without an
// operating system, booted by SeaBIOS) and an unmanaged domain beside it.
// Needs the daemon and KVM: scripts/setup starts the daemon.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/blank_guest_live_fixture.h"
#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using namespace std::chrono_literals;
using testing::CodeOf;
using testing::FreshUuid;

// The document without its <metadata> element, serialised by the XML
// layer: what libvirt wrote, in one spelling.
std::string WithoutMetadata(const std::string& xml) {
  // A parse failure is returned as text, so it shows up in the caller's string comparison.
  Result<xml::Document> document = xml::Document::Parse(xml);
  if (!document) return "unparsable: " + document.error().message();
  // Both sides of a comparison go through this same serialiser, so differences in quoting or
  // spacing of the input do not count.
  if (std::optional<xml::Element> metadata = document->Root().FirstChild("metadata")) metadata->Remove();
  return document->Serialize().value_or("");
}

// Counts the direct children of <devices>, and gives 0 when the text does not parse or has no such
// element. A count is compared where the order of devices may change.
size_t DeviceCount(const std::string& xml) {
  Result<xml::Document> document = xml::Document::Parse(xml);
  if (!document) return 0;
  std::optional<xml::Element> devices = document->Root().FirstChild("devices");
  return devices ? devices->Children().size() : 0;
}

// Sets up the two guests through the base fixture, which provides the libvirt table, the
// connection and both UUIDs.
class ManagedDomainLiveTest : public testing::BlankGuestLiveTest {
 protected:
  // The second domain gets a <metadata> holding only a foreign element, so it tests the check on
  // the first child and not merely the absence of metadata.
  ManagedDomainLiveTest()
      : BlankGuestLiveTest({.name = "managed-live",
                            .owner_id = 78,
                            .unmanaged_metadata = "<other:app xmlns:other='urn:other'>x</other:app>",
                            .start_event_loop = true}) {}
};

TEST_F(ManagedDomainLiveTest, FindsOnlyManagedDomains) {
  Result<Domain> managed = DomainByUUID(Background(), *api_, conn_.get(), managed_uuid_);
  ASSERT_TRUE(managed.has_value()) << managed.error().message();
  Result<ManagedDomain> document = RequireManagedDomain(*api_, managed->get());
  ASSERT_TRUE(document.has_value()) << document.error().message();
  EXPECT_EQ(document->metadata.template_id, "debian-12");
  // The stored volume name has to match the one derived from the domain's own UUID.
  EXPECT_EQ(document->metadata.root_volume, RootVolumeName(managed_uuid_));
  EXPECT_TRUE(RequirePersistentWithoutSnapshots(*api_, managed->get()).has_value());

  Result<Domain> unmanaged = DomainByUUID(Background(), *api_, conn_.get(), unmanaged_uuid_);
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_EQ(CodeOf(unmanaged.error()), "managed_metadata_missing");
  // DomainByUUID gives no handle for an unmanaged domain, so a direct lookup supplies one for
  // testing the checks themselves.
  Domain raw = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), unmanaged_uuid_.c_str()));
  ASSERT_TRUE(raw);
  EXPECT_EQ(CodeOf(RequireManagedDomain(*api_, raw.get()).error()), "managed_metadata_missing");
  // The managed check comes before persistence, snapshots and save image, so its error is the one
  // reported.
  EXPECT_EQ(CodeOf(RequirePersistentWithoutSnapshots(*api_, raw.get()).error()), "managed_metadata_missing");

  // A fresh UUID is well formed, so it passes the format check and fails only at the lookup.
  EXPECT_EQ(CodeOf(DomainByUUID(Background(), *api_, conn_.get(), FreshUuid()).error()), "vm_not_found");
}

TEST_F(ManagedDomainLiveTest, MetadataMutationRoundTripsAndKeepsWhatLibvirtWrote) {
  Result<Domain> domain = DomainByUUID(Background(), *api_, conn_.get(), managed_uuid_);
  ASSERT_TRUE(domain.has_value()) << domain.error().message();
  Result<ManagedDomain> before = RequireManagedDomain(*api_, domain->get());
  ASSERT_TRUE(before.has_value());

  // The ampersand and angle brackets in the name must be escaped in the XML and come back
  // unchanged after libvirt has stored and rewritten the document.
  const SnapshotMetadata entry{.key = std::string(32, 'e'),
                               .name = "before & after <upgrade>",
                               .consistency = "crash",
                               .size_bytes = 4096,
                               .created_at = 1700000000,
                               .description = "kept"};
  // This changes only the text; the host keeps the old definition until the define call below.
  Result<std::string> changed = MutateManagedMetadata(before->xml, [&](ManagedMetadata& metadata) -> Result<void> {
    metadata.settings_transition_id = "op-live-12345678";
    metadata.snapshots.push_back(entry);
    return {};
  });
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  // Defining XML with the name and UUID of an existing domain replaces its persistent definition.
  // The call returns a new handle, owned apart from the one in domain.
  Domain redefined = OwnDomain(*api_, api_->virDomainDefineXML(conn_.get(), changed->c_str()));
  ASSERT_TRUE(redefined) << CaptureLibvirtError(*api_, "virDomainDefineXML").message();

  // Reading back repeats the full validation, on the managed element as libvirt stored it.
  Result<ManagedDomain> after = RequireManagedDomain(*api_, redefined.get());
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->metadata.settings_transition_id, "op-live-12345678");
  ASSERT_EQ(after->metadata.snapshots.size(), 1u);
  EXPECT_EQ(after->metadata.snapshots[0], entry);
  // The mutation did not touch the policy, so decoding and writing the element again must not
  // alter it.
  EXPECT_EQ(after->metadata.platform_policy_json, before->metadata.platform_policy_json);
  // The rewrite kept everything outside the managed element as libvirt
  // wrote it (libvirt may reorder its controllers when it defines again).
  EXPECT_EQ(WithoutMetadata(*changed), WithoutMetadata(before->xml));
  // Compares numbers instead of text because this XML has been through libvirt again.
  EXPECT_EQ(DeviceCount(after->xml), DeviceCount(before->xml));
  // Two documents without devices would also have equal counts, so at least one controller is
  // required.
  EXPECT_NE(after->xml.find("<controller"), std::string::npos);
}

TEST_F(ManagedDomainLiveTest, StopWaitsForAGuestThatIgnoresThePowerButton) {
  Result<Domain> domain = DomainByUUID(Background(), *api_, conn_.get(), managed_uuid_);
  ASSERT_TRUE(domain.has_value()) << domain.error().message();

  // Stopped: nothing to do.
  StopOutcome stopped = StopForDefinitionChange(Background(), *api_, domain->get());
  EXPECT_FALSE(stopped.was_running);
  EXPECT_FALSE(stopped.error.has_value());

  ASSERT_EQ(api_->virDomainCreate(domain->get()), 0) << CaptureLibvirtError(*api_, "virDomainCreate").message();
  // The blank guest has no OS to act on the request: the wait ends with the
  // operation's context, uncertain, and the guest still runs.
  auto [ctx, cancel] = WithTimeout(Background(), 3s);
  StopOutcome running = StopForDefinitionChange(ctx, *api_, domain->get());
  cancel();
  EXPECT_TRUE(running.was_running);
  ASSERT_TRUE(running.error.has_value());
  EXPECT_TRUE(operation::IsUncertain(running.error));
  EXPECT_TRUE(Is(*running.error, DeadlineExceeded())) << running.error->message();
  // An uncertain outcome does not mean that the guest stopped; here it demonstrably did not.
  EXPECT_EQ(api_->virDomainIsActive(domain->get()), 1);

  // The guest will not react to a shutdown request, so it is stopped by force.
  ASSERT_EQ(api_->virDomainDestroyFlags(domain->get(), 0), 0);
  auto [ended, cancel_ended] = WithCancel(Background());
  cancel_ended();
  // With an ended context only the first read takes place, so success means that the daemon
  // already reports the domain shut off.
  EXPECT_TRUE(WaitForShutoff(ended, *api_, domain->get()).has_value());
}

}  // namespace
}  // namespace zarn::hypervisor
