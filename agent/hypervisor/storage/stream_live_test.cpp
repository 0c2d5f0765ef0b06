// Uploads and downloads through our stream code against the running libvirt
// daemon, checked byte for byte against virsh vol-upload / vol-download.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/stream.h"
#include "agent/operation/failure.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"

namespace zarn::hypervisor {
namespace {

using testing::ShellQuote;
using testing::Virsh;

// Every text of `error`'s chain, one per line, for failure messages.
std::string ChainText(const Error& error, int depth = 0) {
  // Indents two spaces per level, so the cause of a cause starts four spaces in.
  std::string text = std::string(depth * 2, ' ') + error.message() + "\n";
  for (const Error& cause : error.node().causes()) text += ChainText(cause, depth + 1);
  return text;
}

// Adds file and hash helpers to the directory-pool fixture, so each test can compare what libvirt
// stored with bytes on local disk.
class StorageStreamLiveTest : public testing::DirPoolLiveTest {
 protected:
  StorageStreamLiveTest() : DirPoolLiveTest("zarn-test-stream") {}

  // A new raw volume of `size` bytes, looked up through the table.
  StorageVolume NewVolume(const std::string& name, uint64_t size) {
    // Returns a value, so it can only use EXPECT, not ASSERT. A failed create or lookup yields an
    // empty StorageVolume, which callers must check with ASSERT_TRUE before using it.
    Result<void> created = pool_->CreateRawVolume(name, size);
    EXPECT_TRUE(created) << created.error().message();
    Result<StorageVolume> volume = LookupOptionalManagedVolume(*api_, conn_.get(), pool_->name(), name);
    EXPECT_TRUE(volume && *volume);
    return volume ? std::move(*volume) : StorageVolume();
  }

  // The temporary ofstream is destroyed at the end of its statement, which flushes and closes the
  // file. The returned path can therefore go straight to sha256sum or virsh.
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    std::string path = files_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Hashes with the system tool rather than our own SHA-256 code. The output begins with 64 hex
  // digits followed by the file name, so only the first 64 characters are kept. A failed command
  // gives "", which matches no real digest.
  static std::string Sha256Sum(const std::string& path) {
    Result<std::string> out = testing::RunShell("sha256sum " + ShellQuote(path));
    EXPECT_TRUE(out) << out.error().message();
    return out ? out->substr(0, 64) : "";
  }
};

TEST_F(StorageStreamLiveTest, UploadsAndDownloadsMatchVirsh) {
  // One byte, the three sizes around 64 KiB (65536), and 256 MiB, so that both single-piece and
  // many-piece transfers run.
  std::vector<size_t> sizes = {1, 65535, 65536, 65537, 256u << 20};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    Result<std::string> bytes = RandomBytes(size);
    ASSERT_TRUE(bytes);
    const std::string expected = Sha256Hex(*bytes);
    const std::string source = WriteFile("source-" + std::to_string(size), *bytes);
    // Shows that the file was written whole and that Sha256Hex agrees with sha256sum. A mismatch
    // further down then comes from the transfer.
    ASSERT_EQ(Sha256Sum(source), expected);

    // Ours up, virsh down.
    const std::string up_name = "up-" + std::to_string(size) + ".raw";
    StorageVolume up = NewVolume(up_name, size);
    ASSERT_TRUE(up);
    auto started = std::chrono::steady_clock::now();
    Result<void> uploaded = UploadStorageVolume(Background(), *api_, conn_.get(), up.get(), *bytes);
    auto upload_time = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(uploaded) << ChainText(uploaded.error());
    const std::string fetched = files_ + "/fetched-" + std::to_string(size);
    // virsh reads the volume back, so an error that our upload and download share cannot cancel
    // itself out.
    ASSERT_TRUE(Virsh("vol-download --pool " + ShellQuote(pool_->name()) + " " + up_name + " " + fetched));
    EXPECT_EQ(Sha256Sum(fetched), expected);

    // virsh up, ours down.
    const std::string down_name = "down-" + std::to_string(size) + ".raw";
    StorageVolume down = NewVolume(down_name, size);
    ASSERT_TRUE(down);
    // The reverse direction: virsh fills the volume from the same source file, and our download
    // has to yield the same digest.
    ASSERT_TRUE(Virsh("vol-upload --pool " + ShellQuote(pool_->name()) + " " + down_name + " " + source));
    started = std::chrono::steady_clock::now();
    Result<std::string> downloaded = DownloadStorageVolume(Background(), *api_, conn_.get(), down.get(), 0, size);
    auto download_time = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(downloaded) << downloaded.error().message();
    EXPECT_EQ(downloaded->size(), size);
    EXPECT_EQ(Sha256Hex(*downloaded), expected);
    // Only the 256 MiB round prints its times; the small ones finish too fast to say anything
    // about throughput.
    if (size > (1u << 20)) {
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      std::printf("%zu bytes: upload %lld ms, download %lld ms\n", size,
                  static_cast<long long>(duration_cast<milliseconds>(upload_time).count()),
                  static_cast<long long>(duration_cast<milliseconds>(download_time).count()));
    }
    // A failed ASSERT returns earlier and leaves these files in place. After a good round they go,
    // so the large copies do not pile up.
    std::filesystem::remove(source);
    std::filesystem::remove(fetched);
  }
}

TEST_F(StorageStreamLiveTest, DownloadsARegion) {
  std::string bytes(200000, '\0');
  // Byte i is (7i + 3) mod 256, so neighbouring bytes differ and a region read one byte off does
  // not match.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  StorageVolume volume = NewVolume("region.raw", bytes.size());
  ASSERT_TRUE(volume);
  ASSERT_TRUE(UploadStorageVolume(Background(), *api_, conn_.get(), volume.get(), bytes));
  // The region covers bytes 32768 up to 163840 of 200000, so it begins and ends inside the volume
  // and must stop before the data does.
  Result<std::string> region = DownloadStorageVolume(Background(), *api_, conn_.get(), volume.get(), 32768, 131072);
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(*region, bytes.substr(32768, 131072));
}

TEST_F(StorageStreamLiveTest, ShortVolumeIsAnUnexpectedEnd) {
  StorageVolume volume = NewVolume("short.raw", 1000);
  ASSERT_TRUE(volume);
  // Asks for 4096 bytes of a 1000-byte volume. The short result has to be an error, not a
  // 1000-byte string.
  Result<std::string> bytes = DownloadStorageVolume(Background(), *api_, conn_.get(), volume.get(), 0, 4096);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(Is(bytes.error(), StreamUnexpectedEndOfInput())) << bytes.error().message();
}

TEST_F(StorageStreamLiveTest, CancellingStopsATransferAtOnce) {
  // Large enough that the transfer should still be running when the cancel comes after 20 ms.
  const size_t size = 256u << 20;
  Result<std::string> bytes = RandomBytes(size);
  ASSERT_TRUE(bytes);
  StorageVolume volume = NewVolume("cancelled.raw", size);
  ASSERT_TRUE(volume);

  {
    auto [ctx, cancel] = WithCancel(Background());
    // The thread takes its own copy of `cancel` and fires it while the main thread is blocked
    // inside the upload.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel();
    });
    auto started = std::chrono::steady_clock::now();
    Result<void> uploaded = UploadStorageVolume(ctx, *api_, conn_.get(), volume.get(), *bytes);
    // Measured before the join and including the 20 ms sleep, so the two-second bound below covers
    // the wait, the cancel and the stream's teardown.
    auto took = std::chrono::steady_clock::now() - started;
    // Join before any ASSERT: a fatal assertion returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(uploaded);
    EXPECT_TRUE(Is(uploaded.error(), Canceled())) << ChainText(uploaded.error());
    // Part of the data may already be in the volume, so the failure must be marked uncertain as
    // well as cancelled.
    EXPECT_TRUE(operation::IsUncertain(uploaded.error()));
    EXPECT_LT(took, std::chrono::seconds(2));
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel();
    });
    // The download changes nothing in the volume, so only the Canceled cause is checked here.
    Result<std::string> downloaded = DownloadStorageVolume(ctx, *api_, conn_.get(), volume.get(), 0, size);
    canceller.join();
    ASSERT_FALSE(downloaded);
    EXPECT_TRUE(Is(downloaded.error(), Canceled())) << downloaded.error().message();
  }
  // The aborted streams left the connection usable.
  Result<std::string> small = DownloadStorageVolume(Background(), *api_, conn_.get(), volume.get(), 0, 16);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->size(), 16u);
}

}  // namespace
}  // namespace zarn::hypervisor
