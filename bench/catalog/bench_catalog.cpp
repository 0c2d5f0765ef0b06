// bench_catalog [size in MiB, default 1024]
//
// The time to import a QCOW2 template of about the given size over HTTPS on
// loopback into a storage pool, against the two steps an operator would run
// by hand on the same file in the same run:
//
//   import   DownloadVolume through the image source of imports: HTTPS GET,
//            QCOW2 header check, SHA-256 of every byte, streamed into a new
//            qcow2 volume while it downloads
//   by hand  curl to a file in /var/tmp, then virsh vol-create-as and
//            vol-upload of that file into a new qcow2 volume
//
// Both sides fetch the same file from the same local HTTPS server (a test
// CA, TLS on both) and end with the same volume in the same throw-away
// directory pool; neither syncs to disk. One warm-up round of each, then
// rounds that alternate which side goes first; the medians and their ratio
// (by hand / import: above 1 means the import is faster) are printed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/hypervisor/catalog/download.h"
#include "agent/hypervisor/catalog/source_client.h"
#include "agent/hypervisor/download_address.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "testing/https/image_server.h"

namespace zarn::hypervisor {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int64_t kTemplateLimit = 4294967296;

int Fail(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message().c_str());
  return 1;
}

double Seconds(Clock::duration took) { return std::chrono::duration<double>(took).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Incompressible-looking bytes (xorshift64), written in 1 MiB pieces.
Result<void> WritePatternFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  for (uint64_t written = 0; written < size; written += piece.size()) {
    for (size_t i = 0; i + 8 <= piece.size(); i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(piece.data() + i, &state, 8);
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min<uint64_t>(piece.size(), size - written)));
  }
  out.close();
  if (!out) return Fail(NewError("cannot write " + path));
  return {};
}

bool LoopbackOrPublic(std::string_view text) {
  std::optional<IpAddress> address = IpAddress::Parse(text);
  return address && (RemoteAddressAllowed(*address) || *address == *IpAddress::Parse("127.0.0.1"));
}

struct Bench {
  const LibvirtApi* api;
  virConnectPtr conn;
  virStoragePoolPtr pool;
  std::string pool_name;
  std::string url;
  std::string ca_file;
  std::string fetched_file;
  uint64_t virtual_size;
  uint64_t file_size;

  // The import side; the volume is deleted afterwards, untimed.
  Result<double> Import(int round) {
    std::unique_ptr<RemoteImageSource> source = RemoteImageSource::ForTesting({.address_allowed = LoopbackOrPublic});
    DownloadRequest request{.pool = pool,
                            .volume_name = "import-" + std::to_string(round) + ".qcow2",
                            .format = "qcow2",
                            .declared_size = 0,
                            .source_url = url,
                            .source_token = "",
                            .size_limit = kTemplateLimit,
                            .expected_sha256 = ""};
    const Clock::time_point started = Clock::now();
    Result<DownloadedVolume> done = DownloadVolume(Background(), *api, conn, *source, request);
    const Clock::duration took = Clock::now() - started;
    if (!done) return zarn::Fail(done.error());
    if (done->bytes_written != file_size) return zarn::Fail(NewError("import wrote a different number of bytes"));
    if (api->virStorageVolDelete(done->volume.get(), 0) != 0) return zarn::Fail(NewError("delete imported volume"));
    return Seconds(took);
  }

  // The operator's two steps; the volume and the file are removed afterwards, untimed.
  Result<double> ByHand(int round) {
    const std::string volume = "by-hand-" + std::to_string(round) + ".qcow2";
    const std::string pool_arg = "--pool " + testing::ShellQuote(pool_name);
    const Clock::time_point started = Clock::now();
    Result<std::string> fetched = testing::RunShell("curl -sS --fail --cacert " + testing::ShellQuote(ca_file) +
                                                    " -o " + testing::ShellQuote(fetched_file) + " " +
                                                    testing::ShellQuote(url));
    if (!fetched) return zarn::Fail(fetched.error());
    Result<std::string> created = testing::Virsh("vol-create-as " + testing::ShellQuote(pool_name) + " " + volume +
                                                 " " + std::to_string(virtual_size) + " --format qcow2");
    if (!created) return zarn::Fail(created.error());
    Result<std::string> uploaded =
        testing::Virsh("vol-upload " + pool_arg + " " + volume + " " + testing::ShellQuote(fetched_file));
    if (!uploaded) return zarn::Fail(uploaded.error());
    const Clock::duration took = Clock::now() - started;
    (void)testing::Virsh("vol-delete " + pool_arg + " " + volume);
    std::filesystem::remove(fetched_file);
    return Seconds(took);
  }
};

int Run(uint64_t size) {
  Result<const LibvirtApi*> api = LoadLibvirtApi();
  if (!api) return Fail("load libvirt", api.error());
  if (Result<void> loop = StartLibvirtEventLoop(**api); !loop) return Fail("start event loop", loop.error());
  Result<Connection> conn = OpenLibvirtConnection(**api, "qemu:///system");
  if (!conn) return Fail("connect", conn.error());
  Result<testing::TestDirPool> pool = testing::TestDirPool::Create("zarn-bench-catalog");
  if (!pool) return Fail("create pool", pool.error());
  StoragePool pool_handle = OwnStoragePool(**api, (*api)->virStoragePoolLookupByName(conn->get(), pool->name().c_str()));
  if (!pool_handle) return Fail("lookup pool", NewError(pool->name()));
  Result<std::string> files = testing::MakeReachableTempDir("zarn-bench-catalog-files");
  if (!files) return Fail("temporary directory", files.error());
  struct RemoveFiles {
    std::string dir;
    ~RemoveFiles() { std::filesystem::remove_all(dir); }
  } remove_files{*files};

  // A QCOW2 image whose file holds `size` bytes of data.
  const std::string raw = *files + "/image.raw";
  const std::string image = *files + "/image.qcow2";
  if (Result<void> written = WritePatternFile(raw, size); !written) return Fail("write image", written.error());
  if (Result<std::string> converted = testing::RunShell("qemu-img convert -f raw -O qcow2 " + testing::ShellQuote(raw) +
                                                        " " + testing::ShellQuote(image));
      !converted) {
    return Fail("qemu-img convert", converted.error());
  }
  std::filesystem::remove(raw);

  Result<zarn::testing::ImageServerCertificates> certificates = zarn::testing::MakeImageServerCertificates();
  if (!certificates) return Fail("certificates", certificates.error());
  setenv("SSL_CERT_FILE", certificates->ca_file.c_str(), 1);
  Result<std::unique_ptr<zarn::testing::ImageServer>> server = zarn::testing::ImageServer::Start({.certificates = &*certificates});
  if (!server) return Fail("image server", server.error());
  if (Result<void> routed = (*server)->Route("/template.qcow2", {.file = image}); !routed) {
    return Fail("route", routed.error());
  }

  Bench bench{.api = *api,
              .conn = conn->get(),
              .pool = pool_handle.get(),
              .pool_name = pool->name(),
              .url = (*server)->Url("/template.qcow2"),
              .ca_file = certificates->ca_file,
              .fetched_file = *files + "/fetched.qcow2",
              .virtual_size = size,
              .file_size = std::filesystem::file_size(image)};
  std::printf("template: QCOW2 file of %llu bytes (virtual size %llu), HTTPS on 127.0.0.1\n",
              static_cast<unsigned long long>(bench.file_size), static_cast<unsigned long long>(size));
  std::printf("import  = DownloadVolume (GET, header check, SHA-256, streamed into a new qcow2 volume)\n");
  std::printf("by hand = curl to a file, then virsh vol-create-as + vol-upload\n");

  if (Result<double> warm = bench.Import(0); !warm) return Fail("warm-up import", warm.error());
  if (Result<double> warm = bench.ByHand(0); !warm) return Fail("warm-up by hand", warm.error());
  std::vector<double> imports;
  std::vector<double> by_hand;
  for (int round = 1; round <= kRounds; ++round) {
    const bool import_first = round % 2 == 1;
    for (int side = 0; side < 2; ++side) {
      const bool import_now = (side == 0) == import_first;
      Result<double> took = import_now ? bench.Import(round) : bench.ByHand(round);
      if (!took) return Fail(import_now ? "import" : "by hand", took.error());
      (import_now ? imports : by_hand).push_back(*took);
    }
    std::printf("round %d: import %6.2f s   by hand %6.2f s\n", round, imports.back(), by_hand.back());
  }
  const double import_median = Median(imports);
  const double by_hand_median = Median(by_hand);
  std::printf("median:  import %6.2f s (%.0f MB/s)   by hand %6.2f s (%.0f MB/s)   ratio by hand / import %.2f\n",
              import_median, bench.file_size / 1e6 / import_median, by_hand_median,
              bench.file_size / 1e6 / by_hand_median, by_hand_median / import_median);
  return 0;
}

}  // namespace
}  // namespace zarn::hypervisor

int main(int argc, char** argv) {
  uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  if (mebibytes == 0) {
    std::fprintf(stderr, "usage: bench_catalog [size in MiB]\n");
    return 2;
  }
  return zarn::hypervisor::Run(mebibytes << 20);
}
