/*
 * Runs the file helpers against a real temporary directory, because what counts is the state the
 * kernel is left with: contents, mode bits, link counts and directory entries. Listing the
 * directory after a publish, successful or not, shows whether a temporary file stayed behind. The
 * umask, the file size limit and the signal handler belong to the whole process, so tests that
 * change them restore them before asserting on the result; a failing ASSERT returns from the test
 * at once.
 */
#include "base/files/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zarn {
namespace {

// A fresh directory under /tmp for each test, removed afterwards.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/zarn_files_test.XXXXXX";
    // mkdtemp replaces the X characters in place, so the name must be a writable array and holds
    // the real path afterwards.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }

  void WriteFile(const std::string& name, const std::string& contents) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when the helper returns.
    std::ofstream(PathOf(name), std::ios::binary) << contents;
  }

  std::string ReadFile(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::stringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }

  // Dot files are listed too, so a leftover with a prefix such as ".pending-" would show up. A set
  // makes comparisons independent of directory order.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.insert(entry.path().filename());
    return names;
  }

  std::string dir_;
};

TEST_F(FilesTest, OpenForReadingMissingFile) {
  Result<UniqueFd> fd = OpenForReading(PathOf("missing"));
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "open " + PathOf("missing") + ": No such file or directory");
  // The errno must be reachable from the error itself, so that callers need not parse the message.
  const auto* system_error = FindNode<SystemCallError>(fd.error());
  ASSERT_NE(system_error, nullptr);
  EXPECT_EQ(system_error->error_number(), ENOENT);
}

TEST_F(FilesTest, OpenForReadingIsCloseOnExec) {
  WriteFile("f", "data");
  Result<UniqueFd> fd = OpenForReading(PathOf("f"));
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_TRUE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
  // F_GETFL returns other flags as well, and O_RDONLY is zero on Linux, so the access mode has to
  // be masked out and compared rather than tested as a bit.
  EXPECT_EQ(fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(FilesTest, ReadAllBoundedAtAndAroundTheLimit) {
  constexpr size_t kLimit = 200'000;  // more than one read chunk
  struct Case {
    size_t size;
    // The sizes sit on both sides of the limit: exactly 200000 bytes must still fit, and 200001
    // must not.
    bool fits;
  } cases[] = {{0, true}, {1, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}, {3 * kLimit, false}};
  for (const Case& c : cases) {
    std::string contents(c.size, 'x');
    // Marks every 997th byte with a varying value. The stride does not divide the 65536-byte
    // chunk, so marks fall at different offsets in each chunk and a lost or repeated chunk would
    // break the comparison.
    for (size_t i = 0; i < contents.size(); i += 997) contents[i] = static_cast<char>(i);
    WriteFile("f", contents);
    Result<UniqueFd> fd = OpenForReading(PathOf("f"));
    ASSERT_TRUE(fd);
    Result<std::string> read = ReadAllBounded(fd->get(), kLimit);
    if (c.fits) {
      ASSERT_TRUE(read) << c.size << ": " << read.error().message();
      EXPECT_EQ(*read, contents);
    } else {
      ASSERT_FALSE(read) << c.size;
      // Wrapped first, to show that the node is found beneath an outer message.
      const auto* too_large = FindNode<FileTooLargeError>(Wrap("read config", read.error()));
      ASSERT_NE(too_large, nullptr);
      EXPECT_EQ(too_large->limit(), kLimit);
      EXPECT_EQ(read.error().message(), "file exceeds 200000 bytes");
      // Only limit + 1 bytes were consumed.
      EXPECT_EQ(lseek(fd->get(), 0, SEEK_CUR), static_cast<off_t>(kLimit + 1));
    }
  }
}

TEST_F(FilesTest, ReadAllBoundedMessageAndPipes) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]);
  {
    // The inner scope closes the write end before the read starts. While a writer stays open, the
    // reader would wait for more data instead of seeing the end. Six bytes fit in the pipe's
    // buffer, so writing without a reader does not block.
    UniqueFd write_end(pipe_fds[1]);
    ASSERT_EQ(write(write_end.get(), "abc", 3), 3);
    ASSERT_EQ(write(write_end.get(), "def", 3), 3);
  }
  Result<std::string> read = ReadAllBounded(read_end.get(), 1 << 20);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "abcdef");

  EXPECT_EQ(MakeError<FileTooLargeError>(1048576).message(), "file exceeds 1048576 bytes");
  // An invalid descriptor reaches read itself, whose error text has no path because the function
  // is given only a number.
  Result<std::string> bad = ReadAllBounded(-1, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read: Bad file descriptor");
}

TEST_F(FilesTest, PublishBothModes) {
  for (PublishMode mode : {PublishMode::kLinkNoReplace, PublishMode::kRenameReplace}) {
    const std::string name = mode == PublishMode::kLinkNoReplace ? "linked" : "renamed";
    Result<void> published = PublishFile(dir_, name, "contents\n", ".pending-", mode);
    ASSERT_TRUE(published) << published.error().message();
    EXPECT_EQ(ReadFile(name), "contents\n");
    struct stat info;
    ASSERT_EQ(stat(PathOf(name).c_str(), &info), 0);
    // The mask 07777 takes in the set-id and sticky bits as well, so none of them may be set
    // either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_nlink, 1u);  // the temporary name is gone
  }
  EXPECT_EQ(Entries(), (std::set<std::string>{"linked", "renamed"}));
}

TEST_F(FilesTest, PublishModeIs0600WhateverTheUmask) {
  // With this umask a file created as 0600 starts out as 0400, so the test passes only if the mode
  // is set again through the open descriptor.
  const mode_t old_umask = umask(0277);
  Result<void> published = PublishFile(dir_, "f", "x", "tmp-", PublishMode::kRenameReplace);
  umask(old_umask);
  ASSERT_TRUE(published) << published.error().message();
  struct stat info;
  ASSERT_EQ(stat(PathOf("f").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(FilesTest, PublishEmptyContents) {
  // With no contents there is no write call, yet the file must still be created and published.
  ASSERT_TRUE(PublishFile(dir_, "empty", "", "tmp-", PublishMode::kLinkNoReplace));
  EXPECT_EQ(ReadFile("empty"), "");
}

TEST_F(FilesTest, LinkRefusesToReplace) {
  WriteFile("final", "old");
  Result<void> published = PublishFile(dir_, "final", "new", "tmp-", PublishMode::kLinkNoReplace);
  ASSERT_FALSE(published);
  // The fixed error has to be recognisable although PublishFile wraps it with the path.
  EXPECT_TRUE(Is(published.error(), FileAlreadyExists()));
  EXPECT_EQ(published.error().message(), "link " + PathOf("final") + ": file already exists");
  EXPECT_EQ(ReadFile("final"), "old");
  EXPECT_EQ(Entries(), std::set<std::string>{"final"});  // no temporary file left behind
}

TEST_F(FilesTest, RenameReplaces) {
  WriteFile("final", "old");
  ASSERT_TRUE(PublishFile(dir_, "final", "new", "tmp-", PublishMode::kRenameReplace));
  EXPECT_EQ(ReadFile("final"), "new");
  EXPECT_EQ(Entries(), std::set<std::string>{"final"});
}

TEST_F(FilesTest, RenameOntoDirectoryFailsAndCleansUp) {
  ASSERT_EQ(mkdir(PathOf("final").c_str(), 0700), 0);
  // The target is a directory with something in it, which a rename of a regular file can not
  // replace. The failure comes before Dismiss, so the temporary file must still be removed.
  ASSERT_EQ(mkdir(PathOf("final/inside").c_str(), 0700), 0);
  Result<void> published = PublishFile(dir_, "final", "new", "tmp-", PublishMode::kRenameReplace);
  ASSERT_FALSE(published);
  // The fixed error is kept for link mode; a rename reports the plain system error.
  EXPECT_FALSE(Is(published.error(), FileAlreadyExists()));
  EXPECT_EQ(Entries(), std::set<std::string>{"final"});
}

TEST_F(FilesTest, PublishIntoMissingDirectoryFailsCleanly) {
  const std::string missing = PathOf("missing");
  Result<void> published = PublishFile(missing, "final", "x", "tmp-", PublishMode::kLinkNoReplace);
  ASSERT_FALSE(published);
  // The message is that of opening the directory, which shows the failure came before any
  // temporary file was made.
  EXPECT_EQ(published.error().message(), "open " + missing + ": No such file or directory");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FilesTest, PublishRefusesNamesOutsideTheDirectory) {
  for (const char* name : {"", ".", "..", "a/b", "../escape"}) {
    EXPECT_FALSE(PublishFile(dir_, name, "x", "tmp-", PublishMode::kRenameReplace)) << name;
  }
  // The prefix is part of the temporary file's path, so "../tmp-" would otherwise create that file
  // in the parent directory.
  EXPECT_FALSE(PublishFile(dir_, "f", "x", "../tmp-", PublishMode::kRenameReplace));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FilesTest, FailedWriteRemovesThePrefixedTemporaryFile) {
  // A file size limit makes the write fail half way; the error names the
  // temporary file.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small_limit = old_limit;
  // Of 100 bytes the first write takes 10; the next one, for the other 90, fails with "File too
  // large".
  small_limit.rlim_cur = 10;
  // The default action of SIGXFSZ ends the process. Ignored, it lets write return an error
  // instead.
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small_limit), 0);
  Result<void> published = PublishFile(dir_, "final", std::string(100, 'x'), "pending-", PublishMode::kLinkNoReplace);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(published);
  const std::string& message = published.error().message();
  // The middle of the name is random, so only the text before and after it is compared.
  const std::string start = "write " + dir_ + "/pending-";
  EXPECT_EQ(message.compare(0, start.size(), start), 0) << message;
  EXPECT_NE(message.find(".tmp: File too large"), std::string::npos) << message;
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FilesTest, SyncDirectory) {
  EXPECT_TRUE(SyncDirectory(dir_));
  Result<void> missing = SyncDirectory(PathOf("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + PathOf("missing") + ": No such file or directory");
  WriteFile("file", "x");
  // A regular file opens for reading but is refused because a directory is asked for.
  EXPECT_FALSE(SyncDirectory(PathOf("file")));
}

TEST_F(FilesTest, MakeDirectories) {
  // A fixed umask makes the expected mode certain: 0775 less 0022 is 0755.
  const mode_t old_umask = umask(0022);
  Result<void> made = MakeDirectories(PathOf("a/b/c"), 0775);
  umask(old_umask);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("a/b/c")));
  struct stat info;
  // Looks at the parent rather than the last element, to show that directories made on the way get
  // the same mode.
  ASSERT_EQ(stat(PathOf("a/b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  EXPECT_TRUE(MakeDirectories(PathOf("a/b/c"), 0750));   // existing is fine
  EXPECT_TRUE(MakeDirectories(PathOf("a/b/d/"), 0750));  // trailing slash
  EXPECT_TRUE(MakeDirectories(dir_ + "//a//e", 0750));   // doubled slashes
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("a/e")));
  EXPECT_TRUE(MakeDirectories("/", 0750));

  WriteFile("file", "x");
  // mkdir finds "file" already there but not as a directory; the error names that prefix, not the
  // full path asked for.
  Result<void> under_file = MakeDirectories(PathOf("file/sub"), 0750);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "mkdir " + PathOf("file") + ": Not a directory");
  Result<void> over_file = MakeDirectories(PathOf("file"), 0750);
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().message(), "mkdir " + PathOf("file") + ": Not a directory");
  EXPECT_FALSE(MakeDirectories("", 0750));
}

}  // namespace
}  // namespace zarn
