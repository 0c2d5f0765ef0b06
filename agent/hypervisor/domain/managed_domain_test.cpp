// Tests of the managed domain documents: recognition, validation and
// rewriting of the managed element, the expected-state check and the volume
// definition. The libvirt steps are in managed_domain_libvirt_test.cpp.
#include "agent/hypervisor/domain/managed_domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/managed_element.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"

namespace zarn::hypervisor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace managed_domain_testing;

// Replaces the first occurrence of `from` and leaves later ones alone. A missing `from` marks the
// test as failed but returns the text unchanged; the check is an EXPECT because ASSERT macros need
// a function that returns void.
std::string ReplaceOnce(std::string text, std::string_view from, std::string_view to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The round trip behind the other tests here: the fixture is written by WriteManagedMetadata, and
// inspecting it must give back the same root volume and snapshot list.
TEST(InspectManagedDomainTest, AcceptsAManagedDomain) {
  Result<InspectedDomain> inspected = InspectManagedDomain(GoodDomain());
  ASSERT_TRUE(inspected) << inspected.error().message();
  ASSERT_TRUE(inspected->managed());
  EXPECT_EQ(inspected->metadata->root_volume, RootVolumeName(kUuid));
  EXPECT_EQ(inspected->metadata->snapshots, GoodMetadata().snapshots);

  // Any prefix for the namespace.
  std::string prefixed = ReplaceOnce(GoodDomain(), "xmlns:zarn=", "xmlns:zc=");
  // The declaration is renamed first because "xmlns:zarn=" has no "zarn:" in it and this loop
  // would miss it. The search resumes at the place just replaced, and the loop ends because "zc:"
  // never contains "zarn:". The namespace URI has "zarn." and the disk paths "zarn/", so neither
  // is touched.
  for (size_t at = prefixed.find("zarn:"); at != std::string::npos; at = prefixed.find("zarn:", at)) {
    prefixed.replace(at, 5, "zc:");
  }
  EXPECT_TRUE(ParseManagedDomain(prefixed)) << prefixed;
}

// Inspection and parsing treat an unmanaged domain differently. InspectManagedDomain succeeds with
// managed() false and still hands over the document, while ParseManagedDomain turns the same input
// into a conflict error.
TEST(InspectManagedDomainTest, DomainsOfOthersAreNotManaged) {
  const std::string good = GoodDomain();
  const size_t begin = good.find("<metadata>");
  const size_t end = good.find("</metadata>") + std::string("</metadata>").size();
  const std::string without = good.substr(0, begin) + good.substr(end);
  // Cuts out the content between the tags: "<metadata>" is 10 characters and "</metadata>" is 11,
  // and `end` already lies behind the closing tag.
  const std::string managed_element = good.substr(begin + 10, end - begin - 10 - 11);
  // The third case keeps an intact managed element but puts it second, which shows that position
  // counts. The fourth keeps the local name and prefix and changes only the URI, which shows that
  // the name alone is not enough.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no metadata", without},
      {"empty metadata", good.substr(0, begin) + "<metadata/>" + good.substr(end)},
      {"another tool first", good.substr(0, begin) + "<metadata><other:app xmlns:other='urn:other'/>" +
                                 managed_element + "</metadata>" + good.substr(end)},
      {"zarn-cloud in another namespace",
       ReplaceOnce(good, "xmlns:zarn=\"https://zarn.cloud/schema/domain/1\"", "xmlns:zarn=\"https://example.org/x\"")},
  };
  for (const auto& [label, xml] : cases) {
    Result<InspectedDomain> inspected = InspectManagedDomain(xml);
    ASSERT_TRUE(inspected) << label << ": " << inspected.error().message();
    EXPECT_FALSE(inspected->managed()) << label;
    EXPECT_TRUE(inspected->document.Root().Is("domain")) << label;

    Result<ManagedDomainDocument> parsed = ParseManagedDomain(xml);
    ASSERT_FALSE(parsed) << label;
    EXPECT_EQ(Describe(parsed.error()), "managed_metadata_missing: domain is not managed by Zarn Cloud") << label;
    EXPECT_TRUE(Is(parsed.error(), ErrConflict()));
  }
}

// The <name> element is never closed, so the text is not well-formed. Such a failure is a plain
// error without a hypervisor code, unlike the managed_metadata_* errors of the other tests.
TEST(InspectManagedDomainTest, TextThatIsNotXmlFails) {
  Result<InspectedDomain> inspected = InspectManagedDomain("<domain><name>x</domain>");
  ASSERT_FALSE(inspected);
  EXPECT_THAT(inspected.error().message(), StartsWith("parse libvirt domain XML: "));
  EXPECT_EQ(FindHypervisorError(inspected.error()), nullptr);
}

// "twenty" fails in ParseNumber, travels through ReadScalar and is wrapped by ReadManagedMetadata.
// The public message stays general, and the wrapped detail is found only in the cause.
TEST(InspectManagedDomainTest, UndecodableElementIsInvalid) {
  const std::string xml = ReplaceOnce(GoodDomain(), "<zarn:disk-gib>20<", "<zarn:disk-gib>twenty<");
  Result<InspectedDomain> inspected = InspectManagedDomain(xml);
  ASSERT_FALSE(inspected);
  EXPECT_EQ(Describe(inspected.error()), "managed_metadata_invalid: Zarn Cloud domain metadata is invalid");
  const HypervisorError* found = FindHypervisorError(inspected.error());
  ASSERT_TRUE(found->cause());
  EXPECT_THAT(found->cause()->message(), HasSubstr("parse zarn-cloud domain metadata"));
}

// Each case breaks one rule of otherwise good metadata and names the exact public message. The
// values pass through the real writer and reader on the way, so the refusals come from validation
// of what was read back, not from the struct built here.
TEST(InspectManagedDomainTest, RefusesInconsistentMetadata) {
  struct Case {
    const char* label;
    std::function<void(ManagedMetadata&)> change;
    const char* message;
  };
  // Case holds bare `const char*` pointers taken from these strings with c_str(), so the strings
  // must stay alive and unchanged for as long as the table is used.
  const std::string ownership = "Zarn Cloud domain ownership metadata is incomplete";
  const std::string policy = "Zarn Cloud platform policy metadata is invalid";
  const std::string snapshot = "Zarn Cloud snapshot metadata is invalid";
  const std::string rescue = "Zarn Cloud rescue metadata is invalid";
  const std::string disk_transition = "Zarn Cloud disk transition metadata is invalid";
  const std::string transition = "Zarn Cloud operation transition metadata is invalid";
  // The lambdas get a fresh GoodMetadata() and change it in place. Some faults are subtle: "debian
  // 12" fails by its space, and the digest case puts one extra 0 in front of the digest, so the
  // policy is still readable JSON but no longer consistent.
  const std::vector<Case> cases = {
      {"bad template id", [](ManagedMetadata& m) { m.template_id = "debian 12"; }, ownership.c_str()},
      {"no template id", [](ManagedMetadata& m) { m.template_id.clear(); }, ownership.c_str()},
      {"foreign root volume",
       [](ManagedMetadata& m) { m.root_volume = RootVolumeName("1f8fad5b-d9cb-469f-a165-70867728950e"); },
       ownership.c_str()},
      {"display name", [](ManagedMetadata& m) { m.display_name = "web 1"; },
       "Zarn Cloud display name metadata is invalid"},
      {"empty platform policy", [](ManagedMetadata& m) { m.platform_policy_json.clear(); }, policy.c_str()},
      {"platform policy digest",
       [](ManagedMetadata& m) { m.platform_policy_json = ReplaceOnce(m.platform_policy_json, "\"digest\":\"", "\"digest\":\"0"); },
       policy.c_str()},
      {"snapshot created-at 0", [](ManagedMetadata& m) { m.snapshots[0].created_at = 0; }, snapshot.c_str()},
      {"snapshot size 0", [](ManagedMetadata& m) { m.snapshots[0].size_bytes = 0; }, snapshot.c_str()},
      {"snapshot consistency", [](ManagedMetadata& m) { m.snapshots[0].consistency = "app"; }, snapshot.c_str()},
      {"snapshot key", [](ManagedMetadata& m) { m.snapshots[0].key = std::string(32, 'A'); }, snapshot.c_str()},
      {"snapshot description",
       [](ManagedMetadata& m) { m.snapshots[0].description = std::string(1025, 'd'); }, snapshot.c_str()},
      {"duplicate snapshot keys",
       [](ManagedMetadata& m) {
         // The copy gets another name, so the equal key alone has to be enough for the duplicate
         // error.
         m.snapshots.push_back(m.snapshots[0]);
         m.snapshots[1].name = "again";
       },
       "Zarn Cloud snapshot metadata contains duplicates"},
      {"invalid entry before a duplicate",
       [](ManagedMetadata& m) {
         // The second entry is both a full duplicate and invalid by its zero time. The expected
         // message is the one for an invalid entry, which fixes the order: an entry's own validity
         // is reported ahead of the duplicate.
         m.snapshots.push_back(m.snapshots[0]);
         m.snapshots[1].created_at = 0;
       },
       snapshot.c_str()},
      {"pending cleanup volume", [](ManagedMetadata& m) { m.pending_cleanup_volume = "other.qcow2"; },
       "Zarn Cloud pending cleanup volume metadata is invalid"},
      {"rescue running without image", [](ManagedMetadata& m) { m.rescue_was_running = true; }, rescue.c_str()},
      {"rescue autostart without image", [](ManagedMetadata& m) { m.rescue_original_autostart = true; },
       rescue.c_str()},
      {"rescue image id", [](ManagedMetadata& m) { m.rescue_template_id = "rescue-1"; }, rescue.c_str()},
      {"disk transition kind alone", [](ManagedMetadata& m) { m.disk_transition_kind = "reinstall"; },
       disk_transition.c_str()},
      {"disk transition unknown kind",
       [](ManagedMetadata& m) {
         // The id is one that other tests accept, so only the kind can be the reason for the
         // refusal.
         m.disk_transition_kind = "resize";
         m.disk_transition_id = "op-12345678";
       },
       disk_transition.c_str()},
      {"disk transition short id",
       [](ManagedMetadata& m) {
         // "op-1234" has 7 characters. An 8-character id passes in
         // AcceptsOptionalMarkersWhenWellFormed, so the two tests together hold the lower limit in
         // place.
         m.disk_transition_kind = "snapshot_restore";
         m.disk_transition_id = "op-1234";
       },
       disk_transition.c_str()},
      {"settings transition of 7 characters", [](ManagedMetadata& m) { m.settings_transition_id = "op-1234"; },
       transition.c_str()},
      {"firewall transition", [](ManagedMetadata& m) { m.firewall_transition_id = "op 12345678"; },
       transition.c_str()},
  };
  for (const Case& c : cases) {
    // A new copy for each case keeps one case's change from leaking into the next.
    ManagedMetadata metadata = GoodMetadata();
    c.change(metadata);
    Result<InspectedDomain> inspected = InspectManagedDomain(DomainXml(metadata, RootDisk().c_str()));
    ASSERT_FALSE(inspected) << c.label;
    EXPECT_EQ(Describe(inspected.error()), std::string("managed_metadata_invalid: ") + c.message) << c.label;
    EXPECT_TRUE(Is(inspected.error(), ErrConflict())) << c.label;
  }

  // A UUID that is not canonical cannot own anything.
  Result<InspectedDomain> bad_uuid = InspectManagedDomain(
      DomainXml(GoodMetadata(), RootDisk().c_str(), "0f8fad5b-d9cb-669f-a165-70867728950e"));
  // The uuid differs from kUuid in one digit: the third group starts with 6 instead of 4, which is
  // the version digit of a UUID. The result is the same ownership error as for a bad template id.
  ASSERT_FALSE(bad_uuid);
  EXPECT_EQ(Describe(bad_uuid.error()), "managed_metadata_invalid: " + ownership);

  // The decoder's error is the cause of an undecodable policy; a failed
  // validation has none.
  ManagedMetadata empty_policy = GoodMetadata();
  empty_policy.platform_policy_json.clear();
  // The error is kept in a local because FindHypervisorError returns a pointer to look through,
  // and the temporary Result is gone after this statement. An empty text is not JSON, so here the
  // decoder itself fails.
  const Error undecodable = InspectManagedDomain(DomainXml(empty_policy, RootDisk().c_str())).error();
  EXPECT_TRUE(FindHypervisorError(undecodable)->cause().has_value());
  ManagedMetadata wrong_digest = GoodMetadata();
  // This text still decodes, and only the later digest check refuses it, so there is no underlying
  // error to attach as a cause.
  wrong_digest.platform_policy_json = ReplaceOnce(wrong_digest.platform_policy_json, "\"digest\":\"", "\"digest\":\"0");
  const Error invalid = InspectManagedDomain(DomainXml(wrong_digest, RootDisk().c_str())).error();
  EXPECT_FALSE(FindHypervisorError(invalid)->cause().has_value());
}

// The counterpart of the refusals: every marker is set at once in an accepted form. The values
// that depend on each other come together, namely the rescue flag with its image id and the disk
// transition kind with its id.
TEST(InspectManagedDomainTest, AcceptsOptionalMarkersWhenWellFormed) {
  ManagedMetadata metadata = GoodMetadata();
  metadata.pending_cleanup_volume = ReinstallVolumeName(kUuid, "op-12345678");
  metadata.rescue_template_id = std::string(32, 'c');
  metadata.rescue_was_running = true;
  metadata.disk_transition_kind = "reinstall";
  metadata.disk_transition_id = "op-12345678";
  metadata.settings_transition_id = "op-12345678";
  // The ids vary on purpose: this one has an underscore, the next is 80 characters long, and
  // "A1234567" has just 8 characters and starts with a capital.
  metadata.resources_transition_id = "op_12345678";
  metadata.network_transition_id = std::string(80, 'n');
  metadata.firewall_transition_id = "A1234567";
  // WriteIfSet leaves out an empty value, so this checks that a domain without a display-name
  // element is accepted.
  metadata.display_name.clear();
  // Undeclared keys in the policy are ignored.
  metadata.platform_policy_json = ReplaceOnce(metadata.platform_policy_json, "{", "{\"later\":true,");
  Result<InspectedDomain> inspected = InspectManagedDomain(DomainXml(metadata, RootDisk().c_str()));
  ASSERT_TRUE(inspected) << inspected.error().message();
  EXPECT_TRUE(inspected->managed());
}

// Separates two refusals. A vda disk with the wrong format, source type or volume name is a
// mismatch with the metadata, while a wrong number of otherwise good root disks gives the "exactly
// one" message.
TEST(InspectManagedDomainTest, RefusesRootDisksThatDoNotMatch) {
  const std::string qcow2 = RootDisk();
  const std::string cdrom_on_vda =
      "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='/x/rescue.iso'/>"
      "<target dev='vda' bus='sata'/></disk>";
  const std::string other_volume = RootDisk("qcow2", "/var/lib/zarn/managed/other-root.qcow2");
  const std::string block_source =
      "<disk type='block' device='disk'><driver name='qemu' type='qcow2'/><source dev='/dev/sdb'/>"
      "<target dev='vda' bus='virtio'/></disk>";
  const std::string mismatch = "managed_disk_invalid: managed root disk does not match its ownership metadata";
  const std::string not_one = "managed_disk_invalid: managed domain must have exactly one qcow2 vda root disk";
  // A good disk followed by a raw one reports the mismatch and not the count, so a disk that does
  // not match is refused before the disks are counted. Two good disks give a count of 2. The seed
  // disk alone and a CD-ROM on vda both give 0, since a CD-ROM is not a root disk whatever its
  // target.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {RootDisk("raw"), mismatch},
      {other_volume, mismatch},
      {block_source, mismatch},
      {qcow2 + RootDisk("raw"), mismatch},
      {qcow2 + qcow2, not_one},
      {std::string(kSeedDisk), not_one},
      {cdrom_on_vda, not_one},
  };
  for (const auto& [devices, expected] : cases) {
    Result<InspectedDomain> inspected = InspectManagedDomain(DomainXml(GoodMetadata(), devices.c_str()));
    ASSERT_FALSE(inspected) << devices;
    EXPECT_EQ(Describe(inspected.error()), expected) << devices;
  }
  // A null `devices` makes DomainXml leave out the <devices> element altogether, which has a
  // message of its own.
  Result<InspectedDomain> no_devices = InspectManagedDomain(DomainXml(GoodMetadata(), nullptr));
  ASSERT_FALSE(no_devices);
  EXPECT_EQ(Describe(no_devices.error()), "managed_disk_invalid: managed domain has no device definition");

  // The seed CD-ROM on sda beside one qcow2 vda disk passes.
  EXPECT_TRUE(InspectManagedDomain(DomainXml(GoodMetadata(), (std::string(kSeedDisk) + qcow2).c_str())));
}

// The foreign element is added behind the managed one, so the domain still counts as managed and
// the rewrite goes ahead.
TEST(MutateDomainDocumentTest, RewritesOnlyTheManagedElement) {
  const std::string original =
      ReplaceOnce(GoodDomain(), "</metadata>", "<other:app xmlns:other=\"urn:other\">kept?</other:app></metadata>");
  Result<std::string> mutated = MutateManagedMetadata(original, [](ManagedMetadata& metadata) -> Result<void> {
    metadata.settings_transition_id = "op-12345678";
    metadata.snapshots.clear();
    return {};
  });
  ASSERT_TRUE(mutated) << mutated.error().message();
  // ReplaceManagedElement empties <metadata> before it writes, so a neighbouring element of
  // another tool does not survive a mutation. Everything outside <metadata>, such as the
  // controller and the name checked next, must survive. The expected text has double quotes
  // because the serializer writes them, though the fixture uses single ones.
  EXPECT_THAT(*mutated, Not(HasSubstr("urn:other")));
  EXPECT_THAT(*mutated, HasSubstr("<controller type=\"usb\" index=\"0\" model=\"qemu-xhci\"/>"));
  EXPECT_THAT(*mutated, HasSubstr("<name>42:vm-0f8fad5bd9cb</name>"));

  Result<ManagedDomainDocument> reread = ParseManagedDomain(*mutated);
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(reread->metadata.settings_transition_id, "op-12345678");
  EXPECT_TRUE(reread->metadata.snapshots.empty());
  // The policy is JSON full of quotes stored as XML text; it must come back character for
  // character, or its digest check would be at risk.
  EXPECT_EQ(reread->metadata.platform_policy_json, GoodMetadata().platform_policy_json);
  std::optional<xml::Element> metadata = reread->document.Root().FirstChild("metadata");
  EXPECT_EQ(metadata->Children().size(), 1u);

  // An unchanged element rewrites to the same document.
  Result<std::string> same = MutateManagedMetadata(GoodDomain(), [](ManagedMetadata&) -> Result<void> { return {}; });
  ASSERT_TRUE(same);
  // Byte equality holds because the fixture itself comes from the same writer and serializer, and
  // the writer emits its fields in a fixed order.
  EXPECT_EQ(*same, GoodDomain());
}

// The disk's file and the root-volume field must agree, as RefusesRootDisksThatDoNotMatch shows. A
// change to only one of them would leave a document that ParseManagedDomain refuses, so the
// callback gets both and changes them in one step.
TEST(MutateDomainDocumentTest, ChangesDevicesAndMetadataTogether) {
  const std::string new_volume = SnapshotRestoreVolumeName(kUuid, "op-12345678");
  Result<std::string> mutated =
      MutateDomainDocument(GoodDomain(), [&](xml::Document& document, ManagedMetadata& metadata) -> Result<void> {
        for (xml::Element disk : document.Root().FirstChild("devices")->Children("disk")) {
          // The device test skips the seed CD-ROM, whose source must stay as it is. The directory
          // changes to /p as well and the reread still passes, so the match does not depend on the
          // old directory.
          if (disk.AttributeOr("device") == "disk") disk.FirstChild("source")->SetAttribute("file", "/p/" + new_volume);
        }
        metadata.root_volume = new_volume;
        return {};
      });
  ASSERT_TRUE(mutated) << mutated.error().message();
  Result<ManagedDomainDocument> reread = ParseManagedDomain(*mutated);
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(reread->metadata.root_volume, new_volume);
}

TEST(MutateDomainDocumentTest, Refusals) {
  const Error refused = NewError("mutation refused");
  Result<std::string> failed =
      MutateManagedMetadata(GoodDomain(), [&](ManagedMetadata&) -> Result<void> { return Fail(refused); });
  ASSERT_FALSE(failed);
  // The callback's own error comes back recognisable by identity, so callers can compare it with
  // the one they returned.
  EXPECT_TRUE(failed.error().SameAs(refused));

  bool called = false;
  Result<std::string> unmanaged = MutateDomainDocument("<domain><name>x</name></domain>",
                                                       [&](xml::Document&, ManagedMetadata&) -> Result<void> {
                                                         called = true;
                                                         return {};
                                                       });
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(Describe(unmanaged.error()), "managed_metadata_missing: domain is not managed by Zarn Cloud");
  // The ownership check comes before the callback, so a mutation never sees a domain that is not
  // managed.
  EXPECT_FALSE(called);

  // Text XML cannot carry never reaches libvirt.
  Result<std::string> unreadable = MutateManagedMetadata(GoodDomain(), [](ManagedMetadata& metadata) -> Result<void> {
    // The explicit length 4 takes in the control character U+0001, which XML 1.0 does not allow
    // even in escaped form. The callback succeeds, and the failure appears only when the result is
    // written out.
    metadata.hostname = std::string("web\x01", 4);
    return {};
  });
  ASSERT_FALSE(unreadable);
  EXPECT_THAT(unreadable.error().message(), StartsWith("marshal Zarn Cloud domain metadata: "));
}

TEST(ExpectedMutationStateTest, RequiresTheWantedKindAndAnOperationId) {
  operation::ExpectedState state;
  state.kind = "firewall";
  state.transition_id = "op-12345678";
  state.firewall_revision = 3;
  Result<operation::ExpectedState> ok = CheckExpectedMutationState(state, "firewall");
  ASSERT_TRUE(ok);
  // The state comes back whole, including firewall_revision, which the check does not need for its
  // own decision.
  EXPECT_EQ(*ok, state);

  struct Case {
    const char* label;
    std::optional<operation::ExpectedState> state;
    const char* kind;
  };
  // Each variant starts from the accepted state and changes one field, so the refusal can only
  // come from that field.
  operation::ExpectedState other_kind = state;
  other_kind.kind = "network-state";
  operation::ExpectedState short_id = state;
  short_id.transition_id = "op-1234";
  operation::ExpectedState bad_id = state;
  bad_id.transition_id = "op 12345678";
  // The third case passes the good state and changes only the wanted kind: "Firewall" against
  // "firewall" is refused, so the comparison is exact. All the cases share one error, and a caller
  // cannot tell an absent state from a malformed one.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "firewall"},
      {"other kind", other_kind, "firewall"},
      {"kind differs in case", state, "Firewall"},
      {"7-character id", short_id, "firewall"},
      {"bad id", bad_id, "firewall"},
  };
  for (const Case& c : cases) {
    Result<operation::ExpectedState> missing = CheckExpectedMutationState(c.state, c.kind);
    ASSERT_FALSE(missing) << c.label;
    EXPECT_EQ(Describe(missing.error()),
              "reconciliation_descriptor_missing: durable mutation reconciliation descriptor is missing")
        << c.label;
    EXPECT_TRUE(Is(missing.error(), ErrConflict()));
  }
  // A context that carries no expected state.
  EXPECT_FALSE(ExpectedMutationState(Background(), "firewall"));
}

}  // namespace
}  // namespace zarn::hypervisor
