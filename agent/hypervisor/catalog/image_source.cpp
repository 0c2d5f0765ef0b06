/*
 * Holds the one shared error that marks a request as unbuildable.
 */
#include "agent/hypervisor/catalog/image_source.h"

namespace zarn::hypervisor {

const Error& ImageRequestInvalid() {
  static const Error error = NewError("image source request cannot be built");
  return error;
}

}  // namespace zarn::hypervisor
