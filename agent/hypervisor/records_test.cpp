/*
 * Pins down how the hypervisor records turn into JSON and back. Tests fill a record or decode one
 * from literal text, then compare the encoded text with a golden string, so key order, omitted
 * keys, null and escaping all count. Both directions go through two local helpers, which report a
 * failed conversion as a test failure and let the test run on. Each test builds its own records,
 * so no state passes between tests and their order does not matter. Changing a record's JSON
 * binding means changing the matching string here.
 */
#include "agent/hypervisor/records.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/hypervisor/domain_records.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

// A failed encoding is reported here and yields an empty string, so the caller's comparison fails
// as well instead of the test crashing. The message is streamed only when the expectation fails,
// which is the only time error() may be read.
template <class T>
std::string Encode(const T& record) {
  Result<std::string> text = json::Encode(record);
  EXPECT_TRUE(text.has_value()) << text.error().message();
  return text.value_or("");
}

// T appears only in the return type, so callers have to name it. Keys missing from the text leave
// the members as the default constructor set them, and several tests rely on this to tell an
// absent key from a given one. After a refused decode the record is still returned, with the
// failure already reported.
template <class T>
T DecodeStrict(std::string_view text) {
  T record;
  Result<void> decoded = json::DecodeStrict(text, record);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
  return record;
}

// Compares the full text, so moving a key in the binding breaks this test even when the values
// stay right.
TEST(RecordsJsonTest, CreateVMRequestKeepsOrderAndHidesDomainName) {
  CreateVMRequest request;
  request.operation_id = "op-00000001";
  request.uuid = "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6";
  request.source = "cloud";
  request.name = "web-1";
  // Set to a real value on purpose: the expected text has no such key, which shows that the member
  // is held back even when filled, not merely dropped for being empty.
  request.domain_name = "7:vm-6f1c2a8e3b4d";
  request.description = "a <test> & more";
  request.vcpu = 2;
  request.memory_mib = 2048;
  request.disk_gib = 20;
  request.bandwidth_mbps = 100;
  request.network = "bridge:br0";
  request.template_id = "debian-12";
  request.template_revision = 3;
  request.template_generation_token = "abcdefghijklmnop";
  request.public_pool_key = "0123456789abcdef0123456789abcdef";
  request.public_pool_cidr = "203.0.113.0/24";
  request.public_ip_cidr = "203.0.113.10/24";
  request.gateway = "203.0.113.1";
  request.dns_servers = std::vector<std::string>{"1.1.1.1"};
  request.platform_network_policy_snapshot.schema_version = 1;
  // A list that is present but empty is written as []. Left unset it would be null, as the next
  // test shows.
  request.platform_network_policy_snapshot.rules = std::vector<PlatformNetworkPolicyRule>{};
  request.platform_network_policy_snapshot.digest = "d";
  // base_policy_version and catalog_revision were never set, yet they appear as 0: the snapshot
  // does not omit zero numbers.
  EXPECT_EQ(Encode(request),
            R"({"operation_id":"op-00000001","uuid":"6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6","source":"cloud",)"
            R"("name":"web-1","description":"a \u003ctest\u003e \u0026 more","vcpu":2,"memory_mib":2048,)"
            R"("disk_gib":20,"bandwidth_mbps":100,"network":"bridge:br0","template_id":"debian-12",)"
            R"("template_revision":3,"template_generation_token":"abcdefghijklmnop",)"
            R"("public_pool_key":"0123456789abcdef0123456789abcdef","public_pool_cidr":"203.0.113.0/24",)"
            R"("public_ip_cidr":"203.0.113.10/24","gateway":"203.0.113.1","dns_servers":["1.1.1.1"],)"
            R"("platform_network_policy_snapshot":{"schema_version":1,"base_policy_version":0,)"
            R"("catalog_revision":0,"rules":[],"digest":"d"}})");
}

// Shows which keys survive a default request. operation_id, uuid, description and the three
// template keys vanish when empty or zero, while source, name, the sizes and the address fields
// are written as "" or 0. Both lists, dns_servers and the nested rules, become null.
TEST(RecordsJsonTest, EmptyCreateVMRequestWritesAbsentListsAsNull) {
  EXPECT_EQ(Encode(CreateVMRequest{}),
            R"({"source":"","name":"","vcpu":0,"memory_mib":0,"disk_gib":0,"bandwidth_mbps":0,"network":"",)"
            R"("public_pool_key":"","public_pool_cidr":"","public_ip_cidr":"","gateway":"","dns_servers":null,)"
            R"("platform_network_policy_snapshot":{"schema_version":0,"base_policy_version":0,)"
            R"("catalog_revision":0,"rules":null,"digest":""}})");
}

TEST(RecordsJsonTest, NeverWrittenFieldsHaveNoKey) {
  // Decoding refuses them like any undeclared key.
  CreateVMRequest request;
  // The member exists on the struct, but a caller cannot set it through JSON: naming it fails the
  // decode.
  EXPECT_FALSE(json::DecodeStrict(R"({"domain_name":"7:vm-x"})", request).has_value());
  ConsoleSession console;
  // protocol is a key the record does write, as the next check shows, so address alone causes the
  // refusal.
  EXPECT_FALSE(json::DecodeStrict(R"({"protocol":"vnc","address":"127.0.0.1:5900"})", console).has_value());

  EXPECT_EQ(Encode(ConsoleSession{.protocol = "vnc", .address = "127.0.0.1:5900"}), R"({"protocol":"vnc"})");
  SnapshotMutationResult result;
  result.snapshot_key = "k";
  // Filled so that its absence from the output means something; only snapshot_key may appear.
  result.active_volume_name = "root.qcow2";
  EXPECT_EQ(Encode(result), R"({"snapshot_key":"k"})");
}

// The optional strings have two states after decoding, not three: a missing key and an explicit
// null both leave no value, while "" gives a present, empty string. Code that reads the request
// can therefore tell "leave alone" from "set to empty", but not absent from null.
TEST(RecordsJsonTest, SettingsRequestTellsNullAbsentAndEmptyApart) {
  const SettingsRequest absent = DecodeStrict<SettingsRequest>(R"({"operation_id":"op-00000001"})");
  const SettingsRequest null = DecodeStrict<SettingsRequest>(R"({"hostname":null})");
  const SettingsRequest empty = DecodeStrict<SettingsRequest>(R"({"hostname":""})");
  EXPECT_FALSE(absent.hostname.has_value());
  EXPECT_FALSE(null.hostname.has_value());
  // Stops the test here if there is no value, because the next line dereferences the optional.
  ASSERT_TRUE(empty.hostname.has_value());
  EXPECT_EQ(*empty.hostname, "");

  // Optionals without a value are left out rather than written as null, whereas confirm_restart is
  // written even when false.
  EXPECT_EQ(Encode(absent), R"({"operation_id":"op-00000001","confirm_restart":false})");
  // The present empty hostname is kept, but the empty operation_id is dropped: presence decides
  // for the first, content for the second.
  EXPECT_EQ(Encode(empty), R"({"hostname":"","confirm_restart":false})");
  SettingsRequest all;
  all.hostname = "web";
  all.root_password = "p";
  all.ssh_public_key = "k";
  all.confirm_restart = true;
  EXPECT_EQ(Encode(all), R"({"hostname":"web","root_password":"p","ssh_public_key":"k","confirm_restart":true})");
}

// Unlike the optional strings of the settings request, this optional flag keeps its key when it
// has no value and is written as null. Making the two bindings alike would change the output.
TEST(RecordsJsonTest, ExitRescueNetworkSuspendedIsNullable) {
  const ExitRescueRequest absent = DecodeStrict<ExitRescueRequest>(R"({"ack_data_loss":true})");
  EXPECT_FALSE(absent.network_suspended.has_value());
  EXPECT_EQ(Encode(absent), R"({"network_suspended":null,"ack_data_loss":true})");
  const ExitRescueRequest given = DecodeStrict<ExitRescueRequest>(R"({"network_suspended":false})");
  // An optional without a value never equals false, so this one comparison checks both that the
  // flag is present and that it is false.
  EXPECT_EQ(given.network_suspended, false);
  EXPECT_EQ(Encode(given), R"({"network_suspended":false,"ack_data_loss":false})");
}

// An empty name, a zero reason and false flags leave no key at all, so a reader has to take a
// missing key as that default. The second half sets all four and finds them between and after uuid
// and state in fixed order.
TEST(RecordsJsonTest, VMStateOmitsZeroReasonAndFalseFlags) {
  VMState state{
      .uuid = "u", .name = "", .state = "shutoff", .reason = 0, .command_accepted = false, .effect_confirmed = false};
  EXPECT_EQ(Encode(state), R"({"uuid":"u","state":"shutoff"})");
  state.name = "7:vm-x";
  state.reason = 1;
  state.command_accepted = true;
  state.effect_confirmed = true;
  EXPECT_EQ(Encode(state), R"({"uuid":"u","name":"7:vm-x","state":"shutoff","reason":1,"command_accepted":true,)"
                           R"("effect_confirmed":true})");
}

// Unset memory use is written as null, while the unset disk and network counters are written as 0.
// A reader can thus tell "not known" from "nothing used" for memory only.
TEST(RecordsJsonTest, MetricsWritesUnknownMemoryAsNull) {
  Metrics metrics;
  metrics.uuid = "u";
  metrics.collected_at = "2026-01-02T03:04:05.5Z";
  metrics.cpu_time_ns = 10;
  EXPECT_EQ(Encode(metrics),
            R"({"uuid":"u","collected_at":"2026-01-02T03:04:05.5Z","cpu_time_ns":10,"memory_used_kib":null,)"
            R"("disk_read_bytes":0,"disk_write_bytes":0,"rx_bytes":0,"tx_bytes":0})");
  metrics.memory_used_kib = 0;  // a known zero is written
  EXPECT_NE(Encode(metrics).find(R"("memory_used_kib":0,)"), std::string::npos);
}

TEST(RecordsJsonTest, CapabilitiesSortsChecksAndOmitsThemWhenEmpty) {
  Capabilities report;
  report.backend = "libvirt";
  // Copied from the shared constant but compared with literal text below, so adding, removing or
  // reordering a power action there fails this test.
  report.power_actions = std::vector<std::string>(std::begin(kPowerActions), std::end(kPowerActions));
  report.firmware = std::vector<std::string>{"uefi"};
  report.network_selectors = std::vector<std::string>{};
  report.features.power = true;
  report.features.secure_boot = false;
  // Holds the complete feature object, with power as the single true flag. False flags are written
  // too, so a new feature flag has to be added here.
  const std::string features =
      R"({"create_vm":false,"delete_vm":false,"power":true,"resources":false,"settings":false,)"
      R"("network":false,"reinstall":false,"snapshots":false,"firewall":false,"rescue":false,)"
      R"("metrics":false,"console":false,"templates":false,"user_iso":false,"uefi":false,"secure_boot":false})";
  // libvirt_version is empty and checks has no entries, and both keys are missing;
  // network_selectors is present but empty and stays as [].
  EXPECT_EQ(Encode(report), R"({"backend":"libvirt","features":)" + features +
                                R"(,"power_actions":["start","shutdown","reboot","reset","destroy"],)"
                                R"("firmware":["uefi"],"network_selectors":[]})");
  report.libvirt_version = "9.0.0";
  // Inserted in reverse of alphabetical order, so that finding firmware_loader first in the output
  // shows the sorting.
  report.checks["nwfilter_api"] = CapabilityCheck{.available = true, .reason = ""};
  report.checks["firmware_loader"] = CapabilityCheck{.available = false, .reason = "firmware_loader_missing"};
  const std::string text = Encode(report);
  EXPECT_NE(text.find(R"("backend":"libvirt","libvirt_version":"9.0.0","features":)"), std::string::npos);
  // The three closing braces end the last check, the checks object and the whole record, which
  // makes checks the final key. The available check has an empty reason, so that key is dropped.
  EXPECT_NE(text.find(R"("checks":{"firmware_loader":{"available":false,"reason":"firmware_loader_missing"},)"
                      R"("nwfilter_api":{"available":true}}})"),
            std::string::npos);
}

// Unset disks and interfaces are written as null, while dns_servers, disk_gib and cleanup_pending
// disappear when empty, zero or false. secure_boot is written even when false.
TEST(RecordsJsonTest, VMMetadataListsNullVersusEmpty) {
  VMMetadata vm;
  vm.uuid = "u";
  vm.name = "n";
  vm.vcpu = 1;
  vm.memory_mib = 512;
  vm.machine = "q35";
  vm.firmware = "uefi";
  EXPECT_EQ(Encode(vm), R"({"uuid":"u","name":"n","vcpu":1,"memory_mib":512,"machine":"q35","firmware":"uefi",)"
                        R"("secure_boot":false,"disks":null,"interfaces":null})");
  // path is filled on both disks but must not show up in the output, which keeps host file
  // locations out of the JSON. The second disk also has an empty format, so only its device
  // remains.
  vm.disks = std::vector<Disk>{{.path = "/var/lib/x.qcow2", .device = "vda", .format = "qcow2"},
                               {.path = "/seed.iso", .device = "sda", .format = ""}};
  vm.interfaces = std::vector<Interface>{{.mac = "02:aa", .bridge = "br0", .network = "", .link_up = true}};
  vm.dns_servers = {"1.1.1.1", "8.8.8.8"};
  vm.disk_gib = 20;
  vm.cleanup_pending = true;
  EXPECT_EQ(Encode(vm),
            R"({"uuid":"u","name":"n","vcpu":1,"memory_mib":512,"disk_gib":20,"dns_servers":["1.1.1.1","8.8.8.8"],)"
            R"("machine":"q35","firmware":"uefi","secure_boot":false,)"
            R"("disks":[{"device":"vda","format":"qcow2"},{"device":"sda"}],)"
            R"("interfaces":[{"mac":"02:aa","bridge":"br0","link_up":true}],"cleanup_pending":true})");
}

TEST(RecordsJsonTest, FirewallPolicyRulesNullEmptyAndPorts) {
  // The text has no rules key, which leaves the list without a value; encoding then adds
  // "rules":null, so the output is not identical to the input.
  FirewallPolicy policy = DecodeStrict<FirewallPolicy>(
      R"({"operation_id":"op-00000001","revision":2,"default_in":"drop","default_out":"accept"})");
  EXPECT_FALSE(policy.rules.has_value());
  EXPECT_EQ(Encode(policy),
            R"({"operation_id":"op-00000001","revision":2,"default_in":"drop","default_out":"accept","rules":null})");
  // Feeds the same text in and out. The icmp rule carries no ports, and their zero values must not
  // appear as keys when it is written again.
  policy = DecodeStrict<FirewallPolicy>(
      R"({"revision":2,"default_in":"drop","default_out":"accept","policy_digest":"ab","rules":[)"
      R"({"direction":"ingress","action":"accept","protocol":"tcp","cidr":"0.0.0.0/0","port_from":22,"port_to":22},)"
      R"({"direction":"egress","action":"drop","protocol":"icmp","cidr":"10.0.0.0/8"}]})");
  // Guards the clear() further down, which goes through the optional.
  ASSERT_TRUE(policy.rules.has_value());
  EXPECT_EQ(
      Encode(policy),
      R"({"revision":2,"default_in":"drop","default_out":"accept","policy_digest":"ab","rules":[)"
      R"({"direction":"ingress","action":"accept","protocol":"tcp","cidr":"0.0.0.0/0","port_from":22,"port_to":22},)"
      R"({"direction":"egress","action":"drop","protocol":"icmp","cidr":"10.0.0.0/8"}]})");
  // Clearing removes the rules but leaves the list present, so the result is [] and not null.
  policy.rules->clear();
  EXPECT_NE(Encode(policy).find(R"("rules":[])"), std::string::npos);
}

TEST(RecordsJsonTest, PortsAreSixteenBit) {
  FirewallRule rule;
  // Both ends of the range are accepted: 65535 is the largest 16-bit value, and 0 is valid input
  // although a firewall rule omits it when written.
  EXPECT_TRUE(json::DecodeStrict(R"({"port_from":65535,"port_to":0})", rule).has_value());
  EXPECT_EQ(rule.port_from, 65535);
  EXPECT_EQ(Encode(rule), R"({"direction":"","action":"","protocol":"","cidr":"","port_from":65535})");
  // One value past the top, a negative number, a fraction and a number in quotes. None may be
  // wrapped, rounded or converted; 65536 cut to 16 bits would otherwise turn into 0.
  for (const char* text :
       {R"({"port_from":65536})", R"({"port_to":-1})", R"({"port_to":1.5})", R"({"port_to":"22"})"}) {
    SCOPED_TRACE(text);
    FirewallRule refused;
    EXPECT_FALSE(json::DecodeStrict(text, refused).has_value());
  }
  PlatformNetworkPolicyRule platform;
  EXPECT_FALSE(json::DecodeStrict(R"({"port_to":70000})", platform).has_value());
  // Replaces the whole record, so nothing the refused decode may have left behind reaches the
  // comparison below.
  platform = DecodeStrict<PlatformNetworkPolicyRule>(
      R"({"id":"smtp","label":"SMTP","category":"default","protocols":["tcp"],"port_from":25,"port_to":25,)"
      R"("directions":["egress"],"reason":"spam"})");
  EXPECT_EQ(Encode(platform),
            R"({"id":"smtp","label":"SMTP","category":"default","protocols":["tcp"],"port_from":25,"port_to":25,)"
            R"("directions":["egress"],"reason":"spam"})");
  // Port 0 is written for platform rules (never omitted).
  EXPECT_NE(Encode(PlatformNetworkPolicyRule{}).find(R"("port_from":0,"port_to":0)"), std::string::npos);
}

// The projection is held as raw JSON text and placed inside the surrounding object as JSON, not as
// a quoted string.
TEST(RecordsJsonTest, OperationInspectionEmbedsProjectionVerbatim) {
  OperationInspection inspection;
  inspection.operation_id = "op-00000001";
  inspection.action = "create-vm";
  inspection.resource_id = "u";
  inspection.request_fingerprint = "f";
  inspection.operation_status = "failed";
  inspection.checked_at = 1700000000;
  inspection.outcome = "not_applied";
  inspection.summary_code = "s";
  inspection.effect_resolution = "r";
  inspection.fence_state = "active";
  inspection.fence_resolution_required = true;
  // The text is split here because effect_projection, when there is one, goes between the two
  // parts. Both nested objects are written even when nothing is available, reduced to their
  // available flag.
  const std::string tail = R"("abort_job":{"available":false},"cleanup":{"available":false}})";
  const std::string head =
      R"({"operation_id":"op-00000001","action":"create-vm","resource_id":"u","request_fingerprint":"f",)"
      R"("operation_status":"failed","checked_at":1700000000,"outcome":"not_applied","summary_code":"s",)"
      R"("effect_resolution":"r","fence_state":"active","fence_resolution_required":true,)";
  EXPECT_EQ(Encode(inspection), head + tail);

  // The irregular spacing is deliberate: the output drops it but keeps domain ahead of b, so keys
  // are not sorted.
  inspection.effect_projection.text = R"({ "domain" : "present", "b":[1, 2] })";
  inspection.abort_job = {.available = true, .kind = "backup", .inspection_token = "t"};
  inspection.cleanup = {.available = true, .plan_id = "p", .steps = std::vector<std::string>{"a"}};
  EXPECT_EQ(Encode(inspection), head + R"("effect_projection":{"domain":"present","b":[1,2]},)" +
                                    R"("abort_job":{"available":true,"kind":"backup","inspection_token":"t"},)" +
                                    R"("cleanup":{"available":true,"plan_id":"p","steps":["a"]}})");
  // An empty step list is left out like an absent one.
  inspection.cleanup.steps = std::vector<std::string>{};
  EXPECT_NE(Encode(inspection).find(R"("cleanup":{"available":true,"plan_id":"p"}})"), std::string::npos);
}

// Short records compared in full, chiefly to fix which zero values are written and which are
// omitted.
TEST(RecordsJsonTest, SmallRecordsGolden) {
  EXPECT_EQ(Encode(DeleteVMResult{.deleted = true, .managed_artifacts_absent = false, .forced = false}),
            R"({"deleted":true,"managed_artifacts_absent":false,"forced":false})");
  EXPECT_EQ(Encode(ForceDeleteVMRequest{}),
            R"({"prior_operation_id":"","remove_managed_disks":false,"ack_data_loss":false})");
  // Every key of this record is omitted at its default, which leaves an empty object, unlike the
  // requests around it that spell out their defaults.
  EXPECT_EQ(Encode(ServiceStateRequest{}), "{}");
  EXPECT_EQ(Encode(ServiceStateRequest{.operation_id = "", .reason = "abuse", .start_if_suspended = true}),
            R"({"reason":"abuse","start_if_suspended":true})");
  EXPECT_EQ(Encode(RescueState{}), R"({"active":false,"staged":false,"network_suspended":false})");
  CatalogDeleteResult deleted;
  deleted.resource_type = "user_iso";
  deleted.id = "i";
  deleted.owner_id = 7;
  EXPECT_EQ(Encode(deleted),
            R"({"resource_type":"user_iso","id":"i","owner_id":7,"deleted":false,"managed_image_absent":false,)"
            R"("managed_metadata_absent":false,"managed_artifacts_absent":false})");
  // An owner_id of 0 is still written, so it must not be given omit-when-zero treatment.
  EXPECT_EQ(
      Encode(UserISO{
          .id = "i", .owner_id = 0, .name = "n", .size_bytes = 1, .sha256 = "s", .created_at = "2026-01-01T00:00:00Z"}),
      R"({"id":"i","owner_id":0,"name":"n","size_bytes":1,"sha256":"s","created_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(Encode(ImportUserISORequest{}), R"({"owner_id":0,"name":"","source_url":""})");
  EXPECT_EQ(Encode(ReinstallRequest{}), R"({"template_id":"","template_revision":0,"template_generation_token":""})");
  EXPECT_EQ(Encode(Snapshot{}), R"({"id":"","snapshot_key":"","name":"","created_at":"","state":"","consistency":""})");
  StorageConfigurationRequest storage;
  // Only the operation id is filled; the five directories are written as empty strings rather than
  // left out.
  storage.operation_id = "op-00000001";
  EXPECT_EQ(Encode(storage),
            R"({"operation_id":"op-00000001","managed_directory":"","template_directory":"","seed_directory":"",)"
            R"("user_iso_directory":"","rescue_directory":""})");
}

// Key matching ignores letter case, so FROM_VCPU fills from_vcpu, but a key that matches no field
// fails the whole decode even when the other keys are fine.
TEST(RecordsJsonTest, StrictDecodingRefusesUnknownKeysButFoldsCase) {
  ResizeResourcesRequest request;
  EXPECT_FALSE(json::DecodeStrict(R"({"from_vcpu":1,"extra":true})", request).has_value());
  request = DecodeStrict<ResizeResourcesRequest>(R"({"FROM_VCPU":3,"confirm_shutdown":true})");
  EXPECT_EQ(request.from_vcpu, 3u);
  EXPECT_TRUE(request.confirm_shutdown);
  // Unsigned fields refuse negative numbers.
  EXPECT_FALSE(json::DecodeStrict(R"({"target_vcpu":-1})", request).has_value());
}

}  // namespace
}  // namespace zarn::hypervisor
