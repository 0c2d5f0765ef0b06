// Test support (tests and benchmarks only): a throw-away directory pool on
// the real libvirt daemon, and shell helpers around virsh.
//
//   Result<TestDirPool> pool = TestDirPool::Create("zarn-test-stream");
//   ... virsh / libvirt calls on pool->name() ...
//   // destroyed on scope exit: the transient pool goes, its directory too
//
// The pool is transient (virsh pool-create-as), so destroying it also
// removes its definition. Its directory lives under /var/tmp with mode
// 0755, so the libvirt-qemu user can reach it.
//
// Tests that configure the fixed storage pools themselves skip when the
// host already has one (AnyFixedPoolDefined) and remove theirs at the end
// (RemoveFixedPools, or RemoveFixedPoolsUnder to spare pools over other
// directories).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "agent/hypervisor/storage_pools.h"
#include "base/error.h"

namespace zarn::hypervisor::testing {

// Quotes `text` for /bin/sh.
inline std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Runs `command` with /bin/sh; its standard output, or an error naming the
// command and its exit status.
inline Result<std::string> RunShell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return Fail(NewError("popen failed: " + command));
  std::string output;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  int status = pclose(pipe);
  if (status != 0) return Fail(NewError("command failed (" + std::to_string(status) + "): " + command));
  return output;
}

// "virsh -q -c qemu:///system " + arguments.
inline Result<std::string> Virsh(const std::string& arguments) {
  return RunShell("virsh -q -c qemu:///system " + arguments + " 2>&1");
}

// The directory `path` (made when missing) with mode 0755; `path`.
inline std::string MakeReachableDir(const std::string& path) {
  std::filesystem::create_directory(path);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

// A new directory of mode 0755 under /var/tmp.
inline Result<std::string> MakeReachableTempDir(std::string_view prefix) {
  std::string pattern = "/var/tmp/" + std::string(prefix) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return Fail(NewError("mkdtemp failed: " + pattern));
  if (chmod(pattern.c_str(), 0755) != 0) return Fail(NewError("chmod failed: " + pattern));
  return pattern;
}

// True when the host defines any of the fixed storage pools.
inline bool AnyFixedPoolDefined() {
  for (std::string_view role : StorageRoles()) {
    if (Virsh("pool-info " + std::string(StoragePoolName(role)))) return true;
  }
  return false;
}

// Destroys and undefines every fixed storage pool.
inline void RemoveFixedPools() {
  for (std::string_view role : StorageRoles()) {
    const std::string name(StoragePoolName(role));
    (void)Virsh("pool-destroy " + name);
    (void)Virsh("pool-undefine " + name);
  }
}

// The same for the fixed pools whose target path lies under `directory`
// only: the host's other users of the fixed names keep theirs.
inline void RemoveFixedPoolsUnder(const std::string& directory) {
  for (std::string_view role : StorageRoles()) {
    const std::string name(StoragePoolName(role));
    Result<std::string> definition = Virsh("pool-dumpxml " + name);
    if (!definition || definition->find("<path>" + directory + "/") == std::string::npos) continue;
    (void)Virsh("pool-destroy " + name);
    (void)Virsh("pool-undefine " + name);
  }
}

class TestDirPool {
 public:
  // Makes a directory and a started transient "dir" pool over it named
  // `prefix` + "-" + the process id.
  static Result<TestDirPool> Create(std::string_view prefix) {
    Result<std::string> dir = MakeReachableTempDir(prefix);
    if (!dir) return Fail(dir.error());
    std::string name = std::string(prefix) + "-" + std::to_string(getpid());
    (void)Virsh("pool-destroy " + ShellQuote(name));  // left over from a crashed run
    Result<std::string> created = Virsh("pool-create-as " + ShellQuote(name) + " dir --target " + ShellQuote(*dir));
    if (!created) {
      std::filesystem::remove_all(*dir);
      return Fail(created.error());
    }
    return TestDirPool(std::move(name), std::move(*dir));
  }

  TestDirPool(TestDirPool&& other) noexcept
      : name_(std::exchange(other.name_, "")), directory_(std::exchange(other.directory_, "")) {}
  TestDirPool& operator=(TestDirPool&&) = delete;
  ~TestDirPool() {
    if (name_.empty()) return;
    (void)Virsh("pool-destroy " + ShellQuote(name_));
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  const std::string& name() const { return name_; }
  const std::string& directory() const { return directory_; }

  // Creates a raw volume of `capacity` bytes.
  Result<void> CreateRawVolume(const std::string& volume, uint64_t capacity) const {
    Result<std::string> out = Virsh("vol-create-as " + ShellQuote(name_) + " " + ShellQuote(volume) + " " +
                                    std::to_string(capacity) + "b --format raw");
    if (!out) return Fail(out.error());
    return {};
  }

 private:
  TestDirPool(std::string name, std::string directory) : name_(std::move(name)), directory_(std::move(directory)) {}

  std::string name_;
  std::string directory_;
};

}  // namespace zarn::hypervisor::testing
