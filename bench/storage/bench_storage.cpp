// bench_storage [size in MiB, default 1024]
//
// Uploads and downloads one volume of the given size through
// UploadStorageVolume / DownloadStorageVolume and through virsh
// vol-upload / vol-download in the same run, over a throw-away directory
// pool, and prints MB/s (10^6 bytes per second) and the ratio ours / virsh.
// Our side streams from and into memory; virsh reads and writes a file in
// /var/tmp (in the page cache after the first write). Both downloads are
// checked against the uploaded bytes' SHA-256.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/stream.h"
#include "base/crypto/sha256.h"

namespace zarn::hypervisor {
namespace {

using Clock = std::chrono::steady_clock;

double MegabytesPerSecond(uint64_t bytes, Clock::duration took) {
  double seconds = std::chrono::duration<double>(took).count();
  return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
}

// Incompressible-looking bytes, made quickly (xorshift64).
std::string PatternBytes(uint64_t size) {
  std::string bytes(size, '\0');
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (uint64_t i = 0; i + 8 <= size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::memcpy(bytes.data() + i, &state, 8);
  }
  return bytes;
}

int Fail(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message().c_str());
  return 1;
}

template <class Step>
Result<Clock::duration> Timed(Step step) {
  Clock::time_point started = Clock::now();
  Result<void> done = step();
  if (!done) return zarn::Fail(done.error());
  return Clock::now() - started;
}

void Report(const char* direction, uint64_t size, Clock::duration ours, Clock::duration virsh) {
  double ours_rate = MegabytesPerSecond(size, ours);
  double virsh_rate = MegabytesPerSecond(size, virsh);
  std::printf("%-8s ours %8.1f MB/s   virsh %8.1f MB/s   ratio %.2f\n", direction, ours_rate, virsh_rate,
              virsh_rate > 0 ? ours_rate / virsh_rate : 0);
}

int Run(uint64_t size) {
  Result<const LibvirtApi*> api = LoadLibvirtApi();
  if (!api) return Fail("load libvirt", api.error());
  if (Result<void> loop = StartLibvirtEventLoop(**api); !loop) return Fail("start event loop", loop.error());
  Result<Connection> conn = OpenLibvirtConnection(**api, "qemu:///system");
  if (!conn) return Fail("connect", conn.error());
  Result<testing::TestDirPool> pool = testing::TestDirPool::Create("zarn-bench-storage");
  if (!pool) return Fail("create pool", pool.error());
  Result<std::string> files = testing::MakeReachableTempDir("zarn-bench-storage-files");
  if (!files) return Fail("temporary directory", files.error());
  const std::string source = *files + "/source.raw";
  const std::string fetched = *files + "/fetched.raw";
  struct RemoveFiles {
    std::string dir;
    ~RemoveFiles() { std::filesystem::remove_all(dir); }
  } remove_files{*files};

  const std::string bytes = PatternBytes(size);
  const std::string digest = Sha256Hex(bytes);
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  for (const char* name : {"ours.raw", "virsh.raw"}) {
    if (Result<void> made = pool->CreateRawVolume(name, size); !made) return Fail("create volume", made.error());
  }
  Result<StorageVolume> ours = LookupOptionalManagedVolume(**api, conn->get(), pool->name(), "ours.raw");
  if (!ours || !*ours) return Fail("lookup volume", ours ? NewError("volume missing") : ours.error());
  const std::string pool_arg = "--pool " + testing::ShellQuote(pool->name());

  Result<Clock::duration> our_upload =
      Timed([&] { return UploadStorageVolume(Background(), **api, conn->get(), ours->get(), bytes); });
  if (!our_upload) return Fail("our upload", our_upload.error());
  Result<Clock::duration> virsh_upload = Timed([&]() -> Result<void> {
    Result<std::string> out = testing::Virsh("vol-upload " + pool_arg + " virsh.raw " + testing::ShellQuote(source));
    if (!out) return zarn::Fail(out.error());
    return {};
  });
  if (!virsh_upload) return Fail("virsh upload", virsh_upload.error());

  std::string downloaded;
  Result<Clock::duration> our_download = Timed([&]() -> Result<void> {
    Result<std::string> got = DownloadStorageVolume(Background(), **api, conn->get(), ours->get(), 0, size);
    if (!got) return zarn::Fail(got.error());
    downloaded = std::move(*got);
    return {};
  });
  if (!our_download) return Fail("our download", our_download.error());
  Result<Clock::duration> virsh_download = Timed([&]() -> Result<void> {
    Result<std::string> out = testing::Virsh("vol-download " + pool_arg + " virsh.raw " + testing::ShellQuote(fetched));
    if (!out) return zarn::Fail(out.error());
    return {};
  });
  if (!virsh_download) return Fail("virsh download", virsh_download.error());

  std::ifstream fetched_file(fetched, std::ios::binary);
  std::string fetched_bytes((std::istreambuf_iterator<char>(fetched_file)), std::istreambuf_iterator<char>());
  const bool ours_ok = Sha256Hex(downloaded) == digest;
  const bool virsh_ok = Sha256Hex(fetched_bytes) == digest;

  std::printf("volume of %llu bytes\n", static_cast<unsigned long long>(size));
  Report("upload", size, *our_upload, *virsh_upload);
  Report("download", size, *our_download, *virsh_download);
  std::printf("checksums: ours %s, virsh %s\n", ours_ok ? "match" : "DIFFER", virsh_ok ? "match" : "DIFFER");
  return ours_ok && virsh_ok ? 0 : 1;
}

}  // namespace
}  // namespace zarn::hypervisor

int main(int argc, char** argv) {
  uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mebibytes == 0) {
    std::fprintf(stderr, "usage: bench_storage [size in MiB]\n");
    return 2;
  }
  return zarn::hypervisor::Run(mebibytes << 20);
}
