#include "testing/agent/holdable_configuration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files/files.h"
#include "testing/agent/worker_processes.h"

namespace zarn::testing {

Result<std::unique_ptr<HoldableConfiguration>> HoldableConfiguration::Create(const std::string& directory,
                                                                             const std::string& name,
                                                                             std::string text) {
  std::unique_ptr<HoldableConfiguration> configuration(new HoldableConfiguration(directory, name, std::move(text)));
  if (Result<void> published = configuration->PublishFile(); !published) return Fail(published.error());
  return configuration;
}

HoldableConfiguration::~HoldableConfiguration() { (void)Release(); }

Result<void> HoldableConfiguration::PublishFile() const {
  return zarn::PublishFile(directory_, name_, text_, "." + name_ + "-", PublishMode::kRenameReplace);
}

Result<void> HoldableConfiguration::Hold() {
  if (held_) return {};
  if (::mkfifo(fifo_path_.c_str(), 0600) != 0) return Fail(SystemCallFailure("mkfifo " + fifo_path_, errno));
  // rename(2) replaces the file in one step; the FIFO keeps its first name,
  // through which Release reaches it once the file is back.
  const std::string second_name = fifo_path_ + ".swap";
  if (::link(fifo_path_.c_str(), second_name.c_str()) != 0) {
    const int link_errno = errno;
    ::unlink(fifo_path_.c_str());
    return Fail(SystemCallFailure("link " + second_name, link_errno));
  }
  if (::rename(second_name.c_str(), path_.c_str()) != 0) {
    const int rename_errno = errno;
    ::unlink(second_name.c_str());
    ::unlink(fifo_path_.c_str());
    return Fail(SystemCallFailure("rename " + second_name, rename_errno));
  }
  held_ = true;
  return {};
}

Result<void> HoldableConfiguration::Release() {
  if (!held_) return {};
  if (Result<void> published = PublishFile(); !published) return published;
  held_ = false;
  // Only readers that opened the path before the file came back wait here;
  // with none, nothing is written.
  (void)WriteToFifoReader(fifo_path_, text_, std::chrono::milliseconds(0));
  if (::unlink(fifo_path_.c_str()) != 0) return Fail(SystemCallFailure("unlink " + fifo_path_, errno));
  return {};
}

}  // namespace zarn::testing
