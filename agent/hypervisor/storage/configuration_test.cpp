/*
 * Tests the storage directory policy, first as pure text checks, then against real directories,
 * and then the helpers that digest paths, visit the roles and wrap failures. The text tests begin
 * with a request from RequestUnder that passes and change it through DirectoryOfRole, so a refusal
 * can be traced to the changed value. The fixture creates the same five directories under a
 * temporary base, and its tests alter roots_ or request_ before calling Validate. ExpectRefusal
 * checks kind, code and public message together and returns the error, so a test can go on to
 * inspect the cause.
 */
#include "agent/hypervisor/storage/configuration.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/hypervisor/hypervisor_error.h"
#include "base/files/system_error.h"

namespace zarn::hypervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr char kCleanPathsMessage[] = "storage directories must be clean absolute non-root paths";
constexpr char kOverlapMessage[] = "storage directories must be distinct and non-overlapping";
constexpr char kSameObjectMessage[] = "storage directories must not resolve to the same filesystem object";

// The five names are siblings, so the result passes the request check for any clean base that
// leaves the paths within the length limit. Several names differ from the role they serve ("isos"
// for user_iso), which lets later tests tell a directory from a role name.
StorageConfigurationRequest RequestUnder(const std::string& base) {
  StorageConfigurationRequest request;
  request.managed_directory = base + "/managed";
  request.template_directory = base + "/templates";
  request.seed_directory = base + "/seeds";
  request.user_iso_directory = base + "/isos";
  request.rescue_directory = base + "/rescue";
  return request;
}

// `role` counts in policy order: 0 managed, 1 template, 2 seed, 3 user ISO, 4 rescue. It must stay
// within 0 to 4, because the array is not bounds-checked. The pointer leads into `request`, so
// writing through it edits the caller's object.
std::string* DirectoryOfRole(StorageConfigurationRequest& request, int role) {
  std::string* directories[] = {&request.managed_directory, &request.template_directory, &request.seed_directory,
                                &request.user_iso_directory, &request.rescue_directory};
  return directories[role];
}

// Expects `result` to be a hypervisor Error of `kind` with `code` and
// `message`, and returns it.
Error ExpectRefusal(const Result<void>& result, const Error& kind, const std::string& code,
                    const std::string& message) {
  EXPECT_FALSE(result.has_value()) << "expected " << code;
  // A successful result holds no error to return, so a plain one stands in and the caller can
  // carry on after the reported failure.
  if (result.has_value()) return zarn::NewError("no error");
  const HypervisorError* refusal = FindHypervisorError(result.error());
  EXPECT_NE(refusal, nullptr) << result.error().message();
  // EXPECT_NE does not stop the function, so this return keeps the lines below from reading
  // through a null pointer.
  if (refusal == nullptr) return result.error();
  EXPECT_TRUE(refusal->kind().SameAs(kind)) << code;
  EXPECT_EQ(refusal->code(), code);
  EXPECT_EQ(refusal->public_message(), message);
  return result.error();
}

// The errno of the SystemCallError that caused a refusal, or 0.
int CauseErrno(const Error& error) {
  const SystemCallError* failure = FindNode<SystemCallError>(error);
  return failure == nullptr ? 0 : failure->error_number();
}

// ---- the request check ----

TEST(ValidateStorageConfigurationRequestTest, AcceptsCleanDistinctDirectories) {
  EXPECT_TRUE(ValidateStorageConfigurationRequest(RequestUnder("/srv/images")).has_value());
  StorageConfigurationRequest longest = RequestUnder("/srv");
  // One slash plus 4095 letters makes exactly 4096 bytes, the longest directory accepted. The
  // refused counterpart in the next test has 4096 letters and so 4097 bytes.
  longest.rescue_directory = "/" + std::string(4095, 'r');
  EXPECT_TRUE(ValidateStorageConfigurationRequest(longest).has_value());
}

TEST(ValidateStorageConfigurationRequestTest, RefusesDirectoriesThatAreNotCleanAbsoluteNonRoot) {
  // Each entry breaks the clean-path rule in its own way, including white space outside ASCII,
  // which a byte-wise trim of spaces and tabs would let through. The last entry passes its length
  // of 10 explicitly; without it the string would end at the NUL and become the clean path
  // "/srv/se".
  const std::string malformed[] = {
      "/srv/images/seed/",
      "",
      "srv/images/seed",
      "/srv/images/seed ",
      " /srv/images/seed",
      "/srv/images/seed\xc2\xa0",      // U+00A0 no-break space
      "/srv/images/seed\xe3\x80\x80",  // U+3000 ideographic space
      "/" + std::string(4096, 's'),
      "/srv/./seed",
      "/srv/../seed",
      "/srv//seed",
      "/",
      std::string("/srv/se\0ed", 10),
  };
  // All 13 values are tried in all 5 roles, 65 requests in total, so a role left out of the check
  // would be noticed.
  for (int role = 0; role < 5; ++role) {
    for (const std::string& directory : malformed) {
      StorageConfigurationRequest request = RequestUnder("/srv/images");
      *DirectoryOfRole(request, role) = directory;
      const Error refusal = ExpectRefusal(ValidateStorageConfigurationRequest(request), ErrInvalidRequest(),
                                          "invalid_storage_configuration", kCleanPathsMessage);
      // This refusal must carry no cause. The null test only avoids a crash when ExpectRefusal has
      // already reported that no hypervisor Error was found.
      EXPECT_TRUE(FindHypervisorError(refusal) == nullptr || !FindHypervisorError(refusal)->cause())
          << "role " << role << " " << directory;
    }
  }
}

TEST(ValidateStorageConfigurationRequestTest, RefusesEqualAndNestedDirectories) {
  // The role numbers are indexes for DirectoryOfRole; `refused` is false for pairs that merely
  // look alike.
  struct Case {
    int first_role;
    std::string first;
    int second_role;
    std::string second;
    bool refused;
  };
  // Nesting is tried with the parent in the earlier role and in the later one, and across more
  // than one level. The last two rows guard against comparing bare text: "/srv/ab" starts with
  // "/srv/a" but is not below it, so a prefix counts only when a slash follows.
  const Case cases[] = {
      {0, "/srv/a", 1, "/srv/a/t", true},       {1, "/srv/a/t", 0, "/srv/a", true}, {0, "/srv/a", 4, "/srv/a", true},
      {2, "/srv/x/y", 3, "/srv/x/y/z/w", true}, {0, "/srv/a", 1, "/srv/ab", false}, {0, "/srv/ab", 1, "/srv/a", false},
  };
  for (const Case& c : cases) {
    // The three roles a case does not set stay under "/srv/other", clear of every path in the
    // table, so only the chosen pair can overlap.
    StorageConfigurationRequest request = RequestUnder("/srv/other");
    *DirectoryOfRole(request, c.first_role) = c.first;
    *DirectoryOfRole(request, c.second_role) = c.second;
    if (c.refused) {
      ExpectRefusal(ValidateStorageConfigurationRequest(request), ErrInvalidRequest(), "invalid_storage_configuration",
                    kOverlapMessage);
    } else {
      EXPECT_TRUE(ValidateStorageConfigurationRequest(request).has_value()) << c.first << " " << c.second;
    }
  }
}

// ---- protected locations ----

TEST(StoragePathIsDangerousTest, ProtectsSystemTreesAndFourExactDirectories) {
  // The list mixes protected trees themselves with paths below them. Its last four entries are
  // protected only as exact paths.
  const char* dangerous[] = {"/bin",
                             "/boot/efi",
                             "/dev",
                             "/etc",
                             "/etc/zarn",
                             "/lib",
                             "/lib64",
                             "/proc/1",
                             "/root",
                             "/run/x",
                             "/sbin",
                             "/sys",
                             "/usr",
                             "/usr/local/images",
                             "/var/lib/zarn-agent",
                             "/var/lib/zarn-agent/x",
                             "/var/log",
                             "/var/log/images",
                             "/var",
                             "/var/lib",
                             "/var/lib/libvirt",
                             "/var/lib/libvirt/images"};
  for (const char* path : dangerous) EXPECT_TRUE(StoragePathIsDangerous(path)) << path;

  // Near misses that must stay usable: names that merely begin like a protected one ("/binaries",
  // "/var/lib/zarn-agent2"), a protected name deeper in the path ("/home/etc"), and children of
  // the exact-only entries, such as "/var/lib/libvirt/images/zarn". "/" is not on the protected
  // list either; for a requested directory, the request check is what refuses it.
  const char* allowed[] = {"/",
                           "/srv",
                           "/binaries",
                           "/usrdata",
                           "/var/cache",
                           "/var/lib/other",
                           "/var/lib/libvirt/images/zarn",
                           "/var/lib/libvirt/qemu",
                           "/var/lib/zarn-agent2",
                           "/home/etc"};
  for (const char* path : allowed) EXPECT_FALSE(StoragePathIsDangerous(path)) << path;
}

// ---- the policy on real directories ----

class StorageDirectoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base must be reached without symbolic links, since the policy compares each path with
    // its resolved form. On a host where /tmp is itself a link, the accepting tests would fail.
    char pattern[] = "/tmp/zarn-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // mkdtemp replaces the X characters in the buffer, so the path can be copied only after the
    // call.
    base_ = pattern;
    root_ = base_ + "/srv";
    MakeDirectory(root_);
    roots_ = {root_};
    request_ = RequestUnder(root_);
    for (int role = 0; role < 5; ++role) MakeDirectory(*DirectoryOfRole(request_, role));
  }

  void TearDown() override {
    // Mounts have to go before the tree is deleted. Otherwise remove_all would descend through a
    // bind mount into the directory behind it, and could not remove the mount point itself.
    // MNT_DETACH lets the unmount succeed even while the mount is in use.
    for (const std::string& mount : mounts_) ::umount2(mount.c_str(), MNT_DETACH);
    std::filesystem::remove_all(base_);
  }

  static void MakeDirectory(const std::string& path) { std::filesystem::create_directories(path); }

  // Reads roots_ and request_ at the time of the call, so a test may change them and validate
  // again.
  Result<void> Validate() { return ValidateStorageDirectories(roots_, request_); }

  std::string base_;
  std::string root_;
  std::vector<std::string> roots_;
  StorageConfigurationRequest request_;
  // Mount points made by a test, added only after the mount succeeded and detached by TearDown.
  std::vector<std::string> mounts_;
};

TEST_F(StorageDirectoriesTest, AcceptsRealDirectoriesStrictlyBelowARoot) {
  roots_ = {root_};
  EXPECT_TRUE(Validate().has_value());

  // Any configured root may allow a directory.
  const std::string second_root = base_ + "/data";
  MakeDirectory(second_root + "/rescue");
  // The rescue directory now lies outside root_, so only the second root can admit it, while the
  // other four roles still depend on the first.
  request_.rescue_directory = second_root + "/rescue";
  roots_ = {root_, second_root};
  EXPECT_TRUE(Validate().has_value());
}

TEST_F(StorageDirectoriesTest, RequestCheckComesFirst) {
  // Two faults are present at once, no roots and a trailing slash. The expected code shows which
  // check runs first.
  roots_.clear();
  request_.seed_directory += "/";
  ExpectRefusal(Validate(), ErrInvalidRequest(), "invalid_storage_configuration", kCleanPathsMessage);
}

TEST_F(StorageDirectoriesTest, NoRootsFailsBeforeAnyDirectoryIsLookedAt) {
  roots_.clear();
  // These paths are clean text but do not exist. Reporting the missing roots therefore shows that
  // the request check passed and the disk was not consulted for the directories.
  request_ = RequestUnder(base_ + "/missing");
  ExpectRefusal(Validate(), ErrUnavailable(), "storage_path_roots_not_configured",
                "Agent storage path roots are not configured");
}

TEST_F(StorageDirectoriesTest, RootFailures) {
  const std::string link = base_ + "/srv-link";
  std::filesystem::create_directory_symlink(root_, link);
  const std::string file = base_ + "/plain-file";
  std::ofstream(file) << "x";

  // A good root comes first, and it alone would admit all five directories. The refusal shows that
  // every root must pass, not just one that happens to match.
  roots_ = {root_, "/etc/zarn-images"};
  ExpectRefusal(Validate(), ErrUnavailable(), "storage_path_root_unsafe",
                "an Agent storage path root targets a protected system location");

  // A null `cause` means the case is judged by `cause_errno`; otherwise the plain error must be
  // found in the chain and the number is ignored.
  struct Case {
    std::string root;
    int cause_errno;
    const Error* cause;
  };
  // The trailing slash row involves no link: lstat sees a directory, but the resolved path lacks
  // the slash, so the texts differ and the symbolic link error is given. For `link`, lstat
  // describes the link itself, so the path already fails as not being a real directory.
  const Case cases[] = {
      {base_ + "/missing", ENOENT, nullptr},
      {root_ + "/", 0, &PathContainsSymbolicLink()},
      {link, 0, &PathNotRealDirectory()},
      {file, 0, &PathNotRealDirectory()},
  };
  for (const Case& c : cases) {
    roots_ = {root_, c.root};
    const Error refusal = ExpectRefusal(Validate(), ErrUnavailable(), "storage_path_root_unavailable",
                                        "an Agent storage path root is unavailable");
    if (c.cause != nullptr) {
      EXPECT_TRUE(Is(refusal, *c.cause)) << c.root << ": " << refusal.message();
    } else {
      EXPECT_EQ(CauseErrno(refusal), c.cause_errno) << c.root << ": " << refusal.message();
    }
  }
}

TEST_F(StorageDirectoriesTest, DirectoryEqualToARootIsNotAllowed) {
  // The directory is real and matches a configured root exactly, yet it lies below neither root,
  // so it is refused.
  const std::string second_root = base_ + "/solo";
  MakeDirectory(second_root);
  roots_ = {root_, second_root};
  request_.managed_directory = second_root;
  ExpectRefusal(Validate(), ErrInvalidRequest(), "storage_path_not_allowed",
                "a storage directory is outside the Agent allow-list");
}

TEST_F(StorageDirectoriesTest, DirectoryOutsideEveryRootFailsBeforeLaterRolesAreLookedAt) {
  const std::string outside = base_ + "/elsewhere";
  MakeDirectory(outside);
  // Managed exists but is under no root, while template, the next role, is missing. Getting the
  // allow-list code rather than "storage_directory_invalid" shows that one role passes all its
  // checks before the next is looked at.
  request_.managed_directory = outside;
  request_.template_directory = root_ + "/does-not-exist";
  ExpectRefusal(Validate(), ErrInvalidRequest(), "storage_path_not_allowed",
                "a storage directory is outside the Agent allow-list");
}

TEST_F(StorageDirectoriesTest, ProtectedDirectoriesAreRefused) {
  roots_ = {root_};
  // One exact-only location, one path inside a protected tree and one tree itself. None is below
  // root_ and they need not exist on the host, so the expected code also requires the
  // protected-location check to run before the disk and allow-list checks.
  for (const char* directory : {"/var/lib/libvirt/images", "/usr/local/zarn", "/var/log"}) {
    request_ = RequestUnder(root_);
    request_.template_directory = directory;
    ExpectRefusal(Validate(), ErrInvalidRequest(), "storage_path_unsafe",
                  "a storage directory targets a protected system location");
  }
}

TEST_F(StorageDirectoriesTest, DirectoriesThatAreNotRealAreRefused) {
  const std::string target = base_ + "/real";
  // The target lies beside root_, not in it, so following the link would leave the allowed tree.
  MakeDirectory(target + "/inner");
  const std::string link_parent = root_ + "/linked";
  std::filesystem::create_directory_symlink(target, link_parent);
  const std::string file = root_ + "/file";
  std::ofstream(file) << "x";

  struct Case {
    std::string directory;
    int cause_errno;
    const Error* cause;
  };
  // For "linked/inner", lstat follows the link in the middle and reports a real directory. Only
  // the comparison with the resolved path, which ends in "/real/inner", reveals the link.
  const Case cases[] = {
      {link_parent, 0, &PathNotRealDirectory()},                 // the directory is a link
      {link_parent + "/inner", 0, &PathContainsSymbolicLink()},  // reached through a link
      {file, 0, &PathNotRealDirectory()},
      {root_ + "/missing", ENOENT, nullptr},
  };
  for (const Case& c : cases) {
    request_ = RequestUnder(root_);
    // Only seed changes. Managed and template are checked before it and pass, so the refusal
    // belongs to this case.
    request_.seed_directory = c.directory;
    const Error refusal = ExpectRefusal(Validate(), ErrInvalidRequest(), "storage_directory_invalid",
                                        "a storage directory is missing, not a directory, or contains a symbolic link");
    if (c.cause != nullptr) {
      EXPECT_TRUE(Is(refusal, *c.cause)) << c.directory << ": " << refusal.message();
    } else {
      EXPECT_EQ(CauseErrno(refusal), c.cause_errno) << c.directory << ": " << refusal.message();
    }
  }
}

TEST_F(StorageDirectoriesTest, BindMountedSameDirectoryIsRefusedAtTheLaterRole) {
  const std::string seed = request_.seed_directory;
  const std::string rescue = request_.rescue_directory;
  // After the bind mount, rescue shows the same device and inode as seed, though both paths remain
  // distinct, real and free of links. Only the comparison of file-system objects can catch this; a
  // symbolic link would already be refused as not a real directory.
  if (::mount(seed.c_str(), rescue.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "bind mounts need CAP_SYS_ADMIN: " << ErrnoText(errno);
  }
  // Recorded before the first expectation, so TearDown detaches the mount however the test ends.
  mounts_.push_back(rescue);
  ExpectRefusal(Validate(), ErrInvalidRequest(), "invalid_storage_configuration", kSameObjectMessage);

  // Roles are checked in order: a missing user ISO directory (between the
  // two) is reported first.
  request_.user_iso_directory = root_ + "/missing";
  ExpectRefusal(Validate(), ErrInvalidRequest(), "storage_directory_invalid",
                "a storage directory is missing, not a directory, or contains a symbolic link");
}

// ---- digests, the walk over roles and the not-applied wrapper ----

TEST(StoragePathDigestTest, DigestsThePathExactlyAsWritten) {
  EXPECT_EQ(StoragePathDigest("/srv/images/seed"), StoragePathDigest("/srv/images/seed"));
  // The trailing slash alone must change the digest, which shows that the path is not cleaned
  // before hashing.
  EXPECT_NE(StoragePathDigest("/srv/images/seed"), StoragePathDigest("/srv/images/seed/"));
  // sha256("abc")
  EXPECT_EQ(StoragePathDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const StorageConfigurationRequest request = RequestUnder("/srv");
  // The map iterates in key order, so the pairs appear alphabetically and not in role order. Keys
  // are role names while digests cover the directories: "user_iso" goes with the digest of
  // "/srv/isos".
  EXPECT_THAT(
      StorageConfigurationPathDigests(request),
      ElementsAre(Pair("managed", StoragePathDigest("/srv/managed")), Pair("rescue", StoragePathDigest("/srv/rescue")),
                  Pair("seed", StoragePathDigest("/srv/seeds")), Pair("template", StoragePathDigest("/srv/templates")),
                  Pair("user_iso", StoragePathDigest("/srv/isos"))));
}

TEST(ConfigureStorageRolesTest, VisitsRolesInOrderAndStopsAtTheFirstError) {
  const StorageConfigurationRequest request = RequestUnder("/srv");
  std::vector<std::string> calls;
  auto record = [&](std::string_view role, const std::string& directory) -> Result<void> {
    calls.push_back(std::string(role) + "=" + directory);
    return {};
  };
  ASSERT_TRUE(ConfigureStorageRoles(Context(), record, request).has_value());
  EXPECT_THAT(calls, ElementsAre("managed=/srv/managed", "template=/srv/templates", "seed=/srv/seeds",
                                 "user_iso=/srv/isos", "rescue=/srv/rescue"));

  calls.clear();
  const Error failure = zarn::NewError("define pool failed");
  auto fail_at_seed = [&](std::string_view role, const std::string& directory) -> Result<void> {
    calls.push_back(std::string(role) + "=" + directory);
    if (role == "seed") return Fail(failure);
    return {};
  };
  Result<void> result = ConfigureStorageRoles(Context(), fail_at_seed, request);
  ASSERT_FALSE(result.has_value());
  // SameAs demands the very error that was returned, so a version that wrapped it with extra text
  // would fail here.
  EXPECT_TRUE(result.error().SameAs(failure));
  // Managed, template and the failing seed call make three; user_iso and rescue are not reached.
  EXPECT_EQ(calls.size(), 3u);
}

TEST(ConfigureStorageRolesTest, EndedContextStopsBeforeTheNextRole) {
  const StorageConfigurationRequest request = RequestUnder("/srv");
  int calls = 0;
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  // Counts calls without looking at the arguments, since here it matters only whether a role was
  // touched.
  auto count = [&](std::string_view, const std::string&) -> Result<void> {
    ++calls;
    return {};
  };
  Result<void> result = ConfigureStorageRoles(cancelled, count, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(Canceled()));
  EXPECT_EQ(calls, 0);

  // Cancelled while the template role runs: no later role is touched.
  auto [ctx, cancel_during] = WithCancel(Context());
  // The callback reports success even though it cancels, so the error expected below can come only
  // from the context check made before the seed role.
  auto cancel_at_template = [&](std::string_view role, const std::string&) -> Result<void> {
    ++calls;
    if (role == "template") cancel_during();
    return {};
  };
  result = ConfigureStorageRoles(ctx, cancel_at_template, request);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().SameAs(Canceled()));
  // The counter was still 0 after the first part, so 2 stands for managed and template.
  EXPECT_EQ(calls, 2);
}

TEST(StorageConfigurationNotAppliedTest, MarksNotAppliedAndKeepsTheRefusal) {
  const Error refusal =
      NewError(ErrInvalidRequest(), "storage_path_not_allowed", "a storage directory is outside the Agent allow-list");
  const Error wrapped = StorageConfigurationNotApplied(refusal);
  // The wrapper adds no text of its own, while the kind and the original refusal remain findable
  // through it.
  EXPECT_EQ(wrapped.message(), refusal.message());
  EXPECT_TRUE(Is(wrapped, refusal));
  EXPECT_TRUE(Is(wrapped, ErrInvalidRequest()));

  // The extra Wrap puts a layer on the outside that is not the not-applied error, so the semantics
  // have to be found by searching down the chain.
  const std::optional<FailureSemantics> semantics =
      FindAnswer(Wrap("configure storage", wrapped), [](const ErrorNode& node) { return node.Semantics(); });
  ASSERT_TRUE(semantics.has_value());
  EXPECT_FALSE(semantics->effect_may_have_applied);
  EXPECT_TRUE(semantics->safe_to_resubmit);
  // The public code and message come from the refusal inside, past the wrapper.
  EXPECT_EQ(FindAnswer(wrapped, [](const ErrorNode& node) { return node.PublicCode(); }), "storage_path_not_allowed");
  EXPECT_EQ(FindAnswer(wrapped, [](const ErrorNode& node) { return node.PublicMessage(); }),
            "a storage directory is outside the Agent allow-list");
}

}  // namespace
}  // namespace zarn::hypervisor
