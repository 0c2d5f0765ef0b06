/*
 * Checks in memory, without a daemon, how domain XML is built, read back and edited. Definition
 * supplies a filled-in description and Render turns it into text; tests then search that text for
 * fragments or pass it to MetadataFromXML to see the values return. Handwritten documents in a
 * table cover input that the builder does not produce. The last test edits the filter binding of
 * an interface inside a parsed document. Every test makes its own definition or document, so they
 * share no state and can run in any order.
 */
#include "agent/hypervisor/domain/xml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_element.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::SmtpPolicy;

// The lower-case spelling, used for derived names and for expected results. Definition sets the
// same UUID in upper case.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Fills in the optional parts as well, among them seed disk, filter, bandwidth and description, so
// that a test can blank a single field and see what disappears from the XML.
DomainDefinition Definition() {
  DomainDefinition definition;
  // Upper case on purpose of the checks: the rendered uuid element and the filter name are
  // expected in lower case, which shows that the builder normalises the value.
  definition.uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The part after vm- is the first twelve hex digits of the UUID without its dash, 0f8fad5b and
  // d9cb.
  definition.domain_name = "42:vm-0f8fad5bd9cb";
  definition.display_name = "web-1";
  definition.description = "Front & back";
  definition.vcpus = 3;
  definition.memory_mib = 2048;
  definition.disk_gib = 20;
  definition.bandwidth_mbps = 1;
  definition.hostname = "web-1";
  definition.public_ip_cidr = "198.51.100.7/24";
  definition.public_pool_key = std::string(32, 'b');
  definition.public_pool_cidr = "198.51.100.0/24";
  definition.gateway = "198.51.100.1";
  definition.dns_servers = {"1.1.1.1", "9.9.9.9"};
  definition.network_selector = "bridge:br0";
  definition.template_id = "debian-12";
  definition.root_volume_name = RootVolumeName(kUuid);
  definition.root_disk_path = "/var/lib/zarn/managed/" + definition.root_volume_name;
  definition.root_disk_format = "qcow2";
  definition.seed_disk_path = "/var/lib/zarn/seeds/" + SeedVolumeName(kUuid);
  definition.firmware = "uefi";
  definition.firmware_loader = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  definition.firmware_nvram_template = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  definition.nvram_path = std::string("/var/lib/zarn/nvram/") + kUuid + "_VARS.fd";
  // With a bridge name set and the network name empty, the expected output is an interface of type
  // bridge. The MAC address is given in upper case and expected in lower case.
  definition.networks = {NetworkAttachment{.bridge = "br0", .network = "", .mac = "02:AB:CD:00:11:22"}};
  definition.filter_name = NetworkFilterName(kUuid);
  definition.platform_network_policy = SmtpPolicy();
  return definition;
}

// A failed build is recorded as a test failure and yields an empty string. An empty string would
// satisfy a check that some text is absent, but the test has failed by then, so such a check
// cannot hide the error.
std::string Render(const DomainDefinition& definition) {
  Result<std::string> xml = BuildDomainXML(definition);
  EXPECT_TRUE(xml.has_value()) << (xml ? "" : xml.error().message());
  return xml.value_or("");
}

TEST(BuildDomainXMLTest, RendersTheDefinition) {
  const std::string xml = Render(Definition());
  // The fragments span several lines, so they pin the order of elements and attributes and the
  // indentation as well as the values. The bandwidth of 1 Mbit/s is 125000 bytes per second, or
  // 122.07 KiB, and is expected as 123 because the builder rounds up. Three vCPUs give three
  // driver queues.
  for (const char* expected : {
           "<domain type=\"kvm\">\n  <name>42:vm-0f8fad5bd9cb</name>\n  "
           "<uuid>0f8fad5b-d9cb-469f-a165-70867728950e</uuid>\n"
           "  <description>Front &amp; back</description>\n  <metadata>\n"
           "    <zarn:zarn-cloud xmlns:zarn=\"https://zarn.cloud/schema/domain/1\">\n",
           "  <memory unit=\"MiB\">2048</memory>\n  <vcpu placement=\"static\">3</vcpu>\n",
           "    <type arch=\"x86_64\" machine=\"q35\">hvm</type>\n"
           "    <loader readonly=\"yes\" secure=\"no\" type=\"pflash\">/usr/share/OVMF/OVMF_CODE_4M.fd</loader>\n"
           "    <nvram template=\"/usr/share/OVMF/OVMF_VARS_4M.fd\">/var/lib/zarn/nvram/"
           "0f8fad5b-d9cb-469f-a165-70867728950e_VARS.fd</nvram>\n    <boot dev=\"hd\"/>\n",
           "  <features>\n    <acpi/>\n    <apic/>\n    <smm state=\"off\"/>\n  </features>\n"
           "  <cpu mode=\"host-passthrough\"/>\n  <on_poweroff>destroy</on_poweroff>\n"
           "  <on_reboot>restart</on_reboot>\n  <on_crash>destroy</on_crash>\n",
           "    <disk type=\"file\" device=\"disk\">\n"
           "      <driver name=\"qemu\" type=\"qcow2\" cache=\"none\" discard=\"unmap\"/>\n",
           "    <disk type=\"file\" device=\"cdrom\">\n      <driver name=\"qemu\" type=\"raw\"/>\n",
           "      <target dev=\"sda\" bus=\"sata\"/>\n      <readonly/>\n",
           "    <interface type=\"bridge\">\n      <source bridge=\"br0\"/>\n"
           "      <mac address=\"02:ab:cd:00:11:22\"/>\n      <model type=\"virtio\"/>\n"
           "      <driver queues=\"3\"/>\n      <bandwidth>\n"
           "        <inbound average=\"123\" peak=\"123\"/>\n        <outbound average=\"123\" peak=\"123\"/>\n"
           "      </bandwidth>\n      <filterref filter=\"zarn-0f8fad5b-d9cb-469f-a165-70867728950e\">\n"
           "        <parameter name=\"IP\" value=\"198.51.100.7\"/>\n      </filterref>\n",
           "    <channel type=\"unix\">\n      <source/>\n"
           "      <target type=\"virtio\" name=\"org.qemu.guest_agent.0\"/>\n    </channel>\n"
           "    <input type=\"tablet\" bus=\"usb\"/>\n"
           "    <graphics type=\"vnc\" autoport=\"yes\" listen=\"127.0.0.1\"/>\n"
           "    <video>\n      <model type=\"vga\"/>\n    </video>\n"
           "    <memballoon model=\"virtio\" freePageReporting=\"on\">\n      <stats period=\"10\"/>\n",
       }) {
    EXPECT_THAT(xml, HasSubstr(expected));
  }
}

// Each row changes one aspect of the full definition and lists the text that must then appear or
// be missing.
TEST(BuildDomainXMLTest, EdgeCases) {
  struct Case {
    const char* label;
    // Applied to a fresh definition, so the change made by one row cannot reach the next.
    std::function<void(DomainDefinition&)> change;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The rates show the rounding: 100 Mbit/s is 12207.03 KiB/s and becomes 12208, and 100000 Mbit/s
  // is 12207031.25 and becomes 12207032. Twenty vCPUs give only 16 queues, so the queue count is
  // capped there. An empty disk format falls back to qcow2, and an empty MAC address leaves its
  // element out.
  const std::vector<Case> cases = {
      {"no bandwidth", [](auto& d) { d.bandwidth_mbps = 0; }, {}, {"<bandwidth"}},
      {"100 Mbit/s", [](auto& d) { d.bandwidth_mbps = 100; }, {"average=\"12208\" peak=\"12208\""}, {}},
      {"100000 Mbit/s", [](auto& d) { d.bandwidth_mbps = 100000; }, {"average=\"12207032\""}, {}},
      {"20 vcpus", [](auto& d) { d.vcpus = 20; }, {"<driver queues=\"16\"/>"}, {}},
      {"no filter",
       [](auto& d) {
         // With no filter name the address is not needed, and the build has to succeed although
         // the address cannot be parsed. The same field does fail the build in the Failures test,
         // where the filter name is set.
         d.filter_name = "";
         d.public_ip_cidr = "not an address";
       },
       {},
       {"<filterref"}},
      {"no format", [](auto& d) { d.root_disk_format = ""; }, {"type=\"qcow2\" cache=\"none\""}, {}},
      {"raw", [](auto& d) { d.root_disk_format = "raw"; }, {"type=\"raw\" cache=\"none\""}, {}},
      {"no seed", [](auto& d) { d.seed_disk_path = ""; }, {}, {"cdrom"}},
      {"no description", [](auto& d) { d.description = ""; }, {}, {"<description"}},
      {"network",
       [](auto& d) { d.networks = {NetworkAttachment{.bridge = "", .network = "default", .mac = ""}}; },
       {"<interface type=\"network\">\n      <source network=\"default\"/>\n      <model"},
       {"<mac"}},
  };
  for (const Case& c : cases) {
    DomainDefinition definition = Definition();
    c.change(definition);
    const std::string xml = Render(definition);
    for (const std::string& text : c.present) EXPECT_THAT(xml, HasSubstr(text)) << c.label;
    for (const std::string& text : c.absent) EXPECT_THAT(xml, Not(HasSubstr(text))) << c.label;
  }
}

TEST(BuildDomainXMLTest, Failures) {
  DomainDefinition bad_ip = Definition();
  // This is the valid address written in IPv4-mapped IPv6 form; its prefix of 120 is 96 plus the
  // usual 24. The builder must refuse the form even though it denotes the same network.
  bad_ip.public_ip_cidr = "::ffff:198.51.100.7/120";
  Result<std::string> result = BuildDomainXML(bad_ip);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(FindHypervisorError(result.error())->code(), "invalid_public_ip");

  DomainDefinition invalid = Definition();
  // The flag is the only change to an otherwise buildable definition, so the error code can come
  // from nothing else.
  invalid.secure_boot = true;
  result = BuildDomainXML(invalid);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(FindHypervisorError(result.error())->code(), "secure_boot_disabled");
}

// Compares the whole list of children in order, so an added, dropped or moved child fails the
// test.
TEST(BuildDomainXMLTest, FreshMetadataHasExactlyTheCreationChildren) {
  DomainDefinition definition = Definition();
  // Zero numbers and an empty template id still produce their children, while the empty hostname
  // produces none. The list below shows the difference.
  definition.disk_gib = 0;
  definition.bandwidth_mbps = 0;
  definition.template_id = "";
  definition.hostname = "";
  Result<xml::Document> doc = xml::Document::Parse(Render(definition));
  ASSERT_TRUE(doc.has_value());
  std::optional<xml::Element> managed = FindDomainManagedElement(doc->Root());
  ASSERT_TRUE(managed.has_value());
  std::vector<std::string> names;
  // The local name leaves out the namespace prefix that the rendered elements carry.
  for (const xml::Element& child : managed->Children()) names.push_back(child.LocalName());
  EXPECT_EQ(names,
            (std::vector<std::string>{"display-name", "disk-gib", "bandwidth-mbps", "public-ip-cidr", "public-pool-key",
                                      "public-pool-cidr", "gateway", "dns-server", "dns-server", "network-selector",
                                      "template-id", "root-volume", "platform-policy-json"}));
  // The policy is stored as the exact text of the JSON encoder, so a change to its field table
  // also changes what is written into domains.
  EXPECT_EQ(managed->FirstChild("platform-policy-json", kManagedMetadataNamespace)->Text(),
            json::Encode(SmtpPolicy()).value());
}

TEST(MetadataFromXMLTest, ReadsWhatWasRendered) {
  Result<VMMetadata> vm = MetadataFromXML(Render(Definition()));
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_EQ(vm->uuid, kUuid);
  // The name is the display name from the managed metadata and not the libvirt domain name, which
  // starts with 42:vm.
  EXPECT_EQ(vm->name, "web-1");
  EXPECT_EQ(vm->description, "Front & back");
  EXPECT_EQ(vm->vcpu, 3u);
  EXPECT_EQ(vm->memory_mib, 2048u);
  EXPECT_EQ(vm->disk_gib, 20u);
  EXPECT_EQ(vm->bandwidth_mbps, 1u);
  EXPECT_EQ(vm->public_ip_cidr, "198.51.100.7/24");
  EXPECT_EQ(vm->dns_servers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9"}));
  EXPECT_EQ(vm->network, "bridge:br0");
  EXPECT_EQ(vm->template_id, "debian-12");
  EXPECT_EQ(vm->machine, "q35");
  EXPECT_EQ(vm->firmware, "uefi");
  EXPECT_FALSE(vm->secure_boot);
  ASSERT_TRUE(vm->disks.has_value());
  // The seed image counts as a disk too: the root volume comes first as vda, then the cdrom as
  // sda.
  ASSERT_EQ(vm->disks->size(), 2u);
  EXPECT_EQ((*vm->disks)[0].device, "vda");
  EXPECT_EQ((*vm->disks)[0].format, "qcow2");
  EXPECT_EQ((*vm->disks)[1].device, "sda");
  ASSERT_TRUE(vm->interfaces.has_value());
  EXPECT_EQ((*vm->interfaces)[0].mac, "02:ab:cd:00:11:22");
  EXPECT_EQ((*vm->interfaces)[0].bridge, "br0");
  EXPECT_TRUE((*vm->interfaces)[0].link_up);
}

TEST(MetadataFromXMLTest, Table) {
  struct Case {
    const char* label;
    std::string xml;
    // Called only for rows that are meant to parse, so rows with an expected error may leave it
    // null.
    std::function<void(const VMMetadata&)> check;
    const char* error;  // a substring of the failure, or nullptr
  };
  // An empty metadata element is accepted, but one that holds only a foreign element is an error,
  // as is a managed number that is not numeric. The secure attribute is matched without regard to
  // case, so YES counts.
  const std::vector<Case> cases = {
      {"memory KiB",
       "<domain><name>n</name><memory unit='KiB'>1048576</memory><os><type machine='pc'>hvm</type></os></domain>",
       [](const VMMetadata& vm) {
         // 1048576 KiB divided by 1024 is 1024 MiB. The unit G in the next row is not recognised
         // and gives 0 instead of an error.
         EXPECT_EQ(vm.memory_mib, 1024u);
         EXPECT_EQ(vm.name, "n");
         // With no loader in the os element the firmware is reported as bios.
         EXPECT_EQ(vm.firmware, "bios");
         EXPECT_FALSE(vm.disks.has_value());
         // Without a devices element the list is unset, not empty, and the encoder writes it as
         // null instead of leaving out the key.
         EXPECT_EQ(json::Encode(vm).value().find("\"disks\":null") != std::string::npos, true);
       },
       nullptr},
      {"memory G", "<domain><memory unit='G'>4</memory><os><type>hvm</type></os></domain>",
       [](const VMMetadata& vm) { EXPECT_EQ(vm.memory_mib, 0u); }, nullptr},
      {"secure loader", "<domain><os><type>hvm</type><loader secure='YES'>/x</loader></os></domain>",
       [](const VMMetadata& vm) { EXPECT_TRUE(vm.secure_boot); }, nullptr},
      {"link states",
       "<domain><os><type>hvm</type></os><devices>"
       "<interface type='network'><link state='Down'/><source network='default'/></interface>"
       "<interface type='bridge'><link state='down'/></interface></devices></domain>",
       [](const VMMetadata& vm) {
         ASSERT_EQ(vm.interfaces->size(), 2u);
         // Only the exact lower-case word down marks a link as down; the capitalised spelling in
         // the first interface leaves it up.
         EXPECT_TRUE((*vm.interfaces)[0].link_up);
         EXPECT_EQ((*vm.interfaces)[0].network, "default");
         EXPECT_FALSE((*vm.interfaces)[1].link_up);
       },
       nullptr},
      {"empty metadata", "<domain><metadata/><os><type>hvm</type></os></domain>", [](const VMMetadata&) {}, nullptr},
      {"foreign metadata first",
       "<domain><metadata><x:tool xmlns:x='urn:x'/></metadata><os><type>hvm</type></os></domain>", nullptr,
       "parse zarn-cloud domain metadata"},
      {"bad managed number",
       "<domain><metadata><zarn-cloud xmlns='https://zarn.cloud/schema/domain/1'><disk-gib>x</disk-gib>"
       "</zarn-cloud></metadata><os><type>hvm</type></os></domain>",
       nullptr, "parse zarn-cloud domain metadata"},
      {"no os type", "<domain><os/></domain>", nullptr, "domain XML is missing OS type"},
      {"not XML", "<domain>", nullptr, "parse libvirt domain XML"},
  };
  for (const Case& c : cases) {
    Result<VMMetadata> vm = MetadataFromXML(c.xml);
    if (c.error != nullptr) {
      ASSERT_FALSE(vm.has_value()) << c.label;
      EXPECT_THAT(vm.error().message(), HasSubstr(c.error)) << c.label;
    } else {
      // A fatal check is needed because the next line dereferences the result. It ends the whole
      // test, so later rows do not run after such a failure.
      ASSERT_TRUE(vm.has_value()) << c.label << ": " << vm.error().message();
      c.check(*vm);
    }
  }
}

TEST(InterfaceFilterTest, MatchAndUpdate) {
  constexpr const char* kInterface =
      "<interface type='bridge'><filterref filter='zarn-f'><parameter name='IP' value='198.51.100.7'/>"
      "</filterref></interface>";
  Result<xml::Document> doc = xml::Document::Parse(kInterface);
  ASSERT_TRUE(doc.has_value());
  xml::Element interface = doc->Root();
  // The filter parameter holds the bare address, so the match takes the address out of the CIDR
  // and ignores the prefix length.
  EXPECT_TRUE(ManagedInterfaceFilterIPMatches(interface, "zarn-f", "198.51.100.7/24"));
  EXPECT_FALSE(ManagedInterfaceFilterIPMatches(interface, "zarn-g", "198.51.100.7/24"));
  EXPECT_FALSE(ManagedInterfaceFilterIPMatches(interface, "zarn-f", "198.51.100.8/24"));
  // An address that cannot be parsed, like a missing interface on the next line, counts as no
  // match and not as an error.
  EXPECT_FALSE(ManagedInterfaceFilterIPMatches(interface, "zarn-f", "bad"));
  EXPECT_FALSE(ManagedInterfaceFilterIPMatches(std::nullopt, "zarn-f", "198.51.100.7/24"));

  // The call names the expected old address along with the new one, so the edit applies only to a
  // binding that is still in the known state. It works on the parsed document in place, and the
  // same element handle shows the new address afterwards.
  ASSERT_TRUE(UpdateManagedInterfaceFilterIP(interface, "zarn-f", "198.51.100.7/24", "203.0.113.9/24").has_value());
  EXPECT_TRUE(ManagedInterfaceFilterIPMatches(interface, "zarn-f", "203.0.113.9/24"));

  // A second parameter: the binding counts as changed and nothing moves.
  Result<xml::Document> two = xml::Document::Parse(
      "<interface><filterref filter='zarn-f'><parameter name='IP' value='198.51.100.7'/>"
      "<parameter name='MAC' value='02:00:00:00:00:01'/></filterref></interface>");
  ASSERT_TRUE(two.has_value());
  // Taken before the refused update and compared after it, to prove that a conflict leaves no
  // partial edit behind.
  const std::string before = two->Serialize().value();
  Result<void> update = UpdateManagedInterfaceFilterIP(two->Root(), "zarn-f", "198.51.100.7/24", "203.0.113.9/24");
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(Is(update.error(), ErrConflict()));
  EXPECT_EQ(FindHypervisorError(update.error())->code(), "network_filter_binding_changed");
  EXPECT_EQ(two->Serialize().value(), before);
}

}  // namespace
}  // namespace zarn::hypervisor
