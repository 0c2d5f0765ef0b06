// Documents built by the XML layer against the running libvirt daemon
// ("qemu:///system") and libvirt's own schemas, through virsh and xmllint.
// Needs the daemon: scripts/setup starts it.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/managed_element.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/domain/xml_document.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;

// The status is what pclose returns, a wait status and not the bare exit code, so a tool that
// exits with 1 shows up as 256 on Linux. Callers compare it only with 0. The default of -1 stays
// when the pipe cannot be opened, so a command that never started cannot pass for a success.
struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs the line through the shell that popen starts, which splits it at spaces; names and paths
// put into a command must therefore be free of spaces and shell characters. Folding stderr into
// stdout puts a tool's own error message into the text that failed checks print.
CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  // Reading goes on until fread returns 0, so the child can finish writing before pclose closes
  // the pipe. Closing earlier would cut the output short and could end the child with a signal,
  // which would look like a failed command.
  size_t read = 0;
  while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, read);
  result.status = pclose(pipe);
  return result;
}

// Gives each test a scratch directory and helpers for driving the daemon. Objects defined through
// virsh live in the daemon and not in the directory, so a test has to undefine what it defines;
// TearDown removes only files.
class XmlLiveTest : public testing::Test {
 protected:
  void SetUp() override {
    // The version query needs a working connection, so an installed virsh with a stopped daemon
    // also leads to a skip. A skip in SetUp keeps the test body from running.
    if (!fs::exists("/usr/bin/virsh") || RunCommand("virsh -c qemu:///system version").status != 0) {
      GTEST_SKIP() << "libvirt daemon not reachable";
    }
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process run in turn and can reuse the name, since TearDown has removed the directory by
    // then.
    directory_ = fs::temp_directory_path() / ("zarn_xml_live_" + std::to_string(getpid()));
    fs::create_directories(directory_);
  }
  void TearDown() override {
    // TearDown also runs after a skip, when directory_ was never set, hence the check for an empty
    // path.
    if (!directory_.empty()) fs::remove_all(directory_);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    const fs::path path = directory_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before its path reaches xmllint or virsh.
    std::ofstream(path) << text;
    return path.string();
  }

  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. It
  // also means that a failed dump does not stop the caller from going on to its undefine step.
  static std::string Virsh(const std::string& arguments) {
    CommandResult result = RunCommand("virsh -c qemu:///system " + arguments);
    EXPECT_EQ(result.status, 0) << arguments << ": " << result.output;
    return result.output;
  }

  fs::path directory_;
};

// Covers accept and drop, both directions, and protocols with and without ports; icmp and any
// carry 0 for both ports. The number of rules, four, is part of the sum checked at the end of the
// filter test.
FirewallPolicy LivePolicy() {
  FirewallPolicy policy;
  policy.revision = 3;
  policy.default_in = "drop";
  policy.default_out = "accept";
  policy.rules = std::vector<FirewallRule>{
      {"ingress", "accept", "tcp", "203.0.113.0/24", 443, 443},
      {"ingress", "accept", "udp", "0.0.0.0/0", 53, 53},
      {"egress", "drop", "icmp", "198.51.100.0/24", 0, 0},
      {"egress", "drop", "any", "10.0.0.0/8", 0, 0},
  };
  return policy;
}

// Layers the user rules over a platform filter, passes the result through the daemon, and then
// builds again from the echo to show that repeated builds settle on one text.
TEST_F(XmlLiveTest, UserFilterIsValidAndRewritesOfTheEchoAreIdentical) {
  // The daemon is shared with whatever else uses this host, so the name carries the process id to
  // avoid replacing a filter of another run.
  const std::string name = "zarn-xml-live-" + std::to_string(getpid());
  const std::string platform = "<filter name='" + name +
                               "' chain='root'>"
                               "<filterref filter='clean-traffic'/>"
                               "<rule action='drop' direction='out' priority='-500'>"
                               "<tcp dstportstart='25' comment='platform:smtp'/></rule>"
                               "<rule action='accept' direction='inout' priority='1000'><all/></rule>"
                               "</filter>";
  Result<std::string> rendered = BuildUserFirewallXML(platform, LivePolicy());
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
  const std::string rendered_path = WriteFile("filter.xml", *rendered);
  CommandResult schema =
      RunCommand("xmllint --noout --relaxng /usr/share/libvirt/schemas/nwfilter.rng " + rendered_path);
  EXPECT_EQ(schema.status, 0) << schema.output;

  Virsh("nwfilter-define " + rendered_path);
  const std::string echo = Virsh("nwfilter-dumpxml " + name);
  // The undefine comes before the next ASSERT, because a fatal failure returns from the test and
  // would leave the filter behind in the daemon.
  Virsh("nwfilter-undefine " + name);

  Result<std::string> first = BuildUserFirewallXML(echo, LivePolicy());
  Result<std::string> second = BuildUserFirewallXML(echo, LivePolicy());
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);
  // Feeding the builder its own output must change nothing. If rules of an earlier build were kept
  // and added to, this pass would hold the four policy rules twice.
  Result<std::string> over_own_output = BuildUserFirewallXML(*first, LivePolicy());
  ASSERT_TRUE(over_own_output.has_value());
  EXPECT_EQ(*over_own_output, *first);
  // libvirt kept the rules (it only added its uuid).
  Result<xml::Document> echoed = xml::Document::Parse(echo);
  ASSERT_TRUE(echoed.has_value());
  // The terms line up with the one smtp rule, the four rules of LivePolicy and its two defaults,
  // seven in all. That leaves no place for the catch-all accept rule of the input.
  EXPECT_EQ(echoed->Root().Children("rule").size(), 1u + 4u + 2u);
}

// Builds a minimal domain by hand instead of through BuildDomainXML, so a failure here points at
// the metadata element and not at the rest of the rendering.
TEST_F(XmlLiveTest, ManagedElementSurvivesTheDaemon) {
  const std::string name = "zarn-xml-live-" + std::to_string(getpid());
  xml::Document doc = xml::Document::Create("domain");
  xml::Element domain = doc.Root();
  domain.SetAttribute("type", "kvm");
  domain.AppendTextChild("name", name);
  xml::Element managed = ReplaceManagedElement(domain.AppendChild("metadata"));
  // The ampersand and angle brackets must be escaped on the way out and come back as plain
  // characters.
  managed.AppendTextChild("display-name", "web & db <primary>");
  managed.AppendTextChild("platform-policy-json", "{\"rules\":[],\"digest\":\"\\u003c\"}");
  xml::Element memory = domain.AppendTextChild("memory", "256");
  memory.SetAttribute("unit", "MiB");
  domain.AppendTextChild("vcpu", "1");
  xml::Element os = domain.AppendChild("os");
  xml::Element type = os.AppendTextChild("type", "hvm");
  type.SetAttribute("arch", "x86_64");
  type.SetAttribute("machine", "q35");
  Result<std::string> rendered = doc.Serialize();
  ASSERT_TRUE(rendered.has_value());
  const std::string path = WriteFile("domain.xml", *rendered);
  CommandResult schema = RunCommand("xmllint --noout --relaxng /usr/share/libvirt/schemas/domain.rng " + path);
  EXPECT_EQ(schema.status, 0) << schema.output;

  // Defining stores the configuration without starting the guest, so a domain with no disk is
  // enough.
  Virsh("define " + path);
  const std::string echo = Virsh("dumpxml " + name);
  Virsh("undefine " + name);

  Result<xml::Document> echoed = xml::Document::Parse(echo);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  std::optional<xml::Element> found = FindDomainManagedElement(echoed->Root());
  ASSERT_TRUE(found.has_value()) << echo;
  EXPECT_EQ(found->FirstChild("display-name", kManagedMetadataNamespace)->Text(), "web & db <primary>");
  EXPECT_EQ(found->FirstChild("platform-policy-json", kManagedMetadataNamespace)->Text(),
            "{\"rules\":[],\"digest\":\"\\u003c\"}");
  // Re-serialising libvirt's echo is stable.
  Result<std::string> once = echoed->Serialize();
  ASSERT_TRUE(once.has_value());
  // The second pass is compared with the first and not with the echo, since the daemon's own
  // formatting need not match that of the serializer.
  Result<xml::Document> reparsed = xml::Document::Parse(*once);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_EQ(reparsed->Serialize().value_or(""), *once);
}

PlatformNetworkPolicySnapshot LivePlatformPolicy() {
  PlatformNetworkPolicyRule rule;
  rule.id = "smtp";
  rule.label = "SMTP & submission";
  rule.category = "permanent";
  rule.protocols = std::vector<std::string>{"tcp", "udp"};
  rule.port_from = 25;
  rule.port_to = 25;
  rule.directions = std::vector<std::string>{"ingress", "egress"};
  rule.reason = "spam";
  PlatformNetworkPolicySnapshot policy;
  policy.schema_version = 1;
  policy.base_policy_version = 2;
  policy.rules = std::vector<PlatformNetworkPolicyRule>{rule};
  // The digest is taken from the policy itself, so it is set last; a field changed after this line
  // would leave it out of date.
  policy.digest = PlatformNetworkPolicyDigest(policy);
  return policy;
}

// Checks against the schema only and defines nothing, so there is nothing to undo in the daemon.
TEST_F(XmlLiveTest, PlatformFilterIsValid) {
  Result<std::string> rendered = BuildPlatformFilterXML("zarn-live-platform", LivePlatformPolicy());
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
  const std::string path = WriteFile("platform.xml", *rendered);
  CommandResult schema = RunCommand("xmllint --noout --relaxng /usr/share/libvirt/schemas/nwfilter.rng " + path);
  EXPECT_EQ(schema.status, 0) << schema.output;
}

TEST_F(XmlLiveTest, RenderedDomainIsDefinedAndItsMetadataReadBack) {
  // A fresh UUID per run, derived from the process id.
  const std::string uuid = fmt::format("{:08x}-5e1f-4a2b-8c3d-0123456789ab", static_cast<unsigned>(getpid()));
  const std::string disk = (directory_ / RootVolumeName(uuid)).string();
  CommandResult created = RunCommand("qemu-img create -q -f qcow2 " + disk + " 64M");
  ASSERT_EQ(created.status, 0) << created.output;
  // The string is built with an explicit length, and writing it to a stream honours that length,
  // so the file holds 262144 zero bytes instead of ending at the first one.
  const std::string vars_template = WriteFile("VARS.fd", std::string(256 * 1024, '\0'));

  DomainDefinition definition;
  definition.uuid = uuid;
  definition.domain_name = LibvirtDomainName(9, uuid).value();
  definition.display_name = "live-test";
  definition.description = "rendered & defined";
  definition.vcpus = 1;
  definition.memory_mib = 128;
  definition.disk_gib = 1;
  definition.bandwidth_mbps = 10;
  definition.public_ip_cidr = "198.51.100.7/24";
  definition.dns_servers = {"1.1.1.1"};
  definition.template_id = "debian-12";
  definition.root_volume_name = RootVolumeName(uuid);
  definition.root_disk_path = disk;
  definition.firmware = "uefi";
  definition.firmware_loader = "/usr/share/seabios/bios-256k.bin";
  definition.firmware_nvram_template = vars_template;
  definition.nvram_path = (directory_ / (uuid + "_VARS.fd")).string();
  definition.networks = {NetworkAttachment{.bridge = "", .network = "default", .mac = VMMACAddress(uuid)}};
  definition.filter_name = NetworkFilterName(uuid);
  definition.platform_network_policy = LivePlatformPolicy();
  Result<std::string> rendered = BuildDomainXML(definition);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
  const std::string path = WriteFile("domain.xml", *rendered);
  CommandResult schema = RunCommand("xmllint --noout --relaxng /usr/share/libvirt/schemas/domain.rng " + path);
  EXPECT_EQ(schema.status, 0) << schema.output;

  Virsh("define " + path);
  const std::string echo = Virsh("dumpxml " + definition.domain_name);
  // Without the nvram flag libvirt can refuse to undefine a domain that has an NVRAM file, and the
  // domain would stay behind.
  Virsh("undefine --nvram " + definition.domain_name);

  Result<xml::Document> echoed = xml::Document::Parse(echo);
  ASSERT_TRUE(echoed.has_value());
  std::optional<xml::Element> managed = FindDomainManagedElement(echoed->Root());
  ASSERT_TRUE(managed.has_value()) << echo;
  Result<ManagedMetadata> read = ReadManagedMetadata(*managed);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The expected values come from the same definition that was rendered, so the comparison needs
  // no second copy of them, not even of the policy JSON.
  Result<ManagedMetadata> written = CreationMetadata(definition);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(read->display_name, written->display_name);
  EXPECT_EQ(read->disk_gib, written->disk_gib);
  EXPECT_EQ(read->bandwidth_mbps, written->bandwidth_mbps);
  EXPECT_EQ(read->public_ip_cidr, written->public_ip_cidr);
  EXPECT_EQ(read->dns_servers, written->dns_servers);
  EXPECT_EQ(read->template_id, written->template_id);
  EXPECT_EQ(read->root_volume, written->root_volume);
  EXPECT_EQ(read->platform_policy_json, written->platform_policy_json);

  Result<VMMetadata> vm = MetadataFromXML(echo);
  ASSERT_TRUE(vm.has_value()) << vm.error().message();
  EXPECT_EQ(vm->name, "live-test");
  // The daemon reports memory in KiB, here 131072, so this also exercises the conversion back to
  // 128 MiB.
  EXPECT_EQ(vm->memory_mib, 128u);
  EXPECT_EQ(vm->firmware, "uefi");
  ASSERT_TRUE(vm->interfaces.has_value());
  EXPECT_EQ((*vm->interfaces)[0].mac, VMMACAddress(uuid));
  // libvirt kept the filter binding.
  std::optional<xml::Element> interface = echoed->Root().FirstChild("devices")->FirstChild("interface");
  EXPECT_TRUE(ManagedInterfaceFilterIPMatches(interface, definition.filter_name, definition.public_ip_cidr));
}

}  // namespace
}  // namespace zarn::hypervisor
