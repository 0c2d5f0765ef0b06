// The rescue and normal boot layouts on domain documents as libvirt
// returns them: staging, its refusals, and the way back.
#include "agent/hypervisor/reconfigure/rescue_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/reconfigure/resize_host_fixture.h"

namespace zarn::hypervisor {
namespace {

using managed_domain_testing::Describe;
using managed_domain_testing::RootDisk;

constexpr const char* kIso = "/var/lib/zarn/rescue/rescue-0123456789abcdef0123456789abcdef.iso";
constexpr const char* kOsWithBoot =
    "<os><type arch='x86_64' machine='q35'>hvm</type><boot dev='hd'/><boot dev='cdrom'/></os>";
constexpr const char* kSeedDiskWithBoot =
    "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
    "<source file='/var/lib/zarn/seeds/seed.iso'/><target dev='sda' bus='sata'/><readonly/><boot order='3'/></disk>";

// A managed document with the given <os> and <devices> content.
std::string DomainWith(const std::string& os, const std::string& devices) {
  std::string xml = resize_testing::ResizableDomainXml(resize_testing::ResizableMetadata(), resize_testing::kResources,
                                                       "");
  xml::Document document = xml::Document::Parse(xml).value();
  xml::Element domain = document.Root();
  domain.FirstChild("os")->Remove();
  domain.FirstChild("devices")->Remove();
  std::string text = document.Serialize().value();
  const std::string tail = "</domain>";
  text.replace(text.rfind(tail), tail.size(), os + "<devices>" + devices + "</devices>" + tail);
  return text;
}

std::vector<std::string> BootOrders(const xml::Element& domain) {
  std::vector<std::string> orders;
  for (const xml::Element& disk : domain.FirstChild("devices")->Children("disk")) {
    std::optional<xml::Element> boot = disk.FirstChild("boot");
    orders.push_back(boot ? boot->AttributeOr("order") : "-");
  }
  return orders;
}

TEST(StageRescueBootTest, BootsTheIsoFirstAndTheRootDiskSecond) {
  ManagedDomainDocument parsed =
      ParseManagedDomain(DomainWith(kOsWithBoot, RootDisk() + kSeedDiskWithBoot)).value();
  ASSERT_TRUE(StageRescueBoot(parsed.document, kIso));

  const xml::Element domain = parsed.document.Root();
  EXPECT_TRUE(domain.FirstChild("os")->Children("boot").empty());
  // Root, seed (its order dropped, still attached), rescue disk last.
  EXPECT_EQ(BootOrders(domain), (std::vector<std::string>{"2", "-", "1"}));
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

TEST(StageRescueBootTest, RefusesDocumentsItCannotStage) {
  const std::string rescue_cdrom =
      "<disk type='file' device='cdrom'><source file='/x.iso'/><target dev='sdb' bus='sata'/></disk>";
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
    xml::Document document = xml::Document::Parse(DomainWith(c.os, c.devices)).value();
    Result<void> staged = StageRescueBoot(document, kIso);
    ASSERT_FALSE(staged) << c.refusal;
    EXPECT_EQ(Describe(staged.error()), c.refusal);
  }
}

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
  EXPECT_EQ(BootOrders(domain), (std::vector<std::string>{"-", "-"}));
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
  ManagedDomainDocument parsed = ParseManagedDomain(DomainWith("", RootDisk())).value();
  Result<void> restored = RestoreNormalBootLayout(parsed.document, parsed.metadata);
  ASSERT_FALSE(restored);
  EXPECT_EQ(Describe(restored.error()), "invalid_domain: managed domain XML is incomplete");
}

}  // namespace
}  // namespace zarn::hypervisor
