/*
 * Sorts short unsorted lists and compares the resulting ids.
 */
#include "agent/hypervisor/checks/catalog_order.h"

#include <gtest/gtest.h>

namespace zarn::hypervisor {
namespace {

TEST(CatalogOrderTest, SortsByIdBytesWithCapitalsFirst) {
  // "Z" is 0x5a and "a" is 0x61, so Zeta leads although it would come last in a dictionary; the
  // two debian ids differ only in their last byte.
  std::vector<ImageTemplate> templates(4);
  templates[0].id = "debian-12";
  templates[1].id = "Zeta";
  templates[2].id = "alma.9";
  templates[3].id = "debian-11";
  SortTemplates(templates);
  std::vector<std::string> ids;
  for (const ImageTemplate& t : templates) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"Zeta", "alma.9", "debian-11", "debian-12"}));

  std::vector<UserISO> isos(2);
  isos[0].id = "ffffffffffffffffffffffffffffffff";
  isos[1].id = "00000000000000000000000000000000";
  SortUserISOs(isos);
  EXPECT_EQ(isos[0].id, "00000000000000000000000000000000");
}

}  // namespace
}  // namespace zarn::hypervisor
