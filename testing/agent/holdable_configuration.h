// Test support (tests only): an agent's configuration file that can hold
// the agent's workers before they start.
//
//   Result<std::unique_ptr<HoldableConfiguration>> configuration =
//       HoldableConfiguration::Create(directory, "agent.json", text);
//   (*configuration)->Hold();     // the next worker waits in open()
//   pid_t worker = WaitForWorkerOf(agent_pid, 30s);
//   WaitUntilWaitingForFifoWriter(worker, 30s);
//   ... kill the agent (the worker dies with it) ...
//   (*configuration)->Release();  // the file again
//
// The configuration is a regular file that every reader reads as usual.
// Hold puts a FIFO in its place (one rename: a reader never finds the path
// missing); whoever opens the path then blocks in open() before it has read
// anything, so a worker of the agent waits there before it has touched its
// journal or libvirt (testing/agent/worker_processes.h finds it). Release
// renames a regular file back into place, then writes one copy into the
// FIFO for the readers still waiting in front of it (readers waiting at the
// same moment share that one copy) and removes the FIFO.
//
// Each reader reads exactly one copy, however long it takes between its
// open() and its reading: the FIFO gets one copy in its life and is gone
// from the path before that. (A FIFO fed again whenever it has a reader
// hands a reader that is slow to read two copies, which an agent refuses as
// a configuration with trailing data.)
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace zarn::testing {

class HoldableConfiguration {
 public:
  // Publishes `text` as `directory`/`name` (mode 0600). The FIFO of a hold
  // is `directory`/`name`.held.
  static Result<std::unique_ptr<HoldableConfiguration>> Create(const std::string& directory,
                                                               const std::string& name, std::string text);
  // Releases a hold still in place (its failure is not reported).
  ~HoldableConfiguration();

  HoldableConfiguration(const HoldableConfiguration&) = delete;
  HoldableConfiguration& operator=(const HoldableConfiguration&) = delete;

  // Puts a new FIFO in the file's place; nothing when held already.
  [[nodiscard]] Result<void> Hold();
  // Puts the file back in place, then gives the readers waiting at the FIFO
  // one copy and removes the FIFO; nothing when not held.
  [[nodiscard]] Result<void> Release();

  bool held() const { return held_; }
  const std::string& path() const { return path_; }

 private:
  HoldableConfiguration(std::string directory, std::string name, std::string text)
      : directory_(std::move(directory)),
        name_(std::move(name)),
        text_(std::move(text)),
        path_(directory_ + "/" + name_),
        fifo_path_(path_ + ".held") {}

  Result<void> PublishFile() const;

  std::string directory_;
  std::string name_;
  std::string text_;
  std::string path_;
  std::string fifo_path_;
  bool held_ = false;
};

}  // namespace zarn::testing
