// The failure classes the snapshot operations give their errors, on top of
// the journal's markers (agent/operation/failure.h).
#pragma once

#include "agent/operation/failure.h"
#include "base/error.h"

namespace zarn::hypervisor {

// `error` as an uncertain outcome, wrapped once: an error that already is
// uncertain comes back unchanged.
inline Error AsUncertain(const Error& error) {
  return operation::IsUncertain(error) ? error : operation::MarkUncertain(error);
}

// `error` as not applied, unless it is uncertain (then unchanged).
inline Error AsNotApplied(const Error& error) { return *operation::MarkNotApplied(error); }

}  // namespace zarn::hypervisor
