/*
 * Checks the absence proof without a libvirt host, from the pool document to the final verdict.
 * Small XML strings drive the path rules, and FakeHost supplies scripted answers for the four
 * steps so that a test can change one answer and watch the verdict. The fake also records the
 * paths it is asked about, which shows whether the disk was consulted. Only the link test touches
 * the real file system.
 */
#include "agent/hypervisor/storage/evidence.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace zarn::hypervisor {
namespace {

// "absent", "present" or "error: <text>", for readable comparisons.
std::string Verdict(const Result<bool>& absent) {
  if (!absent) return "error: " + absent.error().message();
  return *absent ? "absent" : "present";
}

// Both arguments go in verbatim, without XML escaping, so spaces and newlines reach the code under
// test and markup characters would change the document.
std::string PoolXml(std::string_view type, std::string_view target_path) {
  return "<pool type='" + std::string(type) + "'><name>p</name><target><path>" + std::string(target_path) +
         "</path></target></pool>";
}

TEST(DirPoolVolumePathTest, JoinsTheCleanTarget) {
  struct Case {
    std::string target;
    std::string name;
    std::string path;
  };
  // The second case loses its outer whitespace, the doubled slash and the trailing slash; the
  // third resolves "/srv/x/../y" to "/srv/y". Its name "disk..raw" passes because dots are refused
  // only when they form the whole name.
  std::vector<Case> cases = {
      {"/var/lib/zarn/managed", "vm-1.qcow2", "/var/lib/zarn/managed/vm-1.qcow2"},
      {"  /var/lib/zarn//managed/ \n", "a", "/var/lib/zarn/managed/a"},
      {"/srv/x/../y", "disk..raw", "/srv/y/disk..raw"},
  };
  for (const Case& c : cases) {
    Result<std::string> path = DirPoolVolumePath(PoolXml("dir", c.target), c.name);
    ASSERT_TRUE(path) << c.target << ": " << path.error().message();
    EXPECT_EQ(*path, c.path);
  }
}

TEST(DirPoolVolumePathTest, Refusals) {
  struct Case {
    std::string xml;
    std::string name;
    // Points at the shared error object, so a case passes on the error's identity and not on its
    // wording.
    const Error* expected;
  };
  const std::string good = PoolXml("dir", "/srv/pool");
  // A pool without a target counts as unsupported, while a target that is present but blank,
  // relative or the root is invalid. "/.." belongs to the last group because it cleans to "/". The
  // volume document has the right type attribute and is still refused for its root element.
  std::vector<Case> cases = {
      {good, "", &UnsafeVolumeName()},
      {good, ".", &UnsafeVolumeName()},
      {good, "..", &UnsafeVolumeName()},
      {good, "a/b", &UnsafeVolumeName()},
      {good, "/etc/passwd", &UnsafeVolumeName()},
      {PoolXml("logical", "/dev/vg"), "a", &UnsupportedDirPool()},
      {"<pool type='dir'><name>p</name></pool>", "a", &UnsupportedDirPool()},
      {"<volume type='dir'><target><path>/srv</path></target></volume>", "a", &UnsupportedDirPool()},
      {PoolXml("dir", "/"), "a", &InvalidDirPoolTarget()},
      {PoolXml("dir", "/.."), "a", &InvalidDirPoolTarget()},
      {PoolXml("dir", "srv/pool"), "a", &InvalidDirPoolTarget()},
      {PoolXml("dir", "   "), "a", &InvalidDirPoolTarget()},
  };
  for (const Case& c : cases) {
    Result<std::string> path = DirPoolVolumePath(c.xml, c.name);
    ASSERT_FALSE(path) << c.xml << " " << c.name;
    EXPECT_TRUE(Is(path.error(), *c.expected)) << path.error().message();
  }
  // Malformed XML has no shared error object to compare with, so only the fixed prefix of the
  // message is checked.
  Result<std::string> broken = DirPoolVolumePath("<pool type='dir'", "a");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("parse storage pool XML: ")) << broken.error().message();
}

// Steps over a fixed state; records the paths looked at.
struct FakeHost {
  // The defaults describe a volume that is gone: the refresh works, libvirt lists nothing and no
  // file exists. Each test changes only the answer it is about.
  Result<void> refresh{};
  Result<bool> listed = false;
  Result<std::string> pool_xml = PoolXml("dir", "/srv/pool");
  Result<bool> file = false;
  std::vector<std::string> looked_at;

  // The steps capture this and read the fields when called, so the host must outlive them and must
  // not move, and a field changed after Steps() still takes effect.
  DirPoolAbsenceSteps Steps() {
    return {
        [this] { return refresh; },
        [this] { return listed; },
        [this] { return pool_xml; },
        [this](const std::string& path) {
          looked_at.push_back(path);
          return file;
        },
    };
  }
};

TEST(ProveDirPoolVolumeAbsentTest, Verdicts) {
  {
    FakeHost host;
    EXPECT_EQ(Verdict(ProveDirPoolVolumeAbsent("v.raw", host.Steps())), "absent");
    EXPECT_EQ(host.looked_at, (std::vector<std::string>{"/srv/pool/v.raw"}));
  }
  {
    FakeHost host;
    host.listed = true;
    host.file = false;  // libvirt's listing wins whatever the disk shows
    EXPECT_EQ(Verdict(ProveDirPoolVolumeAbsent("v.raw", host.Steps())), "present");
    EXPECT_TRUE(host.looked_at.empty());
  }
  {
    FakeHost host;
    host.file = true;  // a file libvirt does not list is still present
    EXPECT_EQ(Verdict(ProveDirPoolVolumeAbsent("v.raw", host.Steps())), "present");
  }
}

TEST(ProveDirPoolVolumeAbsentTest, EveryFailureIsAnError) {
  Error broken = NewError("broken");
  // The other three answers keep their "absent" defaults, so a step whose error was swallowed
  // would show up as a successful proof.
  std::vector<std::pair<const char*, std::function<void(FakeHost&)>>> cases = {
      {"refresh", [&](FakeHost& h) { h.refresh = Fail(broken); }},
      {"lookup", [&](FakeHost& h) { h.listed = Fail(broken); }},
      {"pool document", [&](FakeHost& h) { h.pool_xml = Fail(broken); }},
      {"file information", [&](FakeHost& h) { h.file = Fail(broken); }},
  };
  for (auto& [name, breaks] : cases) {
    FakeHost host;
    breaks(host);
    Result<bool> absent = ProveDirPoolVolumeAbsent("v.raw", host.Steps());
    ASSERT_FALSE(absent) << name;
    EXPECT_TRUE(Is(absent.error(), broken)) << name;
  }
}

TEST(PathExistsNoFollowTest, DanglingLinkExists) {
  // The process id keeps test processes running at the same time out of each other's directory.
  std::string dir = std::filesystem::temp_directory_path().string() + "/absence-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(dir + "/nowhere", dir + "/link");
  // Each fallback is the opposite of the expected answer, so an error fails the check too.
  EXPECT_EQ(PathExistsNoFollow(dir + "/link").value_or(false), true);
  EXPECT_EQ(PathExistsNoFollow(dir + "/missing").value_or(true), false);
  // ENOTDIR is not "does not exist": the proof cannot tell.
  std::ofstream(dir + "/file") << "x";
  EXPECT_FALSE(PathExistsNoFollow(dir + "/file/below"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zarn::hypervisor
