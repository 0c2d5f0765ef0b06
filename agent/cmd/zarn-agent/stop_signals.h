// StopSignals: the agent's stop signals (SIGINT and SIGTERM) as a context.
//
//   Result<std::unique_ptr<StopSignals>> stop = StopSignals::Listen();
//   if (!stop) return Fail(stop.error());
//   ... run until (*stop)->context() ends ...
//   (*stop)->StopListening();
//
// Before Listen and after StopListening the signals keep (again) the
// system's default action, which ends the process. While listening, the
// first one ends context() and later ones have no further effect. Only one
// listener may exist at a time in a process.
#pragma once

#include <memory>
#include <thread>

#include "base/context/context.h"
#include "base/error.h"

namespace zarn::agent {

class StopSignals {
 public:
  // Installs the handlers and starts the thread that ends the context;
  // fails, leaving the signals' actions alone, when that thread cannot start.
  static Result<std::unique_ptr<StopSignals>> Listen();

  // Stops listening if that has not happened yet.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Ends at the first stop signal; never otherwise.
  const Context& context() const { return context_; }

  // Restores the default action of both signals and stops the thread.
  void StopListening();

 private:
  StopSignals();
  void WatchSignals();

  Context context_;
  CancelFunc cancel_;
  std::thread watcher_;
  bool listening_ = false;
};

}  // namespace zarn::agent
