// The image download and the ISO check against the running libvirt daemon:
// images made by qemu-img and genisoimage, served by an in-memory source,
// land in volumes of a pool of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent/hypervisor/catalog/download.h"
#include "agent/hypervisor/catalog/source_client.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/stream.h"
#include "agent/operation/failure.h"
#include "base/crypto/sha256.h"
#include "testing/catalog/fake_image_source.h"
#include "testing/https/image_server.h"

namespace zarn::hypervisor {
namespace {

using testing::RunShell;
using testing::ShellQuote;
using testing::Virsh;

constexpr uint64_t kMiB = 1ULL << 20;

// Reads the whole file into memory in binary mode. A file that cannot be opened gives an empty
// string, not a failure, so a caller that depends on the content has to check the size.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string CodeOf(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->code();
}

class DownloadLiveTest : public testing::DirPoolLiveTest {
 protected:
  DownloadLiveTest() : DirPoolLiveTest("zarn-test-download") {}

  // Runs DownloadVolume against the test's own pool. The defaults give the in-memory source_, a
  // context that does not end and no expected digest; OverHTTPS passes its own source and URL
  // instead.
  Result<DownloadedVolume> Download(const std::string& volume, const std::string& format,
                                    const std::string& expected_sha256 = "", const Context& ctx = Background(),
                                    ImageSource* source = nullptr, const std::string& url = "") {
    // The request borrows this handle without owning it, so `pool` has to stay alive until
    // DownloadVolume has returned.
    StoragePool pool = OwnStoragePool(*api_, api_->virStoragePoolLookupByName(conn_.get(), pool_->name().c_str()));
    EXPECT_TRUE(pool);
    DownloadRequest request;
    request.pool = pool.get();
    request.volume_name = volume;
    request.format = format;
    request.source_url = url.empty() ? "https://images.example.com/image" : url;
    request.size_limit = 8ULL << 30;
    request.expected_sha256 = expected_sha256;
    return DownloadVolume(ctx, *api_, conn_.get(), source == nullptr ? source_ : *source, request);
  }

  // A lookup that fails is a test failure of its own, so an error is not mistaken for an absent
  // volume in the EXPECT_FALSE checks.
  bool VolumeExists(const std::string& volume) {
    Result<StorageVolume> found = LookupOptionalManagedVolume(*api_, conn_.get(), pool_->name(), volume);
    EXPECT_TRUE(found) << found.error().message();
    return found && *found;
  }

  // A qcow2 image of 64 MiB with 3 MiB of data written by qemu-io.
  std::string MakeQCOW2() {
    const std::string path = files_ + "/source.qcow2";
    EXPECT_TRUE(RunShell("qemu-img create -q -f qcow2 " + path + " 64M"));
    // The gap between the two writes stays unallocated, so the file is a little over 3 MiB while
    // the virtual size is 64 MiB. A capacity taken from the file size instead of the header would
    // show.
    EXPECT_TRUE(RunShell("qemu-io -f qcow2 -c 'write -P 0x5a 0 3M' -c 'write -P 0xa5 40M 64k' " + path +
                         " >/dev/null"));
    return path;
  }

  // A genisoimage ISO of a 1 MiB file (with an El Torito boot record when
  // `bootable`), and its path.
  std::string MakeISO(const std::string& name, bool bootable, size_t payload = kMiB) {
    const std::string root = files_ + "/" + name + "-root";
    std::filesystem::create_directories(root);
    // The temporary stream is closed at the end of the statement, which puts the bytes in the file
    // before genisoimage reads it.
    std::ofstream(root + "/payload.bin", std::ios::binary) << std::string(payload, 'p');
    std::string options;
    if (bootable) {
      // 2048 bytes are the four 512-byte sectors that -boot-load-size 4 asks for. The paths given
      // to -b and -c are relative to the root directory.
      std::ofstream(root + "/boot.img", std::ios::binary) << std::string(2048, '\xeb');
      options = "-b boot.img -c boot.cat -no-emul-boot -boot-load-size 4 ";
    }
    const std::string iso = files_ + "/" + name + ".iso";
    EXPECT_TRUE(RunShell("genisoimage -quiet -o " + iso + " " + options + root + " 2>&1"));
    return iso;
  }

  testing::FakeImageSource source_;
};

TEST_F(DownloadLiveTest, AQemuImgImageArrivesWhole) {
  const std::string image = ReadFile(MakeQCOW2());
  ASSERT_GT(image.size(), kMiB);
  source_.Serve(image);
  source_.answer.read_size = 100000;
  Result<DownloadedVolume> done = Download("template-live.qcow2", "qcow2", Sha256Hex(image));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->bytes_written, image.size());
  EXPECT_EQ(done->sha256, Sha256Hex(image));

  virStorageVolInfo info{};
  ASSERT_EQ(api_->virStorageVolGetInfo(done->volume.get(), &info), 0);
  EXPECT_EQ(info.capacity, 64 * kMiB);
  const std::string fetched = files_ + "/fetched.qcow2";
  ASSERT_TRUE(Virsh("vol-download --pool " + ShellQuote(pool_->name()) + " template-live.qcow2 " + fetched));
  const std::string stored = ReadFile(fetched);
  // The volume may read back longer than what was uploaded, so the digest covers the first
  // image.size() bytes only.
  ASSERT_GE(stored.size(), image.size());
  EXPECT_EQ(Sha256Hex(std::string_view(stored).substr(0, image.size())), Sha256Hex(image));
  // Besides the equal bytes, qemu-img has to find the same guest contents when it opens the stored
  // file as qcow2.
  Result<std::string> checked = RunShell("qemu-img compare -q -f qcow2 -F qcow2 " + files_ + "/source.qcow2 " +
                                         pool_->directory() + "/template-live.qcow2 2>&1");
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().message());
}

TEST_F(DownloadLiveTest, FailedTransfersLeaveNoVolume) {
  const std::string image = ReadFile(MakeQCOW2());
  struct Case {
    std::string name;
    std::string body;
    std::string expected_sha256;
    std::string code;
  };
  // Every body is announced with the size of the whole image, so the size and header checks pass
  // and the volume exists when the transfer fails. The bodies are one byte short, one byte long
  // and exact.
  const std::vector<Case> cases = {
      {"short body", image.substr(0, image.size() - 1), "", "image_import_failed"},
      {"long body", image + "!", "", "image_import_failed"},
      {"digest mismatch", image, std::string(64, '0'), "sha256_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source drops the settings of the case before. The volume name stays the same, so a
    // case also depends on the rollback of the one before it.
    source_ = testing::FakeImageSource();
    source_.answer.body = c.body;
    source_.answer.content_length = static_cast<int64_t>(image.size());
    Result<DownloadedVolume> done = Download("failed.qcow2", "qcow2", c.expected_sha256);
    ASSERT_FALSE(done);
    EXPECT_EQ(CodeOf(done.error()), c.code) << done.error().message();
    EXPECT_FALSE(operation::IsUncertain(done.error())) << done.error().message();
    EXPECT_FALSE(VolumeExists("failed.qcow2"));
  }
}

TEST_F(DownloadLiveTest, ACancelledDownloadLeavesThePartialVolume) {
  source_.Serve(std::string(6 * kMiB, 'r'));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels once 2 of the 6 MiB are delivered, in the middle of the copy. A raw image has no
  // header to check, so a body of plain 'r' bytes gets that far.
  source_.on_read = [&cancel](size_t delivered) {
    if (delivered >= 2 * kMiB) cancel();
  };
  Result<DownloadedVolume> done = Download("partial.iso", "raw", "", ctx);
  ASSERT_FALSE(done);
  EXPECT_TRUE(operation::IsUncertain(done.error())) << done.error().message();
  EXPECT_TRUE(VolumeExists("partial.iso"));
}

TEST_F(DownloadLiveTest, BootableISOCheck) {
  struct Case {
    std::string name;
    bool bootable;
    size_t payload;
    std::string code;  // "" passes
  };
  // The payload sets the ISO's size: 1 MiB of it puts the image above the minimum, 4096 bytes
  // leave it below. The small one is bootable, so its size is the one reason to refuse it.
  const std::vector<Case> cases = {
      {"bootable", true, kMiB, ""},
      {"plain", false, kMiB, "iso_not_bootable"},
      {"small", true, 4096, "invalid_iso"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string iso = ReadFile(MakeISO(c.name, c.bootable, c.payload));
    const std::string volume_name = c.name + ".iso";
    StorageVolume volume;
    // DownloadVolume refuses sources below 1 MiB, so the small ISO goes into a volume made by the
    // pool and filled through UploadStorageVolume.
    if (iso.size() >= kMiB) {
      source_.Serve(iso);
      Result<DownloadedVolume> done = Download(volume_name, "raw");
      ASSERT_TRUE(done) << done.error().message();
      volume = std::move(done->volume);
    } else {
      ASSERT_TRUE(pool_->CreateRawVolume(volume_name, iso.size()));
      Result<StorageVolume> found = LookupOptionalManagedVolume(*api_, conn_.get(), pool_->name(), volume_name);
      ASSERT_TRUE(found && *found);
      volume = std::move(*found);
      ASSERT_TRUE(UploadStorageVolume(Background(), *api_, conn_.get(), volume.get(), iso));
    }
    Result<void> checked = VerifyBootableISO(Background(), *api_, conn_.get(), volume.get(), iso.size());
    EXPECT_EQ(checked ? "" : CodeOf(checked.error()), c.code) << (checked ? "" : checked.error().message());
    EXPECT_TRUE(VolumeExists(volume_name));  // the check changes nothing
  }
}

// The whole road: an HTTPS server on loopback, the client of the imports
// (allowed to dial loopback here), the digest and the stream.
TEST_F(DownloadLiveTest, OverHTTPS) {
  Result<zarn::testing::ImageServerCertificates> certificates = zarn::testing::MakeImageServerCertificates();
  ASSERT_TRUE(certificates) << certificates.error().message();
  // The client has to accept the test's own certificate authority, so this is set before the
  // source is made and before the first connection.
  setenv("SSL_CERT_FILE", certificates->ca_file.c_str(), 1);
  Result<std::unique_ptr<zarn::testing::ImageServer>> server =
      zarn::testing::ImageServer::Start({.certificates = &*certificates});
  ASSERT_TRUE(server) << server.error().message();
  const std::string path = MakeQCOW2();
  const std::string image = ReadFile(path);
  ASSERT_TRUE((*server)->Route("/whole.qcow2", {.file = path}));
  // The body is the plain file; the refusal rests on the header alone.
  ASSERT_TRUE((*server)->Route("/gzip.qcow2", {.headers = {{"Content-Encoding", "gzip"}}, .file = path}));
  const auto size = static_cast<int64_t>(image.size());
  // Announces the full size but sends 4096 bytes less, so the size check passes and the body ends
  // early during the copy.
  ASSERT_TRUE((*server)->Route("/cut.qcow2", {.file = path, .content_length = size, .body_length = size - 4096}));
  // Lets every address pass and resolves every host name to loopback, so images.test reaches the
  // server without DNS.
  auto source = RemoteImageSource::ForTesting(
      {.address_allowed = [](std::string_view) { return true; },
       .resolver = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
         return std::vector<std::string>{"127.0.0.1"};
       }});
  auto url = [&](std::string_view name) { return (*server)->UrlOn("images.test", name); };

  Result<DownloadedVolume> done = Download("whole.qcow2", "qcow2", Sha256Hex(image), Background(), source.get(),
                                           url("/whole.qcow2"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->bytes_written, image.size());
  Result<std::string> compared = RunShell("qemu-img compare -q -f qcow2 -F qcow2 " + path + " " +
                                          pool_->directory() + "/whole.qcow2 2>&1");
  EXPECT_TRUE(compared) << (compared ? "" : compared.error().message());

  Result<DownloadedVolume> gzip = Download("gzip.qcow2", "qcow2", "", Background(), source.get(), url("/gzip.qcow2"));
  ASSERT_FALSE(gzip);
  EXPECT_EQ(CodeOf(gzip.error()), "invalid_source_encoding");
  EXPECT_FALSE(VolumeExists("gzip.qcow2"));

  Result<DownloadedVolume> cut = Download("cut.qcow2", "qcow2", "", Background(), source.get(), url("/cut.qcow2"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(CodeOf(cut.error()), "image_import_failed") << cut.error().message();
  // The connection cut short is the one to the image server, not to libvirt, so the volume can be
  // deleted and the failure is definite.
  EXPECT_FALSE(operation::IsUncertain(cut.error())) << cut.error().message();
  EXPECT_FALSE(VolumeExists("cut.qcow2"));
}

}  // namespace
}  // namespace zarn::hypervisor
