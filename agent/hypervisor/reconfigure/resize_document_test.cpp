// The resize document and the resource matches: the rewrite of a domain
// document as libvirt returns it, the layouts it refuses, the memory units
// and the definition match the resize and its reconciliation share. The
// rewrite of a created machine's document is checked against libvirt's
// schema with virt-xml-validate.
#include "agent/hypervisor/reconfigure/resize_document.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/reconfigure/resize_host_fixture.h"

namespace zarn::hypervisor {
namespace {

using managed_domain_testing::Describe;
using resize_testing::Interface;
using resize_testing::kGiB;
using resize_testing::kResources;
using resize_testing::ResizableDomainXml;
using resize_testing::ResizableMetadata;

// The resources that the fixture document describes: 2048 MiB is the 2097152 KiB of its memory
// element, and 100 Mbit/s is the 12208 KiB/s of its interface limits.
constexpr ResourceValues kSource{.vcpus = 2, .memory_mib = 2048, .disk_gib = 20, .bandwidth_mbps = 100};
// Every value differs from its counterpart in kSource, so a rewrite that left one of the four
// resources behind would not match these.
constexpr ResourceValues kTargets{.vcpus = 4, .memory_mib = 4096, .disk_gib = 30, .bandwidth_mbps = 200};

// For documents the test expects to parse; value() is taken with no expectation of its own.
ManagedDomainDocument Parsed(const std::string& xml) { return ParseManagedDomain(xml).value(); }

// A match is exact and never rounded: 2097151 KiB is one KiB short of 2048 MiB and fails. Unit
// names are matched whole, so kb works and MiBs does not, and the number must be plain digits
// without sign or space. In the last row 18014398509481984 MiB is 2^54, or 2^64 KiB: one more than
// the given 2^64-1 and too large for 64 bits, so rounding up would produce a false match.
TEST(MemoryValueMatchesMiBTest, ReadsEveryUnitLibvirtAcceptsAsPowersOf1024) {
  struct Case {
    const char* value;
    const char* unit;
    uint64_t mib;
    bool matches;
  } cases[] = {
      {"2097152", "", 2048, true},          {"2097152", "KiB", 2048, true},   {"2097152", "kb", 2048, true},
      {"2048", "MiB", 2048, true},          {"2048", "MB", 2048, true},       {"2", "GiB", 2048, true},
      {"2", "gb", 2048, true},              {"2147483648", "b", 2048, true},  {"2147483648", "bytes", 2048, true},
      {"2097151", "KiB", 2048, false},      {"2", "GiB", 2047, false},        {"2048", "TiB", 2048, false},
      {"2048", "MiBs", 2048, false},        {"+2048", "MiB", 2048, false},    {" 2048", "MiB", 2048, false},
      {"", "MiB", 0, false},                {"18446744073709551615", "KiB", 18014398509481984, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MemoryValueMatchesMiB(c.value, c.unit, c.mib), c.matches) << c.value << " " << c.unit << " " << c.mib;
  }
}

// Reads the rewritten text back through the parser, so the checks see what a later reader of the
// definition would see.
TEST(ResizeManagedDomainDocumentTest, WritesTheTargetsAndMarkersAndKeepsEverythingElse) {
  const std::string before = ResizableDomainXml(ResizableMetadata());
  // The last two arguments are the power and autostart from before the resize: true and false come
  // back as running and disabled in the metadata.
  Result<std::string> resized = ResizeManagedDomainDocument(before, kTargets, "op-resize-0001", true, false);
  ASSERT_TRUE(resized) << resized.error().message();
  const ManagedDomainDocument after = Parsed(*resized);
  const xml::Element domain = after.document.Root();

  EXPECT_EQ(domain.FirstChild("vcpu")->Text(), "4");
  // The element is edited in place, so the placement attribute of the original has to survive.
  EXPECT_EQ(domain.FirstChild("vcpu")->AttributeOr("placement"), "static");
  // Both elements switch from KiB to MiB, so text and unit must change together; 4096 left under
  // KiB would describe a guest of 4 MiB.
  for (const char* name : {"memory", "currentMemory"}) {
    EXPECT_EQ(domain.FirstChild(name)->Text(), "4096") << name;
    EXPECT_EQ(domain.FirstChild(name)->AttributeOr("unit"), "MiB") << name;
  }
  // The bandwidth replaced whole: the floor is gone, 200 Mbit/s is 24415 KiB/s.
  const xml::Element interface = *domain.FirstChild("devices")->FirstChild("interface");
  // Exactly one element shows that the new limits took the place of the old ones and were not
  // added beside them.
  ASSERT_EQ(interface.Children("bandwidth").size(), 1u);
  for (const char* direction : {"inbound", "outbound"}) {
    const xml::Element limit = *interface.FirstChild("bandwidth")->FirstChild(direction);
    // 200 Mbit/s is 25000000 bytes per second, or 24414.06 KiB/s. Rounding up keeps the limit from
    // falling below the bandwidth.
    EXPECT_EQ(limit.AttributeOr("average"), "24415");
    EXPECT_EQ(limit.AttributeOr("peak"), "24415");
    EXPECT_FALSE(limit.Attribute("floor"));
  }
  // Filter reference and MAC address are siblings of the replaced element. Without the first the
  // guest would lose its traffic rules, and without the second libvirt would generate a new
  // address when the document is defined.
  EXPECT_TRUE(interface.FirstChild("filterref"));
  EXPECT_TRUE(interface.FirstChild("mac"));

  // Starts from the metadata the document was built with, so fields not overwritten here, such as
  // root_volume and public_ip_cidr, hold what the rewrite must leave alone.
  ManagedMetadata expected = ResizableMetadata();
  expected.disk_gib = 30;
  expected.bandwidth_mbps = 200;
  expected.resources_transition_id = "op-resize-0001";
  expected.resources_transition_original_power = "running";
  expected.resources_transition_original_autostart = "disabled";
  EXPECT_EQ(after.metadata.disk_gib, expected.disk_gib);
  EXPECT_EQ(after.metadata.bandwidth_mbps, expected.bandwidth_mbps);
  EXPECT_EQ(after.metadata.resources_transition_id, expected.resources_transition_id);
  EXPECT_EQ(after.metadata.resources_transition_original_power, expected.resources_transition_original_power);
  EXPECT_EQ(after.metadata.resources_transition_original_autostart, expected.resources_transition_original_autostart);
  EXPECT_EQ(after.metadata.root_volume, expected.root_volume);
  EXPECT_EQ(after.metadata.public_ip_cidr, expected.public_ip_cidr);

  // The capacity is an argument because the domain document does not carry the size of the volume;
  // 30 GiB plays a volume that has already grown.
  EXPECT_TRUE(ManagedDefinitionMatchesResources(after.document, after.metadata, 30 * kGiB, kTargets));
  // The same document must fail against the old values, otherwise a matcher that accepts
  // everything would pass the line above.
  EXPECT_FALSE(ManagedDefinitionMatchesResources(after.document, after.metadata, 30 * kGiB, kSource));
}

TEST(ResizeManagedDomainDocumentTest, CurrentVcpusAndTheHundredMbitRateFollowTheTargets) {
  // Two of four vCPUs are online and currentMemory is absent: an optional attribute that must
  // follow the target, and an optional element that must not be added.
  const std::string before = ResizableDomainXml(
      ResizableMetadata(), "<memory unit='KiB'>2097152</memory><vcpu placement='static' current='2'>4</vcpu>");
  Result<std::string> resized = ResizeManagedDomainDocument(
      before, ResourceValues{.vcpus = 8, .memory_mib = 2048, .disk_gib = 20, .bandwidth_mbps = 100}, "op-resize-0001",
      false, true);
  ASSERT_TRUE(resized) << resized.error().message();
  const ManagedDomainDocument after = Parsed(*resized);
  const xml::Element vcpu = *after.document.Root().FirstChild("vcpu");
  EXPECT_EQ(vcpu.Text(), "8");
  // A current of 2 left in place would start the resized guest with two of its eight vCPUs online.
  EXPECT_EQ(vcpu.AttributeOr("current"), "8");
  EXPECT_FALSE(after.document.Root().FirstChild("currentMemory")) << "only an existing currentMemory is written";
  const xml::Element inbound =
      *after.document.Root().FirstChild("devices")->FirstChild("interface")->FirstChild("bandwidth")->FirstChild(
          "inbound");
  // 100 Mbit/s is 12500000 bytes per second, or 12207.03 KiB/s, rounded up to 12208.
  EXPECT_EQ(inbound.AttributeOr("average"), "12208");
  // The flags are the reverse of those in the test above, so both words of each marker are
  // covered.
  EXPECT_EQ(after.metadata.resources_transition_original_power, "stopped");
  EXPECT_EQ(after.metadata.resources_transition_original_autostart, "enabled");
}

// The first four rows lack or repeat an element that the rewrite needs exactly once. The last
// three add an element that describes vCPUs or memory a second time: a topology of 1 x 2 x 1
// allows two vCPUs and would contradict a target of four.
TEST(ResizeManagedDomainDocumentTest, RefusesLayoutsItCannotEdit) {
  const std::string incomplete = "managed VM resource definition is incomplete";
  const std::string unsupported = "managed VM resource layout does not support stopped resize";
  struct Case {
    const char* label;
    // Replaces the whole resources part of the fixture document, so an element left out of this
    // string is missing from the document.
    std::string resources;
    std::string interfaces;
    std::string message;
  } cases[] = {
      {"two interfaces", kResources, Interface() + Interface("52:54:00:aa:bb:02"), incomplete},
      {"no interface", kResources, "", incomplete},
      {"no vcpu", "<memory unit='KiB'>2097152</memory>", Interface(), incomplete},
      {"no memory", "<vcpu>2</vcpu>", Interface(), incomplete},
      {"vcpus", std::string(kResources) + "<vcpus><vcpu id='0' enabled='yes'/></vcpus>", Interface(), unsupported},
      {"maxMemory", std::string(kResources) + "<maxMemory slots='16' unit='KiB'>8388608</maxMemory>", Interface(),
       unsupported},
      {"cpu topology", std::string(kResources) + "<cpu><topology sockets='1' cores='2' threads='1'/></cpu>",
       Interface(), unsupported},
  };
  for (const Case& c : cases) {
    const std::string xml = ResizableDomainXml(ResizableMetadata(), c.resources, c.interfaces);
    Result<std::string> resized = ResizeManagedDomainDocument(xml, kTargets, "op-resize-0001", false, false);
    ASSERT_FALSE(resized) << c.label;
    EXPECT_EQ(Describe(resized.error()), "resource_layout_changed: " + c.message) << c.label;
    EXPECT_TRUE(Is(resized.error(), ErrConflict())) << c.label;
    const ManagedDomainDocument parsed = Parsed(xml);
    // The matcher refuses these layouts even where the numbers are right: the vcpus, maxMemory and
    // topology rows still hold 2 vCPUs and 2048 MiB.
    EXPECT_FALSE(ManagedDefinitionMatchesResources(parsed.document, parsed.metadata, 20 * kGiB, kSource)) << c.label;
  }
}

TEST(ManagedDefinitionMatchesResourcesTest, EachResourceAndItsRecordCount) {
  struct Case {
    const char* label;
    // Edits the four inputs by reference before the document is built; what a row leaves alone
    // stays at the values of kSource.
    std::function<void(std::string& resources, std::string& interfaces, ManagedMetadata&, uint64_t& capacity)> change;
    bool matches;
  } cases[] = {
      {"as created", [](auto&, auto&, auto&, auto&) {}, true},
      {"memory in GiB", [](std::string& r, auto&, auto&, auto&) {
         // 2 GiB equals 2048 MiB, and an absent currentMemory does not count against the match.
         r = "<memory unit='GiB'>2</memory><vcpu>2</vcpu>";
       }, true},
      {"current vcpus below the count", [](std::string& r, auto&, auto&, auto&) {
         // The maximum is right, but only one of the two vCPUs is online.
         r = "<memory unit='KiB'>2097152</memory><vcpu current='1'>2</vcpu>";
       }, false},
      {"current memory lower (ballooned)", [](std::string& r, auto&, auto&, auto&) {
         // 1048576 KiB is 1024 MiB, half of what the memory element grants.
         r = "<memory unit='KiB'>2097152</memory><currentMemory unit='KiB'>1048576</currentMemory><vcpu>2</vcpu>";
       }, false},
      {"one vcpu more", [](std::string& r, auto&, auto&, auto&) {
         r = "<memory unit='KiB'>2097152</memory><vcpu>3</vcpu>";
       }, false},
      {"volume one byte larger", [](auto&, auto&, auto&, uint64_t& capacity) { ++capacity; }, false},
      {"metadata disk size", [](auto&, auto&, ManagedMetadata& m, auto&) { m.disk_gib = 30; }, false},
      {"metadata bandwidth", [](auto&, auto&, ManagedMetadata& m, auto&) { m.bandwidth_mbps = 200; }, false},
      {"no peak", [](auto&, std::string& i, auto&, auto&) {
         // The outbound limit is complete; one missing peak on the inbound side is enough to fail.
         i = "<interface type='network'><source network='default'/><bandwidth><inbound average='12208'/>"
             "<outbound average='12208' peak='12208'/></bandwidth></interface>";
       }, false},
      {"no outbound", [](auto&, std::string& i, auto&, auto&) {
         i = "<interface type='network'><source network='default'/><bandwidth><inbound average='12208' "
             "peak='12208'/></bandwidth></interface>";
       }, false},
      {"rate of 101 Mbit/s", [](auto&, std::string& i, auto&, auto&) { i = Interface("52:54:00:aa:bb:01", "12330"); },
       false},
  };
  for (const Case& c : cases) {
    std::string resources = kResources;
    std::string interfaces = Interface();
    ManagedMetadata metadata = ResizableMetadata();
    // Exactly 20 * 2^30 bytes. The row that adds a single byte shows that the comparison is not
    // made in whole GiB.
    uint64_t capacity = 20 * kGiB;
    c.change(resources, interfaces, metadata, capacity);
    // The metadata is written into the document and read back, so a changed record is tested the
    // way it would be stored.
    const ManagedDomainDocument parsed = Parsed(ResizableDomainXml(metadata, resources, interfaces));
    EXPECT_EQ(ManagedDefinitionMatchesResources(parsed.document, parsed.metadata, capacity, kSource), c.matches)
        << c.label;
  }
}

TEST(ResizeLiveDocumentMatchesExpectedTest, NeedsTheMarkersAsCommittedAndTheTargets) {
  operation::ExpectedState expected = resize_testing::ResizeDescriptor();
  // Written with both flags true, so the markers say running and enabled; the checks below then
  // vary one input at a time.
  const std::string resized =
      ResizeManagedDomainDocument(ResizableDomainXml(ResizableMetadata()), kTargets, expected.transition_id, true, true)
          .value();
  EXPECT_EQ(ResizeLiveDocumentMatchesExpected(resized, expected, 30 * kGiB, true, true), true);
  EXPECT_EQ(ResizeLiveDocumentMatchesExpected(resized, expected, 30 * kGiB, false, true), false);
  EXPECT_EQ(ResizeLiveDocumentMatchesExpected(resized, expected, 30 * kGiB, true, false), false);
  // The document is right, but the volume still has its old size, so the resize does not count as
  // complete.
  EXPECT_EQ(ResizeLiveDocumentMatchesExpected(resized, expected, 20 * kGiB, true, true), false);
  // The same resources under another transition id belong to a different operation and must not be
  // taken for this one.
  expected.transition_id = "op-resize-0002";
  EXPECT_EQ(ResizeLiveDocumentMatchesExpected(resized, expected, 30 * kGiB, true, true), false);
  // A truncated document that cannot be parsed must not pass for a match.
  EXPECT_FALSE(ResizeLiveDocumentMatchesExpected("<domain", expected, 30 * kGiB, true, true));
}

// libvirt's own schema check of a created machine's document after the
// rewrite; skipped where virt-xml-validate is not installed.
TEST(ResizeManagedDomainDocumentTest, TheRewrittenCreationDocumentPassesLibvirtsSchema) {
  if (std::system("command -v virt-xml-validate >/dev/null 2>&1") != 0) GTEST_SKIP() << "no virt-xml-validate";
  // The other tests use a hand-written skeleton. This one starts from BuildDomainXML, so the
  // schema check covers the elements a created machine really has.
  DomainDefinition definition = testing::BlankGuestDefinition({.uuid = std::string(resize_testing::kUuid),
                                                               .owner_id = 42,
                                                               .display_name = "web-1",
                                                               .root_disk_path = "/var/lib/zarn/managed/" + RootVolumeName(resize_testing::kUuid),
                                                               .nvram_template = "/usr/share/OVMF/OVMF_VARS.fd",
                                                               .nvram_path = "/var/lib/zarn/nvram/vars.fd"});
  definition.vcpus = 2;
  definition.memory_mib = 2048;
  definition.bandwidth_mbps = 100;
  definition.filter_name = NetworkFilterName(resize_testing::kUuid);
  definition.networks = {NetworkAttachment{.bridge = "", .network = "default", .mac = "52:54:00:aa:bb:01"}};
  Result<std::string> created = BuildDomainXML(definition);
  ASSERT_TRUE(created) << created.error().message();
  Result<std::string> resized = ResizeManagedDomainDocument(*created, kTargets, "op-resize-0001", true, true);
  ASSERT_TRUE(resized) << resized.error().message();

  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path = "/tmp/zarn-resize-document-" + std::to_string(getpid()) + ".xml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the validator opens it.
  std::ofstream(path) << *resized;
  const int status = std::system(("virt-xml-validate " + path + " domain >/dev/null 2>&1").c_str());
  // Removed before the expectation, so the file is gone whether or not the check passes; the
  // message prints the document from memory.
  std::remove(path.c_str());
  EXPECT_EQ(status, 0) << *resized;
}

}  // namespace
}  // namespace zarn::hypervisor
