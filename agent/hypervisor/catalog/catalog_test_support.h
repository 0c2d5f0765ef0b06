// Test support (tests only): a fake libvirt host with the three catalog
// pools, and complete catalog items placed into them.
//
//   CatalogFakeHost host;
//   host.PutTemplate(catalog_testing::Template("debian-12"));   // entry + image
//   Result<std::vector<ImageTemplate>> listed = ListTemplates(Background(), host.Api(), host.Connection());
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/records.h"
#include "base/json/binding.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor::catalog_testing {

// Builds catalog records with fixed, predictable fields and places them on an in-memory host. A
// record from Template, Rescue or ISO goes to the matching Put method, which encodes it as JSON
// into an entry volume and adds an image volume under the name derived from the same id. PutEntry
// and PutImage can also be called alone to make half an item or a malformed entry.
inline const std::string kSha = std::string(64, 'a');
inline constexpr uint64_t kVirtualSize = 10737418240;  // 10 GiB
inline constexpr uint64_t kTemplateBytes = 2097152;
// Capacity of each rescue and ISO image placed by the host. It differs from the size_bytes of the
// records below (7 and 4096), so a test can tell whether a size came from the volume or from the
// entry.
inline constexpr uint64_t kISOCapacity = 4194304;

// Only the id and name vary. Other fields can be changed on the returned value before it is
// stored.
inline ImageTemplate Template(std::string id, std::string name = "Debian 12") {
  return ImageTemplate{.id = std::move(id),
                       .name = std::move(name),
                       .os_family = "debian",
                       .version = "12",
                       .architecture = "x86_64",
                       .size_bytes = kTemplateBytes,
                       .virtual_size_bytes = kVirtualSize,
                       .sha256 = kSha,
                       .revision = 3,
                       .generation_token = "gen_token-0123456789",
                       .created_at = "2026-12-01T10:00:00Z"};
}

inline RescueTemplate Rescue(std::string id, std::string name = "SystemRescue") {
  return RescueTemplate{
      .id = std::move(id),
      .name = std::move(name),
      .size_bytes = 7,
      .sha256 = kSha,
      .created_at = "2026-12-01T10:00:00Z"};
}

inline UserISO ISO(int64_t owner_id, std::string id, std::string name = "my.iso") {
  return UserISO{.id = std::move(id),
                 .owner_id = owner_id,
                 .name = std::move(name),
                 .size_bytes = 4096,
                 .sha256 = kSha,
                 .created_at = "2026-12-01T10:00:00Z"};
}

// A failed encoding is recorded as a test failure and gives an empty string, so the caller goes on
// with an empty document.
template <class Record>
std::string Json(const Record& record) {
  Result<std::string> text = json::Encode(record);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// A fake host with the template, rescue and user ISO pools.
class CatalogFakeHost : public testing::FakeHost {
 public:
  CatalogFakeHost() {
    // PutEntry and PutImage look pools up with at(), which doesn't create them, so a pool has to
    // be added here before it can take volumes.
    for (std::string_view pool : {kTemplatePool, kRescuePool, kUserISOPool}) {
      AddPool(std::string(pool), "/var/lib/zarn/" + std::string(pool));
    }
  }

  // An entry volume holding `document` as its whole content.
  void PutEntry(std::string_view pool, const std::string& name, std::string document) {
    testing::FakeVolume volume;
    // Both sizes are read before the document is moved into bytes; after the move its length is no
    // longer reliable.
    volume.capacity = document.size();
    volume.allocation = document.size();
    volume.bytes = std::move(document);
    // Assigning by name replaces a volume already there, so a test can overwrite an entry by
    // putting it again.
    pools.at(std::string(pool)).volumes[name] = volume;
  }
  // Sets just capacity and format and leaves the content at its default, so the volume stands for
  // an image by its metadata alone.
  void PutImage(std::string_view pool, const std::string& name, uint64_t capacity, std::string format = "raw") {
    testing::FakeVolume image;
    image.capacity = capacity;
    image.format = std::move(format);
    pools.at(std::string(pool)).volumes[name] = image;
  }
  bool Has(std::string_view pool, const std::string& name) { return FindVolume(std::string(pool), name) != nullptr; }

  // Complete items: the entry and the image.
  void PutTemplate(const ImageTemplate& entry) {
    PutEntry(kTemplatePool, TemplateMetadataVolumeName(entry.id), Json(entry));
    // The capacity follows the entry: a record from Template gives 10737418240, and a changed
    // virtual_size_bytes changes the image with it.
    PutImage(kTemplatePool, TemplateVolumeName(entry.id), entry.virtual_size_bytes, "qcow2");
  }
  void PutRescue(const RescueTemplate& entry) {
    PutEntry(kRescuePool, RescueMetadataVolumeName(entry.id), Json(entry));
    // The entry's size_bytes plays no part in the capacity here: a record with 7 still gets an
    // image of 4194304 bytes.
    PutImage(kRescuePool, RescueImageVolumeName(entry.id), kISOCapacity);
  }
  void PutISO(const UserISO& entry) {
    // Entry and image names both take the owner from the record, so owner_id must be set before
    // the record is placed.
    PutEntry(kUserISOPool, UserISOMetadataVolumeName(entry.owner_id, entry.id), Json(entry));
    PutImage(kUserISOPool, UserISOImageVolumeName(entry.owner_id, entry.id), kISOCapacity);
  }
};

}  // namespace zarn::hypervisor::catalog_testing
