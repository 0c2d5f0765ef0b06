/*
 * Builds the shared pattern set on first call and returns it.
 */
#include "agent/hypervisor/patterns.h"

namespace zarn::hypervisor {

const BackendPatterns& Patterns() {
  static const BackendPatterns* const patterns = new BackendPatterns();  // never destroyed
  return *patterns;
}

}  // namespace zarn::hypervisor
