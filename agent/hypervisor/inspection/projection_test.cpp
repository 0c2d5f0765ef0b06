/*
 * Checks the projection functions from outside, by comparing their output text byte for byte. The
 * first test runs a table of records and result documents through OperationEffectProjection,
 * pairing accepted documents with near misses that must give an empty string. The second test
 * covers CreationAbsentProjection with its few inputs written out. Small builders supply the
 * operation records, so that a case only spells out what matters to it.
 */
#include "agent/hypervisor/inspection/projection.h"

#include <gtest/gtest.h>

#include <string>

namespace zarn::hypervisor {
namespace {

// The default resource id of RecordOf and also the UUID inside the VM documents, so the two agree
// unless a case passes another id.
constexpr const char* kUUID = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Leaves expected_state unset. Most families ignore it, and the case "resize without expected
// state" depends on its absence.
operation::Record RecordOf(std::string action, std::string resource_id = kUUID) {
  operation::Record record;
  record.operation_id = "op-projection-1";
  record.resource_id = std::move(resource_id);
  record.action = std::move(action);
  return record;
}

operation::Record ResizeRecord() {
  operation::Record record = RecordOf("resize-vm");
  operation::ExpectedState expected;
  expected.kind = "resize-resources";
  // Must equal the operation id, or ResizeResultMatches turns the record down before it looks at
  // any number.
  expected.transition_id = record.operation_id;
  expected.from_vcpus = 1;
  expected.target_vcpus = 2;
  expected.from_memory_mib = 512;
  expected.target_memory_mib = 1024;
  expected.from_disk_gib = 10;
  expected.target_disk_gib = 20;
  // Bandwidth stays at 100 on both sides, so the accepted case also covers a resource that the
  // resize leaves alone.
  expected.from_bandwidth_mbps = 100;
  expected.target_bandwidth_mbps = 100;
  record.expected_state = expected;
  return record;
}

// Used as input and as expected output in the same case, so the keys must stand in the order the
// encoder writes them and without spaces. The numbers repeat those of ResizeRecord: 1 to 2 vCPUs,
// 512 to 1024 MiB, 10 to 20 GiB. Only the power state varies, as the parameters.
std::string ResizeResult(bool originally_running, const std::string& status) {
  return std::string("{\"uuid\":\"") + kUUID +
         "\",\"from_vcpu\":1,\"target_vcpu\":2,\"applied_vcpu\":2,\"from_memory_mib\":512,\"target_memory_mib\":1024,"
         "\"applied_memory_mib\":1024,\"from_disk_gib\":10,\"target_disk_gib\":20,\"applied_disk_gib\":20,"
         "\"from_bandwidth_mbps\":100,\"target_bandwidth_mbps\":100,\"applied_bandwidth_mbps\":100,\"status\":\"" +
         status + "\",\"originally_running\":" + (originally_running ? "true" : "false") +
         ",\"power_state_restored\":true,\"resources_resized\":true}";
}

struct Case {
  // Printed when the comparison fails, since the loop over the cases gives no other hint which
  // entry was at work.
  std::string name;
  operation::Record record;
  std::string result;
  std::string projection;  // "" for none
};

TEST(OperationEffectProjectionTest, Families) {
  // Holds four things that must vanish: the description, the disks and the interfaces, which have
  // no field in the projection, and secure_boot, which is left out because it is false.
  const std::string vm = std::string("{\"uuid\":\"") + kUUID +
                         "\",\"name\":\"web\",\"description\":\"dropped\",\"vcpu\":2,\"memory_mib\":1024,"
                         "\"disk_gib\":20,\"hostname\":\"web\",\"dns_servers\":[\"1.1.1.1\"],\"machine\":\"q35\","
                         "\"firmware\":\"uefi\",\"secure_boot\":false,\"disks\":[{\"target\":\"vda\"}],"
                         "\"interfaces\":null,\"settings_changed\":true}";
  // The same document as it should come out. There is no status key, because the input has none
  // and the empty string is omitted.
  const std::string vm_projection = std::string("{\"uuid\":\"") + kUUID +
                                    "\",\"name\":\"web\",\"vcpu\":2,\"memory_mib\":1024,\"disk_gib\":20,"
                                    "\"hostname\":\"web\",\"dns_servers\":[\"1.1.1.1\"],\"machine\":\"q35\","
                                    "\"firmware\":\"uefi\",\"settings_changed\":true}";
  std::string oversized = "{\"configured\":true,\"pad\":\"" + std::string(65536, 'x');
  oversized.resize(65536);
  oversized += "}";
  // Several entries come in pairs that differ in one respect, to show which check decides. The VM
  // document is accepted for its own UUID, but refused for another one and when wrapped in an
  // array. The resize that ran before passes with "running" and fails with "shutoff". The ISO of
  // owner 42 passes for "user-iso:42:abc" and fails for "user-iso:43:abc". The snapshot entry
  // expects the empty name to disappear, and the firewall, rescue and power entries expect
  // operation_id, warning and reason to be gone.
  const Case cases[] = {
      {"storage", RecordOf("configure-storage"), "{\"configured\":true}", "{\"configured\":true}"},
      {"storage too large", RecordOf("configure-storage"), oversized, ""},
      {"storage not json", RecordOf("configure-storage"), "{\"configured\":true", ""},
      {"create", RecordOf("create-vm"), vm, vm_projection},
      {"settings", RecordOf("update-settings"), vm, vm_projection},
      {"create other uuid", RecordOf("create-vm", "0b7f2d0e-8c1a-4b5e-9f3d-2a6c4e8b1d70"), vm, ""},
      {"create array", RecordOf("create-vm"), "[" + vm + "]", ""},
      {"resize", ResizeRecord(), ResizeResult(true, "running"), ResizeResult(true, "running")},
      {"resize stopped after running", ResizeRecord(), ResizeResult(true, "shutoff"), ""},
      {"resize without expected state", RecordOf("resize-vm"), ResizeResult(false, "shutoff"), ""},
      {"delete", RecordOf("force-delete-vm"), "{\"deleted\":true,\"managed_artifacts_absent\":true,\"forced\":true}",
       "{\"deleted\":true,\"managed_artifacts_absent\":true,\"forced\":true}"},
      {"power", RecordOf("power-start"),
       std::string("{\"uuid\":\"") + kUUID + "\",\"name\":\"web\",\"state\":\"running\",\"reason\":1,"
                                             "\"command_accepted\":true,\"effect_confirmed\":true}",
       std::string("{\"uuid\":\"") + kUUID + "\",\"state\":\"running\"}"},
      {"service other uuid", RecordOf("service-suspend"),
       "{\"uuid\":\"0b7f2d0e-8c1a-4b5e-9f3d-2a6c4e8b1d70\",\"state\":\"shutoff\"}", ""},
      {"network state", RecordOf("network-suspend"), "{\"network_enabled\":false,\"x\":1}",
       "{\"network_enabled\":false}"},
      {"snapshot", RecordOf("create-snapshot:0123456789abcdef0123456789abcdef"),
       "{\"id\":\"s1\",\"snapshot_key\":\"k\",\"name\":\"\",\"description\":\"d\",\"created_at\":"
       "\"2026-01-02T03:04:05Z\",\"state\":\"ready\",\"consistency\":\"crash\",\"size_bytes\":5}",
       "{\"id\":\"s1\",\"snapshot_key\":\"k\",\"created_at\":\"2026-01-02T03:04:05Z\",\"state\":\"ready\","
       "\"consistency\":\"crash\",\"size_bytes\":5}"},
      {"restore", RecordOf("restore-snapshot:0123456789abcdef0123456789abcdef"),
       "{\"snapshot_key\":\"k\",\"restored\":true,\"power_state\":\"running\"}",
       "{\"snapshot_key\":\"k\",\"restored\":true,\"power_state\":\"running\"}"},
      {"firewall", RecordOf("apply-firewall"),
       "{\"operation_id\":\"op-1\",\"revision\":3,\"default_in\":\"drop\",\"default_out\":\"accept\",\"rules\":[]}",
       "{\"revision\":3,\"default_in\":\"drop\",\"default_out\":\"accept\",\"rules\":[]}"},
      {"rescue", RecordOf("exit-rescue:connected"),
       "{\"active\":false,\"staged\":false,\"network_suspended\":false,\"warning\":\"w\"}",
       "{\"active\":false,\"staged\":false,\"network_suspended\":false}"},
      {"user iso", RecordOf("import-user-iso", "user-iso:42:abc"),
       "{\"id\":\"abc\",\"owner_id\":42,\"name\":\"n\",\"size_bytes\":7,\"sha256\":\"s\",\"created_at\":\"t\"}",
       "{\"id\":\"abc\",\"owner_id\":42,\"name\":\"n\",\"size_bytes\":7,\"sha256\":\"s\",\"created_at\":\"t\"}"},
      {"user iso other owner", RecordOf("import-user-iso", "user-iso:43:abc"),
       "{\"id\":\"abc\",\"owner_id\":42,\"name\":\"n\",\"created_at\":\"t\"}", ""},
      {"template", RecordOf("import-template", "template:t1"),
       "{\"id\":\"t1\",\"name\":\"deb\",\"os_family\":\"debian\",\"version\":\"12\",\"architecture\":\"x86_64\","
       "\"size_bytes\":1,\"virtual_size_bytes\":2,\"sha256\":\"h\",\"revision\":1,\"generation_token\":\"g\","
       "\"created_at\":\"t\"}",
       "{\"id\":\"t1\",\"name\":\"deb\",\"os_family\":\"debian\",\"version\":\"12\",\"architecture\":\"x86_64\","
       "\"size_bytes\":1,\"virtual_size_bytes\":2,\"sha256\":\"h\",\"revision\":1,\"generation_token\":\"g\","
       "\"created_at\":\"t\"}"},
      {"catalog delete", RecordOf("delete-template", "template:t1"),
       "{\"resource_type\":\"template\",\"id\":\"t1\",\"deleted\":true,\"managed_image_absent\":true,"
       "\"managed_metadata_absent\":true,\"managed_artifacts_absent\":true}",
       "{\"resource_type\":\"template\",\"id\":\"t1\",\"deleted\":true,\"managed_image_absent\":true,"
       "\"managed_metadata_absent\":true,\"managed_artifacts_absent\":true}"},
      {"unknown action", RecordOf("frobnicate"), "{\"configured\":true}", ""},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ records a mismatch and goes on, so one run reports all the failing cases and not
    // just the first.
    EXPECT_EQ(OperationEffectProjection(c.result, c.record), c.projection) << c.name;
  }
}

TEST(OperationEffectProjectionTest, CreationAbsent) {
  // The input has its keys in the opposite order and one extra key. The expected text shows that
  // neither has an influence on the output.
  EXPECT_EQ(CreationAbsentProjection("{\"managed_artifacts_absent\":true,\"creation_absent\":true,\"x\":0}"),
            "{\"creation_absent\":true,\"managed_artifacts_absent\":true}");
  // One flag is missing here and false in the next check. Both must be refused, because the claim
  // of absence needs two explicit true values.
  EXPECT_EQ(CreationAbsentProjection("{\"creation_absent\":true}"), "");
  EXPECT_EQ(CreationAbsentProjection("{\"creation_absent\":true,\"managed_artifacts_absent\":false}"), "");
  // CreationAbsentProjection has no emptiness test of its own, so this input goes to the decoder.
  // The answer is empty whether decoding fails or leaves both flags unset.
  EXPECT_EQ(CreationAbsentProjection(""), "");
}

}  // namespace
}  // namespace zarn::hypervisor
