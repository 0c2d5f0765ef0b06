#include "base/sync/thread.h"

namespace zarn {

WaitGroup& BackgroundThreads() {
  static WaitGroup* group = new WaitGroup();  // never destroyed: its threads may outlive main
  return *group;
}

}  // namespace zarn
