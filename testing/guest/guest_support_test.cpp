// The test guest's support code without a daemon: the software-emulation
// edit of a document as the system builds it (only the domain type and the
// CPU change, libvirt's topology and everything else stay), and the parsing
// of the guest's boot report.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "testing/guest/guest_agent.h"
#include "testing/guest/software_emulation.h"

namespace zarn::testing {
namespace {

namespace xml = hypervisor::xml;

// `document` without its root's type attribute and its <cpu>, serialised.
std::string WithoutTypeAndCpu(const std::string& document) {
  Result<xml::Document> parsed = xml::Document::Parse(document);
  EXPECT_TRUE(parsed);
  if (!parsed) return "";
  parsed->Root().RemoveAttribute("type");
  if (std::optional<xml::Element> cpu = parsed->Root().FirstChild("cpu")) cpu->Remove();
  return parsed->Serialize().value_or("");
}

TEST(SoftwareEmulatedDocumentTest, ChangesOnlyTheTypeAndTheCpuOfTheSystemsDocument) {
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const hypervisor::DomainDefinition definition = hypervisor::testing::BlankGuestDefinition(
      {.uuid = uuid,
       .owner_id = 7,
       .display_name = "emulated",
       .root_disk_path = "/var/tmp/" + hypervisor::RootVolumeName(uuid),
       .nvram_template = "/var/tmp/VARS.fd",
       .nvram_path = "/var/tmp/vars.fd"});
  Result<std::string> built = hypervisor::BuildDomainXML(definition);
  ASSERT_TRUE(built) << built.error().message();
  // libvirt adds a topology to the CPU it keeps; it must survive.
  Result<xml::Document> with_topology = xml::Document::Parse(*built);
  ASSERT_TRUE(with_topology);
  xml::Element topology = with_topology->Root().FirstChild("cpu")->AppendChild("topology");
  topology.SetAttribute("sockets", "1");
  const std::string original = with_topology->Serialize().value();

  Result<std::string> converted = SoftwareEmulatedDocument(original);
  ASSERT_TRUE(converted) << converted.error().message();
  Result<xml::Document> document = xml::Document::Parse(*converted);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->Root().AttributeOr("type"), "qemu");
  std::optional<xml::Element> cpu = document->Root().FirstChild("cpu");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->AttributeOr("mode"), "custom");
  std::optional<xml::Element> model = cpu->FirstChild("model");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->Text(), "qemu64");
  EXPECT_EQ(model->AttributeOr("fallback"), "allow");
  EXPECT_EQ(cpu->FirstChild("topology")->AttributeOr("sockets"), "1");
  EXPECT_EQ(WithoutTypeAndCpu(*converted), WithoutTypeAndCpu(original));

  EXPECT_FALSE(SoftwareEmulatedDocument("<network/>"));
  EXPECT_FALSE(SoftwareEmulatedDocument("<domain"));
}

TEST(GuestReportTest, KeepsEveryLineInOrderAndListsRepeatedKeys) {
  const GuestReport report = ParseGuestReport(
      "medium=disk\nseed-file=meta-data 00ff\naddress=192.0.2.10/24\nnot a pair\n"
      "route=default via 192.0.2.1\naddress=2001:db8::10/64\nerror=\nready=3.52");
  EXPECT_EQ(report.Value("medium"), "disk");
  EXPECT_EQ(report.Value("seed-file"), "meta-data 00ff");
  EXPECT_EQ(report.Values("address"), (std::vector<std::string>{"192.0.2.10/24", "2001:db8::10/64"}));
  EXPECT_EQ(report.Values("error"), std::vector<std::string>{""});
  EXPECT_EQ(report.Value("ready"), "3.52");
  EXPECT_EQ(report.Value("hostname"), std::nullopt);
  EXPECT_EQ(report.lines.size(), 7u);
}

}  // namespace
}  // namespace zarn::testing
