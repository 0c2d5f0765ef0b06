// The small-volume helpers against the running libvirt daemon
// ("qemu:///system"): volume documents checked against libvirt's schema,
// and a small volume created from one in a throw-away directory pool and
// read back whole. Needs the daemon: scripts/setup starts it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>

#include "agent/hypervisor/domain/test_errors.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/stream.h"
#include "agent/hypervisor/storage/volumes.h"

namespace zarn::hypervisor {
namespace {

using testing::CodeOf;
using testing::RunShell;
using testing::ShellQuote;

// Adds to the directory pool fixture a way to put rendered documents on disk, where a command-line
// tool can read them.
class VolumesLiveTest : public testing::DirPoolLiveTest {
 protected:
  VolumesLiveTest() : DirPoolLiveTest("zarn-test-volumes") {}

  // The stream is a temporary, so it is flushed and closed at the end of its statement; a command
  // started with the returned path sees the full text.
  std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = files_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(VolumesLiveTest, VolumeDocumentsAreValid) {
  for (const auto& [name, format] : {std::pair{"zarn-template-a1.json", "raw"}, std::pair{"vm-root.qcow2", "qcow2"}}) {
    Result<std::string> rendered = StorageVolumeXML(name, 65536, format);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().message();
    const std::string path = WriteFile(std::string(name) + ".xml", *rendered);
    // xmllint exits with a nonzero status when the document breaks the schema. It reports
    // violations on standard error, so that is merged into the command's standard output.
    Result<std::string> schema =
        RunShell("xmllint --noout --relaxng /usr/share/libvirt/schemas/storagevol.rng " + ShellQuote(path) + " 2>&1");
    EXPECT_TRUE(schema.has_value()) << name << ": " << schema.error().message();
  }
}

TEST_F(VolumesLiveTest, SmallVolumeIsReadWhole) {
  StoragePool handle = OwnStoragePool(*api_, api_->virStoragePoolLookupByName(conn_.get(), pool_->name().c_str()));
  ASSERT_TRUE(handle);

  // The quotes, angle brackets and ampersand would change if the content were XML-escaped on its
  // way. The volume is created with exactly this length, because a download reads the full
  // capacity and must equal the text.
  const std::string content = R"({"id":"debian-12","name":"Debian <12> & more"})";
  Result<std::string> volume_xml = StorageVolumeXML("zarn-template-live.json", content.size(), "raw");
  ASSERT_TRUE(volume_xml.has_value());
  StorageVolume volume = OwnStorageVolume(*api_, api_->virStorageVolCreateXML(handle.get(), volume_xml->c_str(), 0));
  ASSERT_TRUE(volume) << CaptureLibvirtError(*api_, "virStorageVolCreateXML").message();
  // The new volume has to be filled before it is read back; an upload failure ends the test here
  // rather than showing up as a content mismatch.
  ASSERT_TRUE(UploadStorageVolume(Background(), *api_, conn_.get(), volume.get(), content).has_value());

  // The limit equals the capacity, which shows that the upper bound is inclusive.
  Result<std::string> read = DownloadSmallVolume(Background(), *api_, conn_.get(), volume.get(), content.size());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, content);
  // One byte less than the capacity is enough for a refusal.
  Result<std::string> too_large =
      DownloadSmallVolume(Background(), *api_, conn_.get(), volume.get(), content.size() - 1);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(CodeOf(too_large.error()), "invalid_volume_size");
  // Removes the stored volume from the pool; releasing the handle is a separate matter left to its
  // owner object.
  api_->virStorageVolDelete(volume.get(), 0);
}

}  // namespace
}  // namespace zarn::hypervisor
