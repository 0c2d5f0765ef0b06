// The order in which catalog listings are returned: by id, ascending,
// comparing the ids' bytes (so "Z" sorts before "a"). Pure functions of the
// records; nothing here reads the host.
#pragma once

#include <vector>

#include "agent/hypervisor/records.h"

namespace zarn::hypervisor {

void SortTemplates(std::vector<ImageTemplate>& templates);
void SortRescueTemplates(std::vector<RescueTemplate>& templates);
void SortUserISOs(std::vector<UserISO>& isos);

}  // namespace zarn::hypervisor
