/*
 * Checks the pool documents, the readiness and binding rules and the storage configuration lock
 * without a libvirt daemon. The XML tests generate a document and parse it back, while the pool
 * tests feed canned answers through FakePool, whose defaults describe a ready pool so that a case
 * changes just the condition it is about. The lock tests use real files in a directory per process
 * and run the flock command to see the lock from another process. Failures are compared by code,
 * by message or by error class, since callers can tell them apart by each.
 */
#include "agent/hypervisor/storage/pool_configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"

namespace zarn::hypervisor {
namespace {

using testing::CodeOf;
using testing::MessageOf;

// The path holds every character XML treats specially, including the sequence ]]>, which may not
// appear raw in text. The search for a raw <c> shows that the path cannot add elements to the
// document.
TEST(StoragePoolDefinitionXmlTest, EscapesMarkupInThePath) {
  const std::string directory = "/srv/a&b<c>d\"e'f]]>g";
  Result<std::string> text = StoragePoolDefinitionXml("zarn-cloud-managed", directory);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->find("<c>"), std::string::npos) << *text;

  // Parsing the text back proves the escaping loses nothing: the decoded path must equal the
  // original byte for byte.
  Result<xml::Document> document = xml::Document::Parse(*text);
  ASSERT_TRUE(document) << document.error().message();
  xml::Element pool = document->Root();
  EXPECT_EQ(pool.LocalName(), "pool");
  EXPECT_EQ(pool.AttributeOr("type"), "dir");
  std::vector<xml::Element> children = pool.Children();
  // Asserted rather than expected, because the lines below index into the vector and would read
  // past its end if a child were missing.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].LocalName(), "name");
  EXPECT_EQ(children[0].Text(), "zarn-cloud-managed");
  EXPECT_EQ(children[1].LocalName(), "target");
  ASSERT_EQ(children[1].Children().size(), 1u);
  EXPECT_EQ(children[1].Children()[0].Text(), directory);
}

TEST(StoragePoolDefinitionXmlTest, RefusesTextXmlCannotCarry) {
  // XML 1.0 has no way to write the control character U+0001, not even as a character reference,
  // so escaping cannot help and the call has to fail. The length 7 is the six characters of /srv/a
  // plus that byte.
  Result<std::string> text = StoragePoolDefinitionXml("zarn-cloud-managed", std::string("/srv/a\x01", 7));
  ASSERT_FALSE(text);
  EXPECT_EQ(CodeOf(text.error()), "storage_pool_definition_invalid");
  EXPECT_TRUE(Is(text.error(), ErrInvalidRequest()));
}

// Only the first row matches. The rows with a trailing slash, a doubled slash or no leading slash
// show that the pool's path is compared as written and not cleaned first.
TEST(StoragePoolTargetMatchesTest, Table) {
  struct Case {
    StoragePoolDefinition definition;
    bool matches;
  };
  const std::string wanted = "/srv/managed";
  std::vector<Case> cases = {
      {{"dir", true, "/srv/managed"}, true},
      {{"logical", true, "/srv/managed"}, false},
      {{"dir", false, ""}, false},
      {{"dir", true, "/srv/other"}, false},
      {{"dir", true, "/srv/managed/"}, false},
      {{"dir", true, "/srv//managed"}, false},
      {{"dir", true, "srv/managed"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoragePoolTargetMatches(wanted, c.definition), c.matches) << c.definition.type << " "
                                                                          << c.definition.target_path;
  }
}

// A pool whose answers are fixed fields.
struct FakePool : StoragePoolReader {
  // These defaults are a persistent, active, autostarted pool serving /srv/x. Each field is a
  // Result, so a test can also store an error and make that one read fail.
  Result<bool> persistent = true;
  Result<bool> active = true;
  Result<bool> autostart = true;
  Result<std::string> xml = std::string("<pool type='dir'><name>p</name><target><path>/srv/x</path></target></pool>");

  Result<bool> IsPersistent() const override { return persistent; }
  Result<bool> IsActive() const override { return active; }
  Result<bool> GetAutostart() const override { return autostart; }
  Result<std::string> GetXMLDesc() const override { return xml; }
};

// The directory comes from the pool document, the role and pool name from the arguments. The
// document's own name is "p", so this also shows that the name is not compared with the one passed
// in.
TEST(StoragePoolBindingFromHandleTest, BindsAPersistentCleanDirPool) {
  FakePool pool;
  Result<StoragePoolBinding> binding = StoragePoolBindingFromHandle(pool, "seed", "zarn-cloud-seeds");
  ASSERT_TRUE(binding) << binding.error().message();
  EXPECT_EQ(binding->role, "seed");
  EXPECT_EQ(binding->directory, "/srv/x");
  EXPECT_EQ(binding->pool_name, "zarn-cloud-seeds");
}

TEST(StoragePoolBindingFromHandleTest, Refusals) {
  struct Case {
    const char* name;
    bool persistent;
    std::string xml;
    std::string code;
    std::string message;
  };
  // Both messages travel under storage_pool_path_conflict. The first covers a pool of the wrong
  // kind, the second a dir pool whose path is relative or not clean.
  const std::string not_dir = "fixed storage pool is not a persistent directory pool";
  const std::string unclean = "fixed storage pool target is not a clean absolute directory";
  std::vector<Case> cases = {
      {"transient", false, "<pool type='dir'><target><path>/srv/x</path></target></pool>", "storage_pool_path_conflict",
       not_dir},
      {"logical", true, "<pool type='logical'><target><path>/dev/vg</path></target></pool>",
       "storage_pool_path_conflict", not_dir},
      {"no target", true, "<pool type='dir'><name>p</name></pool>", "storage_pool_path_conflict", not_dir},
      {"unclean", true, "<pool type='dir'><target><path>/srv/x/</path></target></pool>", "storage_pool_path_conflict",
       unclean},
      {"relative", true, "<pool type='dir'><target><path>srv</path></target></pool>", "storage_pool_path_conflict",
       unclean},
      {"not XML", true, "<pool", "storage_pool_definition_invalid", "storage pool definition is invalid"},
      {"not a pool", true, "<volume type='dir'/>", "storage_pool_definition_invalid",
       "storage pool definition is invalid"},
  };
  for (const Case& c : cases) {
    // A new pool for each row, so that no answer set for one row leaks into the next.
    FakePool pool;
    pool.persistent = c.persistent;
    pool.xml = c.xml;
    Result<StoragePoolBinding> binding = StoragePoolBindingFromHandle(pool, "managed", "zarn-cloud-managed");
    ASSERT_FALSE(binding) << c.name;
    EXPECT_EQ(CodeOf(binding.error()), c.code) << c.name;
    EXPECT_EQ(MessageOf(binding.error()), c.message) << c.name;
    EXPECT_TRUE(Is(binding.error(), ErrConflict())) << c.name;
  }
}

TEST(StoragePoolReadinessTest, HandleReadyNeedsEveryCondition) {
  struct Case {
    const char* name;
    bool persistent, active, autostart;
    std::string directory;
    bool ready;
  };
  // Each row after the first breaks exactly one condition, so a check that was dropped would show
  // up as one named failure.
  std::vector<Case> cases = {
      {"ready", true, true, true, "/srv/x", true},
      {"transient", false, true, true, "/srv/x", false},
      {"inactive", true, false, true, "/srv/x", false},
      {"no autostart", true, true, false, "/srv/x", false},
      {"other directory", true, true, true, "/srv/y", false},
  };
  for (const Case& c : cases) {
    FakePool pool;
    pool.persistent = c.persistent;
    pool.active = c.active;
    pool.autostart = c.autostart;
    Result<bool> ready = StoragePoolHandleReady(pool, c.directory);
    // A pool that is not ready is a successful read with the value false; an error is kept for
    // reads that fail.
    ASSERT_TRUE(ready) << c.name;
    EXPECT_EQ(*ready, c.ready) << c.name;
  }
  // A failed read must come back as a translated error and not as "not ready", or a caller would
  // take a broken connection for an unconfigured pool.
  FakePool failing;
  failing.autostart = Fail(MakeLibvirtError("virStoragePoolGetAutostart", 38, 0, "broken"));
  Result<bool> ready = StoragePoolHandleReady(failing, "/srv/x");
  ASSERT_FALSE(ready);
  EXPECT_EQ(MessageOf(ready.error()), "inspect storage pool autostart failed");
}

TEST(StoragePoolReadinessTest, ReadyNeedsARealDirectory) {
  FakePool pool;
  const std::string dir = std::filesystem::temp_directory_path().string() + "/pool-ready-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::create_directory_symlink(dir, dir + "-link");
  // The fake pool targets /srv/x and not dir, so true here shows that this check does not compare
  // the target. Each value_or default is the opposite of the expected value, which makes an error
  // fail the test as well.
  EXPECT_EQ(StoragePoolReady(pool, dir).value_or(false), true);
  // The link leads to a real directory and is still refused, because the path itself has to be a
  // directory.
  EXPECT_EQ(StoragePoolReady(pool, dir + "-link").value_or(true), false);
  EXPECT_EQ(StoragePoolReady(pool, dir + "/missing").value_or(true), false);
  pool.autostart = false;
  EXPECT_EQ(StoragePoolReady(pool, dir).value_or(true), false);
  std::filesystem::remove(dir + "-link");
  std::filesystem::remove_all(dir);
}

// Gives each test a fresh directory named after the process id, so that test processes running
// side by side do not contend for one lock file.
class StorageConfigurationLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path().string() + "/storage-lock-" + std::to_string(getpid());
    std::filesystem::create_directories(dir_);
    path_ = dir_ + "/journal.storage-config.lock";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string path_;
};

TEST_F(StorageConfigurationLockTest, InvalidPathsOpenNothing) {
  for (std::string path : {std::string(), std::string("relative.lock"), dir_ + "/./x.lock", dir_ + "//x.lock"}) {
    Result<StorageConfigurationLock> lock = AcquireStorageConfigurationLock(path);
    ASSERT_FALSE(lock) << path;
    EXPECT_EQ(CodeOf(lock.error()), "storage_configuration_lock_unavailable") << path;
    EXPECT_EQ(MessageOf(lock.error()), "storage configuration lock path is invalid") << path;
  }
  // The two paths under dir_ would have left x.lock here if they had been opened for creation.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// The path is clean and absolute, so it passes the path check; the open then fails because the
// parent directory does not exist.
TEST_F(StorageConfigurationLockTest, OpenFailure) {
  Result<StorageConfigurationLock> lock = AcquireStorageConfigurationLock(dir_ + "/missing/x.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(MessageOf(lock.error()), "storage configuration lock could not be opened");
  EXPECT_TRUE(Is(lock.error(), ErrUnavailable()));
}

TEST_F(StorageConfigurationLockTest, ExclusiveWithoutWaitingAndReleasedOnDestruction) {
  {
    Result<StorageConfigurationLock> first = AcquireStorageConfigurationLock(path_);
    ASSERT_TRUE(first) << first.error().message();
    struct stat info {};
    ASSERT_EQ(stat(path_.c_str(), &info), 0);
    // The mask 07777 keeps the permission and special bits and drops the file type, which st_mode
    // also carries.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // An flock lock belongs to the open file description, so a second open conflicts even within
    // the same process.
    Result<StorageConfigurationLock> second = AcquireStorageConfigurationLock(path_);
    ASSERT_FALSE(second);
    EXPECT_EQ(CodeOf(second.error()), "storage_configuration_busy");
    EXPECT_EQ(MessageOf(second.error()), "another storage configuration helper is still active");
    EXPECT_TRUE(Is(second.error(), ErrConflict()));
    // Another process sees it held too.
    EXPECT_FALSE(testing::RunShell("flock -n " + testing::ShellQuote(path_) + " true"));
  }
  // The file has to outlive the lock: if it were removed, a later holder could lock a new file
  // while someone still held the old one.
  EXPECT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(testing::RunShell("flock -n " + testing::ShellQuote(path_) + " true"));
  EXPECT_TRUE(AcquireStorageConfigurationLock(path_));
}

TEST_F(StorageConfigurationLockTest, LockFileIsCloseOnExec) {
  Result<StorageConfigurationLock> lock = AcquireStorageConfigurationLock(path_);
  ASSERT_TRUE(lock);
  // Find our descriptor of the lock file.
  int found = 0;
  // Each entry here is a symbolic link from a descriptor number to the file it has open. The error
  // code overload keeps a descriptor that has gone away from throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ignored;
    if (std::filesystem::read_symlink(entry.path(), ignored) == path_) {
      int fd = std::stoi(entry.path().filename().string());
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      ++found;
    }
  }
  // Exactly one match is required, since with none the flag check above would never have run.
  EXPECT_EQ(found, 1);
}

TEST_F(StorageConfigurationLockTest, HeldFromTheShellIsBusy) {
  // flock -n holds the lock while its command runs.
  FILE* holder = popen(("flock -n " + testing::ShellQuote(path_) + " -c 'echo held; sleep 2'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  // Reading the line waits until the shell holds the lock, and the two second sleep keeps it held
  // during the attempt below.
  ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
  ASSERT_STREQ(line, "held\n");
  Result<StorageConfigurationLock> lock = AcquireStorageConfigurationLock(path_);
  ASSERT_FALSE(lock);
  EXPECT_EQ(CodeOf(lock.error()), "storage_configuration_busy");
  // Waits for the shell to finish, so the lock is released before TearDown removes the directory.
  pclose(holder);
}

}  // namespace
}  // namespace zarn::hypervisor
