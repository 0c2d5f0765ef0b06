// bench_storage [size in MiB, default 1024] [rounds, default 3]
//
// Uploads and downloads one volume of the given size through
// UploadStorageVolume / DownloadStorageVolume and through virsh
// vol-upload / vol-download in the same run, over a throw-away directory
// pool, and prints MB/s (10^6 bytes per second) and the ratio ours / virsh.
// Our side streams from and into memory; virsh reads and writes its file on
// tmpfs (/dev/shm), so both sides move the same bytes between memory and the
// pool's volume, and the ratio compares the transfer, not a second disk.
// One warm-up round comes first; then each round runs both sides, in turn
// first (virsh first every other round), and the medians are printed with
// the median of each round's ratio. Every download is checked against the
// uploaded bytes' SHA-256.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One direction's rates per round, both sides.
struct Rates {
  std::vector<double> ours;
  std::vector<double> virsh;

  void Add(uint64_t size, Clock::duration ours_took, Clock::duration virsh_took) {
    ours.push_back(MegabytesPerSecond(size, ours_took));
    virsh.push_back(MegabytesPerSecond(size, virsh_took));
  }
  void Print(const char* direction) const {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(virsh[i] > 0 ? ours[i] / virsh[i] : 0);
    std::printf("%-8s ours %8.1f MB/s   virsh %8.1f MB/s   ratio ours/virsh %.2f\n", direction, Median(ours),
                Median(virsh), Median(ratios));
  }
};

// A new directory on tmpfs, removed with this object.
struct TmpfsDir {
  std::string path;
  static Result<TmpfsDir> Make() {
    std::string pattern = "/dev/shm/zarn-bench-storage-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return zarn::Fail(NewError("mkdtemp failed: " + pattern));
    return TmpfsDir{pattern};
  }
  TmpfsDir(std::string dir) : path(std::move(dir)) {}
  TmpfsDir(TmpfsDir&& other) noexcept : path(std::exchange(other.path, "")) {}
  ~TmpfsDir() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

int Run(uint64_t size, int rounds) {
  Result<const LibvirtApi*> api = LoadLibvirtApi();
  if (!api) return Fail("load libvirt", api.error());
  if (Result<void> loop = StartLibvirtEventLoop(**api); !loop) return Fail("start event loop", loop.error());
  Result<Connection> conn = OpenLibvirtConnection(**api, "qemu:///system");
  if (!conn) return Fail("connect", conn.error());
  Result<testing::TestDirPool> pool = testing::TestDirPool::Create("zarn-bench-storage");
  if (!pool) return Fail("create pool", pool.error());
  Result<TmpfsDir> files = TmpfsDir::Make();
  if (!files) return Fail("temporary directory", files.error());
  const std::string source = files->path + "/source.raw";
  const std::string fetched = files->path + "/fetched.raw";

  const std::string bytes = PatternBytes(size);
  const std::string digest = Sha256Hex(bytes);
  std::ofstream(source, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
  for (const char* name : {"ours.raw", "virsh.raw"}) {
    if (Result<void> made = pool->CreateRawVolume(name, size); !made) return Fail("create volume", made.error());
  }
  Result<StorageVolume> ours = LookupOptionalManagedVolume(**api, conn->get(), pool->name(), "ours.raw");
  if (!ours || !*ours) return Fail("lookup volume", ours ? NewError("volume missing") : ours.error());
  const std::string pool_arg = "--pool " + testing::ShellQuote(pool->name());

  auto our_upload = [&] {
    return Timed([&] { return UploadStorageVolume(Background(), **api, conn->get(), ours->get(), bytes); });
  };
  auto virsh_upload = [&] {
    return Timed([&]() -> Result<void> {
      Result<std::string> out = testing::Virsh("vol-upload " + pool_arg + " virsh.raw " + testing::ShellQuote(source));
      if (!out) return zarn::Fail(out.error());
      return {};
    });
  };
  std::string downloaded;
  auto our_download = [&] {
    return Timed([&]() -> Result<void> {
      Result<std::string> got = DownloadStorageVolume(Background(), **api, conn->get(), ours->get(), 0, size);
      if (!got) return zarn::Fail(got.error());
      downloaded = std::move(*got);
      return {};
    });
  };
  auto virsh_download = [&] {
    return Timed([&]() -> Result<void> {
      std::filesystem::remove(fetched);
      Result<std::string> out =
          testing::Virsh("vol-download " + pool_arg + " virsh.raw " + testing::ShellQuote(fetched));
      if (!out) return zarn::Fail(out.error());
      return {};
    });
  };
  auto virsh_fetched_matches = [&] {
    std::ifstream fetched_file(fetched, std::ios::binary);
    std::string fetched_bytes((std::istreambuf_iterator<char>(fetched_file)), std::istreambuf_iterator<char>());
    return Sha256Hex(fetched_bytes) == digest;
  };

  std::printf("volume of %llu bytes, one warm-up round, %d rounds alternating which side goes first\n",
              static_cast<unsigned long long>(size), rounds);
  Rates upload;
  Rates download;
  for (int round = -1; round < rounds; ++round) {
    const bool virsh_first = round % 2 != 0;
    Result<Clock::duration> up[2];
    Result<Clock::duration> down[2];
    // [0] ours, [1] virsh, run in the round's order.
    for (int side : virsh_first ? std::vector<int>{1, 0} : std::vector<int>{0, 1}) {
      up[side] = side == 0 ? our_upload() : virsh_upload();
      if (!up[side]) return Fail(side == 0 ? "our upload" : "virsh upload", up[side].error());
    }
    for (int side : virsh_first ? std::vector<int>{1, 0} : std::vector<int>{0, 1}) {
      down[side] = side == 0 ? our_download() : virsh_download();
      if (!down[side]) return Fail(side == 0 ? "our download" : "virsh download", down[side].error());
    }
    // Checked outside the timed steps, both sides alike.
    if (Sha256Hex(downloaded) != digest || !virsh_fetched_matches()) {
      std::fprintf(stderr, "a download differs from the upload\n");
      return 1;
    }
    downloaded.clear();
    if (round < 0) continue;  // warm-up
    upload.Add(size, *up[0], *up[1]);
    download.Add(size, *down[0], *down[1]);
  }
  upload.Print("upload");
  download.Print("download");
  std::printf("checksums: every download matched\n");
  return 0;
}

}  // namespace
}  // namespace zarn::hypervisor

int main(int argc, char** argv) {
  uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mebibytes == 0 || rounds < 1) {
    std::fprintf(stderr, "usage: bench_storage [size in MiB] [rounds]\n");
    return 2;
  }
  return zarn::hypervisor::Run(mebibytes << 20, rounds);
}
