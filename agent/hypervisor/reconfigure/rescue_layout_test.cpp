// The rescue and normal boot layouts on domain documents as libvirt
// returns them: staging, its refusals, and the way back.
#include "agent/hypervisor/reconfigure/rescue_layout.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/reconfigure/resize_host_fixture.h"

namespace zarn::hypervisor {
namespace {

using managed_domain_testing::Describe;
using managed_domain_testing::RootDisk;

// The marker id and the ISO's file name carry the same key, as in a real staged definition.
constexpr const char* kTemplateId = "0123456789abcdef0123456789abcdef";
constexpr const char* kIso = "/var/lib/zarn/rescue/rescue-0123456789abcdef0123456789abcdef.iso";
// Lists hd before cdrom, the reverse of the legacy rescue pair, so entries left behind by staging
// could not pass for a valid layout.
constexpr const char* kOsWithBoot =
    "<os><type arch='x86_64' machine='q35'>hvm</type><boot dev='hd'/><boot dev='cdrom'/></os>";
// Carries a boot order of its own, which both staging and restoring have to strip while keeping
// the disk attached.
constexpr const char* kSeedDiskWithBoot =
    "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
    "<source file='/var/lib/zarn/seeds/seed.iso'/><target dev='sda' bus='sata'/><readonly/><boot order='3'/></disk>";

// A managed document with the given <os> and <devices> content.
std::string DomainWith(const std::string& os, const std::string& devices) {
  // The base document supplies the managed metadata that ParseManagedDomain needs; its own <os>
  // and <devices> are cut out and replaced below.
  std::string xml = resize_testing::ResizableDomainXml(resize_testing::ResizableMetadata(), resize_testing::kResources,
                                                       "");
  xml::Document document = xml::Document::Parse(xml).value();
  xml::Element domain = document.Root();
  domain.FirstChild("os")->Remove();
  domain.FirstChild("devices")->Remove();
  std::string text = document.Serialize().value();
  const std::string tail = "</domain>";
  // Inserts before the last closing tag, which is the root's. An empty `os` gives a document
  // without any <os>, as the refusal tests need.
  text.replace(text.rfind(tail), tail.size(), os + "<devices>" + devices + "</devices>" + tail);
  return text;
}

// One entry per disk in document order, "-" for a disk without <boot>, so a single comparison
// checks the number of disks, their sequence and their orders.
std::vector<std::string> BootOrders(const xml::Element& domain) {
  std::vector<std::string> orders;
  for (const xml::Element& disk : domain.FirstChild("devices")->Children("disk")) {
    std::optional<xml::Element> boot = disk.FirstChild("boot");
    orders.push_back(boot ? boot->AttributeOr("order") : "-");
  }
  return orders;
}

// Starts from a document with boot entries both in <os> and on the seed disk, so it shows the
// removal of old entries as well as the new order.
TEST(StageRescueBootTest, BootsTheIsoFirstAndTheRootDiskSecond) {
  ManagedDomainDocument parsed =
      ParseManagedDomain(DomainWith(kOsWithBoot, RootDisk() + kSeedDiskWithBoot)).value();
  ASSERT_TRUE(StageRescueBoot(parsed.document, kIso));

  const xml::Element domain = parsed.document.Root();
  EXPECT_TRUE(domain.FirstChild("os")->Children("boot").empty());
  // Root, seed (its order dropped, still attached), rescue disk last.
  EXPECT_EQ(BootOrders(domain), (std::vector<std::string>{"2", "-", "1"}));
  // Relies on the rescue disk being appended after the existing ones.
  const xml::Element rescue = domain.FirstChild("devices")->Children("disk").back();
  EXPECT_EQ(rescue.AttributeOr("type"), "file");
  EXPECT_EQ(rescue.AttributeOr("device"), "cdrom");
  EXPECT_EQ(rescue.FirstChild("driver")->AttributeOr("name"), "qemu");
  EXPECT_EQ(rescue.FirstChild("driver")->AttributeOr("type"), "raw");
  EXPECT_EQ(rescue.FirstChild("source")->AttributeOr("file"), kIso);
  EXPECT_EQ(rescue.FirstChild("target")->AttributeOr("dev"), "sdb");
  EXPECT_EQ(rescue.FirstChild("target")->AttributeOr("bus"), "sata");
  EXPECT_TRUE(rescue.FirstChild("readonly"));
}

// Each document breaks one precondition of the staging, and the exact message tells which check
// refused it.
TEST(StageRescueBootTest, RefusesDocumentsItCannotStage) {
  const std::string rescue_cdrom =
      "<disk type='file' device='cdrom'><source file='/x.iso'/><target dev='sdb' bus='sata'/></disk>";
  // A real disk, but on vdb: it must not be taken for the root disk, so together with the seed
  // CD-ROM it still leaves the root missing.
  const std::string data_disk = "<disk type='file' device='disk'><source file='/d.img'/><target dev='vdb'/></disk>";
  struct Case {
    std::string os;
    std::string devices;
    const char* refusal;
  } cases[] = {
      {"", RootDisk(), "invalid_domain: managed domain XML is incomplete"},
      {kOsWithBoot, RootDisk() + RootDisk(), "invalid_domain: managed domain contains multiple root disks"},
      {kOsWithBoot, RootDisk() + rescue_cdrom, "invalid_domain: managed rescue disk target is already in use"},
      {kOsWithBoot, data_disk + managed_domain_testing::kSeedDisk, "invalid_domain: managed root disk is missing"},
  };
  for (const Case& c : cases) {
    // Plain XML parsing is enough here, because staging looks at the element tree and not at the
    // managed metadata.
    xml::Document document = xml::Document::Parse(DomainWith(c.os, c.devices)).value();
    Result<void> staged = StageRescueBoot(document, kIso);
    ASSERT_FALSE(staged) << c.refusal;
    EXPECT_EQ(Describe(staged.error()), c.refusal);
  }
}

// Sets the three markers by hand to non-default values, since staging leaves the metadata alone;
// otherwise the checks that they were cleared would prove nothing.
TEST(RestoreNormalBootLayoutTest, UndoesTheStagingAndClearsTheMarkers) {
  const std::string normal = DomainWith(kOsWithBoot, RootDisk() + kSeedDiskWithBoot);
  ManagedDomainDocument parsed = ParseManagedDomain(normal).value();
  ASSERT_TRUE(StageRescueBoot(parsed.document, kIso));
  parsed.metadata.rescue_template_id = "0123456789abcdef0123456789abcdef";
  parsed.metadata.rescue_was_running = true;
  parsed.metadata.rescue_original_autostart = true;

  ASSERT_TRUE(RestoreNormalBootLayout(parsed.document, parsed.metadata));
  const xml::Element domain = parsed.document.Root();
  const std::vector<xml::Element> boots = domain.FirstChild("os")->Children("boot");
  ASSERT_EQ(boots.size(), 1u);
  EXPECT_EQ(boots[0].AttributeOr("dev"), "hd");
  // Two entries instead of three show that the rescue disk is gone. The seed's former order "3" is
  // not brought back.
  EXPECT_EQ(BootOrders(domain), (std::vector<std::string>{"-", "-"}));
  // The seed is a cdrom too, so its survival shows that removal goes by target sdb and not by
  // device type alone.
  EXPECT_EQ(domain.FirstChild("devices")->Children("disk")[1].FirstChild("target")->AttributeOr("dev"), "sda");
  EXPECT_EQ(parsed.metadata.rescue_template_id, "");
  EXPECT_FALSE(parsed.metadata.rescue_was_running);
  EXPECT_FALSE(parsed.metadata.rescue_original_autostart);

  // Restoring twice changes nothing more.
  const std::string once = parsed.document.Serialize().value();
  ASSERT_TRUE(RestoreNormalBootLayout(parsed.document, parsed.metadata));
  EXPECT_EQ(parsed.document.Serialize().value(), once);
}

TEST(RestoreNormalBootLayoutTest, RefusesADocumentWithoutOs) {
  // Parsing must succeed without <os>, or value() would fail here; the refusal checked below
  // therefore comes from the restore itself.
  ManagedDomainDocument parsed = ParseManagedDomain(DomainWith("", RootDisk())).value();
  Result<void> restored = RestoreNormalBootLayout(parsed.document, parsed.metadata);
  ASSERT_FALSE(restored);
  EXPECT_EQ(Describe(restored.error()), "invalid_domain: managed domain XML is incomplete");
}

// A staged rescue document, changed by `edit` before it is serialised.
std::string StagedWith(const std::function<void(xml::Element domain, ManagedMetadata& metadata)>& edit) {
  // The edit runs last, after the staging and the marker, so it can break either one. The result
  // is text again, which is the form ValidateRescueDefinition takes.
  return MutateDomainDocument(DomainWith(kOsWithBoot, RootDisk() + managed_domain_testing::kSeedDisk),
                              [&](xml::Document& document, ManagedMetadata& metadata) -> Result<void> {
                                if (Result<void> staged = StageRescueBoot(document, kIso); !staged) return staged;
                                metadata.rescue_template_id = kTemplateId;
                                edit(document.Root(), metadata);
                                return {};
                              })
      .value();
}

// Looks the disk up afresh on each call, so indexes shift once an edit removes a disk; at() throws
// on a bad index instead of reading past the end.
xml::Element Disk(const xml::Element& domain, size_t index) {
  return domain.FirstChild("devices")->Children("disk").at(index);
}

// Disks of a staged document: 0 root, 1 seed, 2 rescue.
void SetBoot(xml::Element disk, const char* order) {
  // Clears first, so the disk ends with one <boot> at most. A null order leaves it with none,
  // which is how the tests express a missing entry.
  for (xml::Element boot : disk.Children("boot")) boot.Remove();
  if (order != nullptr) disk.AppendChild("boot").SetAttribute("order", order);
}

// Turns the staged per-device form into the legacy one: the orders "2" and "1" disappear from the
// disks, and <os>, left without <boot> by the staging, gets cdrom and then hd. The sequence of the
// two appends matters, because the validation compares it.
void MakeLegacy(xml::Element domain) {
  for (size_t i = 0; i < 3; ++i) SetBoot(Disk(domain, i), nullptr);
  xml::Element os = *domain.FirstChild("os");
  os.AppendChild("boot").SetAttribute("dev", "cdrom");
  os.AppendChild("boot").SetAttribute("dev", "hd");
}

// Every case starts from a freshly staged, valid document and changes one aspect of it, so the
// expected message pins down the check that caught it. Cases that break the marker or the <os>
// entries are refused before any disk is looked at.
TEST(ValidateRescueDefinitionTest, AcceptsBothLayoutsAndRefusesEveryBrokenOne) {
  using Edit = std::function<void(xml::Element, ManagedMetadata&)>;
  // Shared by the cases that fail on the marker or on the form of the <os> boot entries.
  const char* kOrder = "rescue boot metadata or order is invalid";
  const char* kExactlyOne = "rescue boot must contain exactly one rescue disk and one managed root fallback";
  struct Case {
    std::string name;
    Edit edit;
    std::string refusal;  // empty: valid
  } cases[] = {
      {"as staged", [](xml::Element, ManagedMetadata&) {}, ""},
      {"legacy", [](xml::Element d, ManagedMetadata&) { MakeLegacy(d); }, ""},
      {"same path, written differently",
       [](xml::Element d, ManagedMetadata&) {
         // Lexical cleaning drops the doubled slash and the "." and resolves "rescue/..", which
         // leaves exactly kIso.
         Disk(d, 2).FirstChild("source")->SetAttribute("file",
                                                       "/var/lib//zarn/./rescue/../rescue/rescue-"
                                                       "0123456789abcdef0123456789abcdef.iso");
       },
       ""},
      {"another template's marker",
       [](xml::Element, ManagedMetadata& m) { m.rescue_template_id = "fedcba9876543210fedcba9876543210"; }, kOrder},
      {"no marker", [](xml::Element, ManagedMetadata& m) { m.rescue_template_id.clear(); }, kOrder},
      {"os boots hd only", [](xml::Element d, ManagedMetadata&) { d.FirstChild("os")->AppendChild("boot").SetAttribute("dev", "hd"); },
       kOrder},
      {"legacy pair reversed",
       [](xml::Element d, ManagedMetadata&) {
         // Both entries are still present, so this shows that their sequence counts and not just
         // their number.
         MakeLegacy(d);
         std::vector<xml::Element> boots = d.FirstChild("os")->Children("boot");
         boots[0].SetAttribute("dev", "hd");
         boots[1].SetAttribute("dev", "cdrom");
       },
       kOrder},
      {"root without order", [](xml::Element d, ManagedMetadata&) { SetBoot(Disk(d, 0), nullptr); },
       "managed root disk is not the rescue fallback boot device"},
      {"root first", [](xml::Element d, ManagedMetadata&) { SetBoot(Disk(d, 0), "1"); },
       "managed root disk is not the rescue fallback boot device"},
      {"legacy with an order on the root",
       [](xml::Element d, ManagedMetadata&) {
         // Order "2" would be right for the root in the per-device form; here it is refused
         // because <os> already gives the order.
         MakeLegacy(d);
         SetBoot(Disk(d, 0), "2");
       },
       "legacy rescue boot mixes global and per-device order"},
      {"rescue second", [](xml::Element d, ManagedMetadata&) { SetBoot(Disk(d, 2), "3"); },
       "managed rescue disk is not the first boot device"},
      {"another ISO",
       [](xml::Element d, ManagedMetadata&) { Disk(d, 2).FirstChild("source")->SetAttribute("file", "/tmp/x.iso"); },
       "rescue boot disk does not match the managed template"},
      {"writable", [](xml::Element d, ManagedMetadata&) { Disk(d, 2).FirstChild("readonly")->Remove(); },
       "rescue boot disk does not match the managed template"},
      {"qcow2 driver",
       [](xml::Element d, ManagedMetadata&) { Disk(d, 2).FirstChild("driver")->SetAttribute("type", "qcow2"); },
       "rescue boot disk does not match the managed template"},
      {"seed in the boot order", [](xml::Element d, ManagedMetadata&) { SetBoot(Disk(d, 1), "3"); },
       "an unmanaged disk participates in rescue boot order"},
      {"two rescue disks",
       [](xml::Element d, ManagedMetadata&) {
         // Built to pass every per-disk check: cdrom on sdb, raw driver, the right ISO, read-only,
         // order "1". Only the totals can refuse it, with two rescue disks and three booting ones.
         // The disk type and driver name are left out because the validation does not read them.
         xml::Element second = d.FirstChild("devices")->AppendChild("disk");
         second.SetAttribute("device", "cdrom");
         second.AppendChild("driver").SetAttribute("type", "raw");
         second.AppendChild("source").SetAttribute("file", kIso);
         second.AppendChild("target").SetAttribute("dev", "sdb");
         second.AppendChild("readonly");
         SetBoot(second, "1");
       },
       kExactlyOne},
      {"no rescue disk", [](xml::Element d, ManagedMetadata&) { Disk(d, 2).Remove(); }, kExactlyOne},
  };
  for (const Case& c : cases) {
    Result<void> valid = ValidateRescueDefinition(StagedWith(c.edit), kTemplateId, kIso);
    if (c.refusal.empty()) {
      // The message after << is evaluated only if the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(valid) << c.name << ": " << Describe(valid.error());
      continue;
    }
    // Ends the test on an unexpected success, before the next line would read an error that is not
    // there.
    ASSERT_FALSE(valid) << c.name;
    EXPECT_EQ(Describe(valid.error()), "rescue_definition_invalid: " + c.refusal) << c.name;
  }

  // Not a managed domain at all: the parser's refusal.
  Result<void> unmanaged = ValidateRescueDefinition("<domain><os/><devices/></domain>", kTemplateId, kIso);
  // The document has both <os> and <devices>, so what it lacks is the managed metadata, and the
  // parser's error must come through without the "rescue_definition_invalid" code.
  ASSERT_FALSE(unmanaged);
  // Compares the first 24 characters, the length of the code itself, and so leaves the wording of
  // the parser's message open.
  EXPECT_EQ(Describe(unmanaged.error()).substr(0, 24), "managed_metadata_missing");
}

}  // namespace
}  // namespace zarn::hypervisor
