// The storage reference query and the volume guards against the running
// libvirt daemon ("qemu:///system"): real backing chains, snapshots,
// checkpoints, managed-save images, transient domains, volume disks and
// linked files. Needs the daemon: scripts/setup starts it. Every domain,
// pool and file made here has a name unique to this process and is removed
// at the end of its test.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/references.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::CodeOf;
using testing::MakeReachableTempDir;
using testing::ShellQuote;
using testing::Virsh;

// "referenced", "unreferenced" or "error <code>: <text>".
std::string Verdict(const Result<bool>& used) {
  // The Result itself tests as false only when the query failed, so this check must come before
  // reading the answer. It keeps an error from showing up as "unreferenced" in an assertion.
  if (!used) {
    const HypervisorError* error = FindHypervisorError(used.error());
    return "error " + (error != nullptr ? error->code() : std::string("-")) + ": " + used.error().message();
  }
  return *used ? "referenced" : "unreferenced";
}

// The path goes into a single-quoted XML attribute without escaping, so it must hold no quote,
// ampersand or angle bracket. The default device matters too: the tests' --diskspec arguments name
// "vda".
std::string FileDisk(const std::string& path, const std::string& device = "vda") {
  return "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" + path +
         "'/><target dev='" + device + "' bus='virtio'/></disk>";
}

// Holds the daemon connection, a scratch directory and the names of the domains a test has made.
// Helpers append to domains_ as they go and TearDown works through that list, so a domain defined
// without AddDomain would be left behind on the host.
class StorageReferencesLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is. It then
    // meets an empty domain list and an empty directory_, which it has to tolerate.
    if (!Virsh("version")) GTEST_SKIP() << "libvirt daemon not reachable";
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    conn_ = std::move(libvirt->conn);
    Result<std::string> directory = MakeReachableTempDir("zarn-test-refs");
    ASSERT_TRUE(directory) << directory.error().message();
    directory_ = *directory;
  }

  void TearDown() override {
    // Failures are ignored here because some are expected: a shut-off domain cannot be destroyed,
    // and a transient one is gone after destroy, so its undefine fails. The extra flags are needed
    // because libvirt refuses a plain undefine while a managed-save image, snapshots or
    // checkpoints exist.
    for (const std::string& name : domains_) {
      (void)Virsh("destroy " + ShellQuote(name));
      (void)Virsh("undefine " + ShellQuote(name) + " --managed-save --snapshots-metadata --checkpoints-metadata");
    }
    conn_.Reset();
    // The images go last, after the domains using them have been stopped. The check covers a SetUp
    // that ended before the directory was made.
    if (!directory_.empty()) fs::remove_all(directory_);
  }

  // A new qcow2 image in the scratch directory, optionally over `backing`.
  std::string MakeImage(const std::string& name, const std::string& backing = "") {
    const std::string path = directory_ + "/" + name;
    std::string command = "qemu-img create -q -f qcow2 ";
    // The backing format is stated with -F so that qemu-img records it in the new image instead of
    // leaving it to be probed.
    if (!backing.empty()) command += "-b " + ShellQuote(backing) + " -F qcow2 ";
    Result<std::string> made = testing::RunShell(command + ShellQuote(path) + " 64M 2>&1");
    EXPECT_TRUE(made) << made.error().message();
    return path;
  }

  // Defines (or, when transient, creates) a small domain with `devices`;
  // returns its UUID.
  std::string AddDomain(const std::string& devices, bool start, bool transient = false) {
    // The number is the count of domains so far, so process 4242 makes zarn-test-refs-4242-0, then
    // zarn-test-refs-4242-1. Each test has its own fixture object and counts from 0 again, which
    // works because TearDown removes the earlier names first.
    const std::string name = "zarn-test-refs-" + std::to_string(getpid()) + "-" + std::to_string(domains_.size());
    // Recorded before virsh runs, so that TearDown also cleans up when a later step here fails.
    domains_.push_back(name);
    const std::string xml_path = directory_ + "/" + name + ".xml";
    const std::string xml = "<domain type='kvm'><name>" + name +
                            "</name><memory unit='MiB'>64</memory><vcpu>1</vcpu>"
                            "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>" +
                            devices + "</devices></domain>";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before virsh reads it.
    std::ofstream(xml_path) << xml;
    // "virsh create" starts the domain at once and stores no persistent definition, so `start` is
    // not looked at on this branch.
    if (transient) {
      Result<std::string> created = Virsh("create " + ShellQuote(xml_path));
      EXPECT_TRUE(created) << created.error().message();
    } else {
      Result<std::string> defined = Virsh("define " + ShellQuote(xml_path));
      EXPECT_TRUE(defined) << defined.error().message();
      if (start) {
        Result<std::string> started = Virsh("start " + ShellQuote(name));
        EXPECT_TRUE(started) << started.error().message();
      }
    }
    Result<std::string> uuid = Virsh("domuuid " + ShellQuote(name));
    EXPECT_TRUE(uuid);
    // The line end printed by virsh has to go, since the text is later compared with a domain's
    // UUID. If the lookup failed the result is empty, which as an excluded UUID excludes no
    // domain.
    std::string text = uuid ? *uuid : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  const std::string& LastDomainName() const { return domains_.back(); }

  Domain LookUp(const std::string& name) {
    return OwnDomain(*api_, api_->virDomainLookupByName(conn_.get(), name.c_str()));
  }

  // The query; other processes may remove their own domains while it runs,
  // which fails it with "vm_not_found", so that one answer is asked again.
  Result<bool> Uses(const std::string& path, const std::string& pool, const std::string& volume,
                    const std::string& excluded_uuid = "") {
    Result<bool> used = OtherDomainUsesStorage(*api_, conn_.get(), path, pool, volume, excluded_uuid);
    // At most four queries run in all. Any other error, or an answer, ends the loop at once, and a
    // fourth "vm_not_found" is returned to the caller as it is.
    for (int attempt = 0; attempt < 3 && !used && CodeOf(used.error()) == "vm_not_found"; ++attempt) {
      used = OtherDomainUsesStorage(*api_, conn_.get(), path, pool, volume, excluded_uuid);
    }
    return used;
  }

  // Asks about the saved definition, snapshots and checkpoints alone, leaving out the live and
  // persistent definitions. The pool and volume stay empty, so the path is the only thing that can
  // match.
  Result<bool> History(const std::string& domain_name, const std::string& path) {
    Domain domain = LookUp(domain_name);
    EXPECT_TRUE(domain);
    StorageTarget target;
    target.path = path;
    return DomainHistoryReferencesStorage(*api_, domain.get(), target);
  }

  const LibvirtApi* api_ = nullptr;
  Connection conn_;
  std::string directory_;
  std::vector<std::string> domains_;
};

// All the domains are created before the first question is asked. Each answer is therefore given
// with every other row's domain present, and an unwanted match between rows would show up.
TEST_F(StorageReferencesLiveTest, ScenarioTable) {
  // Each row leaves the wanted file referenced by exactly one domain.
  struct Row {
    std::string name;
    std::string wanted;  // the path asked about
    std::string owner;   // UUID of the one referring domain
  };
  std::vector<Row> rows;

  // A running domain reports the backing chain of its disk.
  const std::string base = MakeImage("chain-base.qcow2");
  // The disk element names just the top image. The base can be found only through the backing
  // chain that the running domain reports, which is why this domain is started.
  const std::string top = MakeImage("chain-top.qcow2", base);
  rows.push_back({"backing chain", base, AddDomain(FileDisk(top), /*start=*/true)});

  // A transient domain, read through its live definition only.
  const std::string transient_disk = MakeImage("transient.qcow2");
  rows.push_back({"transient domain", transient_disk, AddDomain(FileDisk(transient_disk), true, true)});

  // A file reached through a symbolic link, and a second hard link.
  const std::string linked = MakeImage("linked.qcow2");
  const std::string symlink = directory_ + "/linked-symlink.qcow2";
  const std::string hard_link = directory_ + "/linked-hard.qcow2";
  // The definition will hold the link's path while the row asks for its target, so the two texts
  // differ and the match has to come from the file system.
  fs::create_symlink(linked, symlink);
  // A hard link is not resolved to the other name, so comparing resolved paths would not help
  // here; equal device and inode numbers are what make this row match.
  fs::create_hard_link(linked, hard_link);
  const std::string linked_owner = AddDomain(FileDisk(symlink), false);
  rows.push_back({"through a symbolic link", linked, linked_owner});
  rows.push_back({"asked through a hard link", hard_link, linked_owner});
  // The directory "x" does not exist, so the file system could not follow this path as written.
  // Lexical cleaning turns "/x/../linked.qcow2" into "/linked.qcow2" first, and that file is then
  // matched with the link in the definition.
  rows.push_back({"asked with an unclean path", directory_ + "//x/../linked.qcow2", linked_owner});

  // An external disk snapshot of a shut-off domain: the definition now
  // names the overlay, the snapshot still names the original.
  const std::string original = MakeImage("snapshot-original.qcow2");
  const std::string overlay = directory_ + "/snapshot-overlay.qcow2";
  const std::string snapshot_owner = AddDomain(FileDisk(original), false);
  // Taken now because LastDomainName() changes with the next AddDomain, and the history checks
  // further down need this domain again.
  const std::string snapshot_domain = LastDomainName();
  ASSERT_TRUE(Virsh("snapshot-create-as " + ShellQuote(snapshot_domain) +
                    " ext --disk-only --diskspec vda,snapshot=external,file=" + ShellQuote(overlay)));
  rows.push_back({"external snapshot original", original, snapshot_owner});
  rows.push_back({"external snapshot overlay", overlay, snapshot_owner});

  // A checkpoint of a running domain.
  const std::string checkpointed = MakeImage("checkpointed.qcow2");
  const std::string checkpoint_owner = AddDomain(FileDisk(checkpointed), true);
  const std::string checkpoint_domain = LastDomainName();
  ASSERT_TRUE(Virsh("checkpoint-create-as " + ShellQuote(checkpoint_domain) + " cp"));
  rows.push_back({"checkpointed disk", checkpointed, checkpoint_owner});

  // A domain saved by libvirt.
  const std::string saved = MakeImage("saved.qcow2");
  const std::string saved_owner = AddDomain(FileDisk(saved), true);
  const std::string saved_domain = LastDomainName();
  ASSERT_TRUE(Virsh("managedsave " + ShellQuote(saved_domain)));
  rows.push_back({"managed save", saved, saved_owner});

  // The second question excludes the owner. "unreferenced" there proves both that the first answer
  // came from that domain and that no other domain refers to the file.
  for (const Row& row : rows) {
    EXPECT_EQ(Verdict(Uses(row.wanted, "", "")), "referenced") << row.name;
    EXPECT_EQ(Verdict(Uses(row.wanted, "", "", row.owner)), "unreferenced") << row.name;
  }
  // This file was never created, so there is no inode to compare; the query must still answer
  // false and not fail.
  EXPECT_EQ(Verdict(Uses(directory_ + "/never-used.qcow2", "", "")), "unreferenced");

  // The histories on their own: each of these is found there.
  EXPECT_EQ(Verdict(History(snapshot_domain, original)), "referenced");
  // The persistent definitions of the checkpointed and saved domains name these same disks, so the
  // rows above would pass without any history being read. These checks remove that cover.
  EXPECT_EQ(Verdict(History(checkpoint_domain, checkpointed)), "referenced");
  EXPECT_EQ(Verdict(History(saved_domain, saved)), "referenced");
  // A saved domain's history must not match a file that belongs to another domain's snapshot.
  EXPECT_EQ(Verdict(History(saved_domain, original)), "unreferenced");

  Domain saved_handle = LookUp(saved_domain);
  Result<std::optional<xml::Document>> saved_definition = ManagedSaveDomainDefinition(*api_, saved_handle.get());
  ASSERT_TRUE(saved_definition) << saved_definition.error().message();
  EXPECT_TRUE(saved_definition->has_value());
  Domain snapshot_handle = LookUp(snapshot_domain);
  // This domain has a snapshot but was never saved, so the expected result is success with an
  // empty optional, not an error.
  Result<std::optional<xml::Document>> no_save = ManagedSaveDomainDefinition(*api_, snapshot_handle.get());
  ASSERT_TRUE(no_save) << no_save.error().message();
  EXPECT_FALSE(no_save->has_value());
}

TEST_F(StorageReferencesLiveTest, NativeSnapshotDeleteSafety) {
  const std::string disk = MakeImage("safety.qcow2");
  AddDomain(FileDisk(disk), false);
  const std::string name = ShellQuote(LastDomainName());
  // Without --disk-only, the snapshot of this shut-off domain is stored inside its qcow2 image. It
  // is taken before the external one, which moves the disk on to an overlay.
  ASSERT_TRUE(Virsh("snapshot-create-as " + name + " internal"));
  ASSERT_TRUE(Virsh("snapshot-create-as " + name + " external --disk-only --diskspec vda,snapshot=external,file=" +
                    ShellQuote(directory_ + "/safety-overlay.qcow2")));

  Result<std::string> internal = Virsh("snapshot-dumpxml " + name + " internal");
  ASSERT_TRUE(internal);
  Result<void> internal_safe = ValidateNativeSnapshotDeleteSafety(*internal);
  EXPECT_TRUE(internal_safe) << internal_safe.error().message();

  Result<std::string> external = Virsh("snapshot-dumpxml " + name + " external");
  ASSERT_TRUE(external);
  Result<void> external_safe = ValidateNativeSnapshotDeleteSafety(*external);
  ASSERT_FALSE(external_safe);
  EXPECT_EQ(CodeOf(external_safe.error()), "external_snapshot_cleanup_required");
  // The same code covers several refusals, such as a revert in progress or external memory, so the
  // message is what shows that the external disk was the reason.
  EXPECT_EQ(FindHypervisorError(external_safe.error())->public_message(),
            "external native snapshot disks must be removed before deleting the VM");
}

TEST_F(StorageReferencesLiveTest, VolumeDiskAndQcow2Guard) {
  // The pool is a local of the test body and goes away before TearDown runs, so the domain using
  // it cannot be left for TearDown to undefine.
  Result<testing::TestDirPool> pool = testing::TestDirPool::Create("zarn-test-refs");
  ASSERT_TRUE(pool) << pool.error().message();
  const std::string pool_name = pool->name();
  ASSERT_TRUE(Virsh("vol-create-as " + ShellQuote(pool_name) + " disk.qcow2 64M --format qcow2"));
  ASSERT_TRUE(pool->CreateRawVolume("disk.raw", 1048576));
  const std::string volume_path = pool->directory() + "/disk.qcow2";

  const std::string owner = AddDomain("<disk type='volume' device='disk'><driver name='qemu' type='qcow2'/>"
                                      "<source pool='" + pool_name + "' volume='disk.qcow2'/>"
                                      "<target dev='vda' bus='virtio'/></disk>",
                                      false);
  EXPECT_EQ(Verdict(Uses(volume_path, pool_name, "disk.qcow2")), "referenced");
  // With no path given, the pool and volume attributes of the disk source must produce the match.
  EXPECT_EQ(Verdict(Uses("", pool_name, "disk.qcow2")), "referenced");
  EXPECT_EQ(Verdict(Uses(volume_path, pool_name, "disk.qcow2", owner)), "unreferenced");
  // The path does belong to the domain's disk, yet nothing matches: the definition holds no path,
  // and "disk.raw" differs from "disk.qcow2". The query does not look up which file a pair stands
  // for, so a caller has to supply both forms.
  EXPECT_EQ(Verdict(Uses(volume_path, pool_name, "disk.raw")), "unreferenced");

  // Locals are destroyed in reverse order, so the volume handles are released before this pool
  // handle, and this one before the test pool itself.
  StoragePool pool_handle = OwnStoragePool(*api_, api_->virStoragePoolLookupByName(conn_.get(), pool_name.c_str()));
  ASSERT_TRUE(pool_handle);
  StorageVolume qcow2 = OwnStorageVolume(*api_, api_->virStorageVolLookupByName(pool_handle.get(), "disk.qcow2"));
  StorageVolume raw = OwnStorageVolume(*api_, api_->virStorageVolLookupByName(pool_handle.get(), "disk.raw"));
  ASSERT_TRUE(qcow2);
  ASSERT_TRUE(raw);

  // An expected capacity of 0 accepts any non-zero size; the reported one is 64 MiB, or 67108864
  // bytes.
  Result<virStorageVolInfo> any_size = ValidateQCOW2Volume(*api_, qcow2.get(), 0);
  ASSERT_TRUE(any_size) << any_size.error().message();
  EXPECT_EQ(any_size->capacity, 64u * 1024 * 1024);
  EXPECT_TRUE(ValidateQCOW2Volume(*api_, qcow2.get(), 64u * 1024 * 1024));
  // 33554432 is expected against an actual 67108864, so the format check passes and the capacity
  // check fails. Both failures share one code, hence the comparison of messages.
  Result<virStorageVolInfo> wrong_size = ValidateQCOW2Volume(*api_, qcow2.get(), 32u * 1024 * 1024);
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(FindHypervisorError(wrong_size.error())->public_message(), "managed qcow2 volume capacity is invalid");
  // The raw volume has a capacity of 1048576 and no size is demanded, which leaves its format as
  // the one reason to refuse it.
  Result<virStorageVolInfo> not_qcow2 = ValidateQCOW2Volume(*api_, raw.get(), 0);
  ASSERT_FALSE(not_qcow2);
  EXPECT_EQ(FindHypervisorError(not_qcow2.error())->public_message(), "managed volume is not qcow2");

  // The domain goes before its pool.
  (void)Virsh("undefine " + ShellQuote(LastDomainName()));
}

}  // namespace
}  // namespace zarn::hypervisor
