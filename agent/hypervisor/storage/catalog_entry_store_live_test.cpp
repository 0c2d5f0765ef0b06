// Catalog entries written, read, replaced and deleted in a throw-away
// directory pool of the running libvirt daemon, checked byte for byte
// against virsh vol-download.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using testing::CodeOf;
using testing::ShellQuote;
using testing::Virsh;

// The id and owner agree with the volume name used in the test below. Only the name varies, so it
// alone sets the length of the encoded document.
UserISO SampleISO(std::string name) {
  return UserISO{.id = "fedcba9876543210fedcba9876543210",
                 .owner_id = 42,
                 .name = std::move(name),
                 .size_bytes = 4096,
                 .sha256 = std::string(64, 'c'),
                 .created_at = "2026-12-01T10:00:00.123Z"};
}

// The expected bytes come from the encoder that WriteEntry uses. A failed encoding is recorded as
// a test failure and yields an empty string, so the caller can go on.
std::string Json(const UserISO& record) {
  Result<std::string> text = json::Encode(record);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

// The base fixture provides the pool, the connection and the directory for downloaded files; virsh
// serves as a second reader, independent of the store's own download code.
class CatalogEntryStoreLiveTest : public testing::DirPoolLiveTest {
 protected:
  CatalogEntryStoreLiveTest() : DirPoolLiveTest("zarn-test-catalog") {}

  // The volume's bytes as virsh vol-download writes them.
  std::string VirshDownload(const std::string& volume) {
    // The file is named after the volume, so a later download of the same volume goes to the same
    // path.
    const std::string path = files_ + "/" + volume + ".download";
    Result<std::string> out =
        Virsh("vol-download --pool " + ShellQuote(pool_->name()) + " " + ShellQuote(volume) + " " + ShellQuote(path));
    EXPECT_TRUE(out) << out.error().message();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // "<format> <capacity>" of the volume, from its XML.
  std::string VolumeFormatAndCapacity(const std::string& volume) {
    Result<std::string> xml = Virsh("vol-dumpxml --pool " + ShellQuote(pool_->name()) + " " + ShellQuote(volume));
    EXPECT_TRUE(xml) << xml.error().message();
    if (!xml) return "";
    // Returns the text after `open` up to the next `close`, or nothing when `open` is absent. From
    // "<format type='raw'/>" and "<capacity unit='bytes'>64</capacity>" the two calls give "raw
    // 64".
    auto between = [&](const std::string& open, char close) {
      size_t start = xml->find(open);
      if (start == std::string::npos) return std::string();
      start += open.size();
      return xml->substr(start, xml->find(close, start) - start);
    };
    return between("<format type='", '\'') + " " + between("<capacity unit='bytes'>", '<');
  }
};

// Follows one entry through its whole life; the steps build on each other, so the order matters.
// Each write is checked through virsh as well as through the store's result.
TEST_F(CatalogEntryStoreLiveTest, WriteReadReplaceDelete) {
  CatalogEntryStore store(*api_, conn_.get());
  const std::string pool = pool_->name();
  const std::string name = "zarn-useriso-42-fedcba9876543210fedcba9876543210.json";

  // The name holds characters that are special in markup and is 3021 characters long, while the
  // second record is far shorter. A replacement that kept the old capacity would therefore show.
  const UserISO first = SampleISO("first <image> & more " + std::string(3000, 'x'));
  Result<void> written = store.WriteEntry(Background(), pool, name, first, false);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(VirshDownload(name), Json(first));
  EXPECT_EQ(VolumeFormatAndCapacity(name), "raw " + std::to_string(Json(first).size()));

  UserISO read;
  Result<void> got = store.ReadEntry(Background(), pool, name, read);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Json(read), Json(first));

  const UserISO second = SampleISO("second");
  Result<void> refused = store.WriteEntry(Background(), pool, name, second, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "catalog_entry_exists");
  // The refusal must also leave the stored bytes as they were, which the error code alone would
  // not prove.
  EXPECT_EQ(VirshDownload(name), Json(first));

  Result<void> replaced = store.WriteEntry(Background(), pool, name, second, true);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(VirshDownload(name), Json(second));
  EXPECT_EQ(VolumeFormatAndCapacity(name), "raw " + std::to_string(Json(second).size()));

  Result<void> deleted = store.DeleteEntry(pool, name);
  ASSERT_TRUE(deleted) << deleted.error().message();
  // Confirms the deletion through a separate lookup: the call itself succeeds and the handle is
  // empty.
  Result<StorageVolume> gone = LookupOptionalManagedVolume(*api_, conn_.get(), pool, name);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(*gone);
  Result<void> again = store.DeleteEntry(pool, name);
  ASSERT_FALSE(again);
  EXPECT_EQ(CodeOf(again.error()), "catalog_entry_not_found");
}

// Three unusable volumes, each with its own error code: one without content, one whose content is
// no JSON, and one that does not exist.
TEST_F(CatalogEntryStoreLiveTest, ReadsRefuseEmptyAndInvalidVolumes) {
  CatalogEntryStore store(*api_, conn_.get());
  const std::string pool = pool_->name();

  ASSERT_TRUE(pool_->CreateRawVolume("empty.json", 0));
  UserISO read;
  Result<void> empty = store.ReadEntry(Background(), pool, "empty.json", read);
  ASSERT_FALSE(empty);
  EXPECT_EQ(CodeOf(empty.error()), "invalid_volume_size");

  // A volume of zeros: what an upload that never happened leaves behind.
  ASSERT_TRUE(pool_->CreateRawVolume("zeros.json", 64));
  // A size of 64 bytes is within the limit, so the download succeeds and it is the decoder that
  // refuses the zero bytes.
  Result<void> invalid = store.ReadEntry(Background(), pool, "zeros.json", read);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(CodeOf(invalid.error()), "catalog_entry_invalid");

  Result<void> missing = store.ReadEntry(Background(), pool, "missing.json", read);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "catalog_entry_not_found");
}

}  // namespace
}  // namespace zarn::hypervisor
