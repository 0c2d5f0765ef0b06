/*
 * Exercises the write and read halves of the managed metadata against each other, through real XML
 * text. One helper writes a record under the managed element, serializes the document, parses it
 * again and reads the record back; two more build a firewall policy carrying its own digest and
 * compare policies field by field. The tests then check a fully filled record with the order of
 * its children, the two firewall forms that have no rules, and the defaults, refusals and ignored
 * children of the reader. The last test also feeds hand-written XML straight to the reader.
 */
#include "agent/hypervisor/domain/managed_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/hypervisor/domain/firewall_policy.h"
#include "agent/hypervisor/domain/managed_element.h"

namespace zarn::hypervisor {
namespace {

// Reads from newly parsed text and not from the document it wrote, so escaping, namespaces and
// omitted children are part of what is tested. When text is given it receives the serialized form,
// which lets a test check the exact spelling as well as the values.
Result<ManagedMetadata> RoundTrip(const ManagedMetadata& metadata, std::string* text = nullptr) {
  xml::Document doc = xml::Document::Create("metadata");
  WriteManagedMetadata(ReplaceManagedElement(doc.Root()), metadata);
  Result<std::string> serialized = doc.Serialize();
  EXPECT_TRUE(serialized.has_value());
  if (text != nullptr) *text = serialized.value_or("");
  Result<xml::Document> parsed = xml::Document::Parse(serialized.value_or(""));
  EXPECT_TRUE(parsed.has_value());
  std::optional<xml::Element> managed = FindManagedElement(parsed->Root());
  EXPECT_TRUE(managed.has_value());
  return ReadManagedMetadata(*managed);
}

// The digest is computed last, once defaults and rules are in place, so the policy carries the
// digest of its own content. Passing nullopt and passing an empty vector give different policies:
// one has no rule list, the other has a list of length zero.
FirewallPolicy AppliedPolicy(std::optional<std::vector<FirewallRule>> rules) {
  FirewallPolicy policy;
  policy.revision = 5;
  policy.default_in = "drop";
  policy.default_out = "accept";
  policy.rules = std::move(rules);
  policy.policy_digest = FirewallPolicyDigest(policy);
  return policy;
}

// An absent rule list and an empty one count as different here, because has_value is compared
// before any rule is. The operation_id is left out because the metadata does not store it.
bool SamePolicy(const FirewallPolicy& a, const FirewallPolicy& b) {
  if (a.revision != b.revision || a.policy_digest != b.policy_digest || a.default_in != b.default_in ||
      a.default_out != b.default_out || a.rules.has_value() != b.rules.has_value()) {
    return false;
  }
  // Both sides agree on has_value by now, so testing one of them covers both, and the code below
  // can dereference either list.
  if (!a.rules) return true;
  if (a.rules->size() != b.rules->size()) return false;
  for (size_t i = 0; i < a.rules->size(); ++i) {
    const FirewallRule& x = (*a.rules)[i];
    const FirewallRule& y = (*b.rules)[i];
    if (x.direction != y.direction || x.action != y.action || x.protocol != y.protocol || x.cidr != y.cidr ||
        x.port_from != y.port_from || x.port_to != y.port_to) {
      return false;
    }
  }
  return true;
}

// Fills each field with a value that is not its default, so that the optional children are written
// too and their order can be checked in full.
TEST(ManagedMetadataTest, EveryChildRoundTripsInOrder) {
  ManagedMetadata metadata;
  // The angle brackets must be escaped in the XML and come back unchanged.
  metadata.display_name = "web <1>";
  metadata.disk_gib = 20;
  metadata.bandwidth_mbps = 100;
  metadata.hostname = "web";
  metadata.public_ip_cidr = "198.51.100.7/24";
  metadata.public_pool_key = std::string(32, 'c');
  metadata.public_pool_cidr = "198.51.100.0/24";
  metadata.gateway = "198.51.100.1";
  metadata.dns_servers = {"1.1.1.1", "2606:4700:4700::1111"};
  metadata.network_selector = "network:default";
  metadata.settings_transition_id = "op-settings-1";
  metadata.resources_transition_id = "op-resize-01";
  metadata.resources_transition_original_power = "running";
  metadata.resources_transition_original_autostart = "enabled";
  metadata.network_transition_id = "op-network-1";
  metadata.firewall_transition_id = "op-firewall-1";
  metadata.template_id = "debian-12";
  metadata.root_volume = "x-root.qcow2";
  metadata.platform_policy_json = R"({"rules":[{"label":"a\u0026b"}]})";
  metadata.pending_cleanup_volume = "old-root.qcow2";
  metadata.disk_transition_kind = "snapshot_restore";
  metadata.disk_transition_id = "op-restore-1";
  metadata.disk_transition_was_running = true;
  // The first entry has a description with an ampersand to escape; the second has an empty one,
  // which is omitted when written and must read back as empty for the comparison to hold.
  metadata.snapshots = {
      SnapshotMetadata{std::string(32, 'a'), "before upgrade", "filesystem", 1024, 1700000000, "notes & more"},
      SnapshotMetadata{std::string(32, 'b'), "second", "crash", 1, 1700000001, ""},
  };
  // One rule has ports and the other has 0 for both, so both written forms of a rule occur.
  metadata.firewall = AppliedPolicy(std::vector<FirewallRule>{
      FirewallRule{"ingress", "accept", "tcp", "203.0.113.0/24", 443, 443},
      FirewallRule{"egress", "drop", "any", "10.0.0.0/8", 0, 0},
  });
  metadata.rescue_template_id = std::string(32, 'd');
  metadata.rescue_was_running = true;
  metadata.rescue_original_autostart = true;

  std::string text;
  Result<ManagedMetadata> read = RoundTrip(metadata, &text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->display_name, metadata.display_name);
  EXPECT_EQ(read->disk_gib, 20u);
  EXPECT_EQ(read->dns_servers, metadata.dns_servers);
  EXPECT_EQ(read->resources_transition_original_autostart, "enabled");
  EXPECT_EQ(read->platform_policy_json, metadata.platform_policy_json);
  EXPECT_EQ(read->snapshots, metadata.snapshots);
  EXPECT_TRUE(read->disk_transition_was_running);
  EXPECT_TRUE(read->rescue_was_running && read->rescue_original_autostart);
  ASSERT_TRUE(read->firewall.has_value());
  EXPECT_TRUE(SamePolicy(*read->firewall, *metadata.firewall));

  // Order of the children as written.
  const char* order[] = {"display-name",
                         "disk-gib",
                         "bandwidth-mbps",
                         "hostname",
                         "public-ip-cidr",
                         "public-pool-key",
                         "public-pool-cidr",
                         "gateway",
                         "dns-server",
                         "network-selector",
                         "settings-transition-id",
                         "resources-transition-id",
                         "resources-transition-original-power",
                         "resources-transition-original-autostart",
                         "network-transition-id",
                         "firewall-transition-id",
                         "template-id",
                         "root-volume",
                         "platform-policy-json",
                         "pending-cleanup-volume",
                         "disk-transition-kind",
                         "disk-transition-id",
                         "disk-transition-was-running",
                         "snapshot",
                         "firewall",
                         "rescue-template-id",
                         "rescue-was-running",
                         "rescue-original-autostart"};
  // Holds the offset of the previous child. Each name must be found at or after it, so a child
  // written too early fails under its own name.
  size_t position = 0;
  for (const char* name : order) {
    // A child without attributes ends its name with ">", one with attributes, such as snapshot,
    // with a space. Including that character keeps "firewall" from matching the earlier
    // "firewall-transition-id".
    const size_t found = text.find(std::string("<zarn:") + name + ">") != std::string::npos
                             ? text.find(std::string("<zarn:") + name + ">")
                             : text.find(std::string("<zarn:") + name + " ");
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_GE(found, position) << name;
    position = found;
  }
  // The tag closes with ">" and a line break, not "/>", because this snapshot has a description
  // child.
  EXPECT_THAT(text, testing::HasSubstr("<zarn:snapshot key=\"" + std::string(32, 'a') +
                                       "\" name=\"before upgrade\" consistency=\"filesystem\" size-bytes=\"1024\" "
                                       "created-at=\"1700000000\">\n"));
  // Ports of 0 leave no port attributes behind, so the tag ends right after the cidr.
  EXPECT_THAT(text, testing::HasSubstr("<zarn:rule direction=\"egress\" action=\"drop\" protocol=\"any\" "
                                       "cidr=\"10.0.0.0/8\"/>"));
}

// Neither policy writes a rule child, so the children alone cannot tell the two apart. The reader
// has to pick the form whose digest equals the stored one; choosing the wrong one would make an
// unchanged policy look changed.
TEST(ManagedMetadataTest, EmptyAndAbsentFirewallRulesKeepTheirDigest) {
  for (const FirewallPolicy& applied : {AppliedPolicy(std::vector<FirewallRule>{}), AppliedPolicy(std::nullopt)}) {
    ManagedMetadata metadata;
    metadata.firewall = applied;
    Result<ManagedMetadata> read = RoundTrip(metadata);
    ASSERT_TRUE(read.has_value());
    ASSERT_TRUE(read->firewall.has_value());
    EXPECT_EQ(read->firewall->rules.has_value(), applied.rules.has_value());
    // The rebuilt policy validates under its stored digest.
    EXPECT_TRUE(ValidateFirewallPolicy(*read->firewall).has_value());
  }
}

// Covers three things in turn: what a default record writes, which values the reader refuses, and
// what it passes over.
TEST(ManagedMetadataTest, AlwaysChildrenAndParseFailures) {
  std::string text;
  ASSERT_TRUE(RoundTrip(ManagedMetadata{}, &text).has_value());
  // Zero numbers appear as "0" and empty strings as self-closed elements.
  for (const char* child :
       {"<zarn:disk-gib>0</zarn:disk-gib>", "<zarn:bandwidth-mbps>0</zarn:bandwidth-mbps>", "<zarn:public-ip-cidr/>",
        "<zarn:template-id/>", "<zarn:root-volume/>", "<zarn:platform-policy-json/>"}) {
    EXPECT_THAT(text, testing::HasSubstr(child));
  }
  // The hostname stands for the children that are left out when empty.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("hostname")));

  const std::string ns = std::string(kManagedMetadataNamespace);
  // Each body breaks one kind of value: a negative number for an unsigned field, a boolean other
  // than "true", a size that is not a number, and a port of 70000, above the largest port 65535.
  // The prefix here is z, not zarn, so the element must be found by its namespace.
  for (const char* body :
       {"<z:disk-gib>-1</z:disk-gib>", "<z:rescue-was-running>yes</z:rescue-was-running>",
        "<z:snapshot key='k' size-bytes='x'/>", "<z:firewall revision='1'><z:rule port-from='70000'/></z:firewall>"}) {
    Result<xml::Document> doc = xml::Document::Parse("<metadata><z:zarn-cloud xmlns:z='" + ns + "'>" +
                                                     std::string(body) + "</z:zarn-cloud></metadata>");
    ASSERT_TRUE(doc.has_value());
    Result<ManagedMetadata> read = ReadManagedMetadata(*FindManagedElement(doc->Root()));
    ASSERT_FALSE(read.has_value()) << body;
    EXPECT_THAT(read.error().message(), testing::StartsWith("parse zarn-cloud domain metadata: ")) << body;
  }
  // Unknown children and children of other namespaces are ignored.
  Result<xml::Document> doc = xml::Document::Parse("<metadata><z:zarn-cloud xmlns:z='" + ns +
                                                   "'><z:future>1</z:future><o:disk-gib xmlns:o='urn:o'>x</o:disk-gib>"
                                                   "<z:disk-gib> 7 </z:disk-gib></z:zarn-cloud></metadata>");
  ASSERT_TRUE(doc.has_value());
  // The disk-gib of the other namespace holds "x", which would fail as a number if it were read.
  // Success with 7 therefore shows that it was skipped, and that blanks around a number are
  // accepted.
  Result<ManagedMetadata> read = ReadManagedMetadata(*FindManagedElement(doc->Root()));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->disk_gib, 7u);
}

}  // namespace
}  // namespace zarn::hypervisor
