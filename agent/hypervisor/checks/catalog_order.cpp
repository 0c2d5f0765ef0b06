/*
 * Sorts the three kinds of catalog record in place through one shared template, so they cannot
 * drift apart in their order.
 */
#include "agent/hypervisor/checks/catalog_order.h"

#include <algorithm>

namespace zarn::hypervisor {
namespace {

// The sort is stable: records with equal ids keep their incoming order.
template <typename Item>
void SortById(std::vector<Item>& items) {
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.id < b.id; });
}

}  // namespace

void SortTemplates(std::vector<ImageTemplate>& templates) { SortById(templates); }
void SortRescueTemplates(std::vector<RescueTemplate>& templates) { SortById(templates); }
void SortUserISOs(std::vector<UserISO>& isos) { SortById(isos); }

}  // namespace zarn::hypervisor
