// The image download, rollback and ISO check on the fake libvirt host, with
// an in-memory image source.
#include "agent/hypervisor/catalog/download.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/checks/image_checks.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/failure.h"
#include "base/crypto/sha256.h"
#include "testing/catalog/fake_image_source.h"
#include "testing/catalog/test_images.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::FakeError;
using testing::FakeHost;
using testing::FakeImageSource;
using testing::FakeVolume;
using testing::ISOImage;
using testing::PutBigEndian;
using testing::QCOW2Image;
using testing::RawImage;

constexpr char kPool[] = "zarn-cloud-templates";
constexpr char kVolume[] = "template-debian.qcow2";
constexpr char kURL[] = "https://images.example.com/debian.qcow2";
constexpr uint64_t kMiB = 1ULL << 20;
constexpr uint64_t kLimit = 4ULL << 30;

std::string CodeOf(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->code();
}
// The public text leaves the cause out, so tests that look for a cause search ChainText instead.
std::string MessageOf(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->public_message();
}

// Every text of `error`'s chain, one per line (a public error's own text
// leaves its cause out).
std::string ChainText(const Error& error) {
  std::string text = error.message() + "\n";
  // Goes into each cause in turn, depth first, so a failure joined from two, such as a failed
  // transfer and its failed rollback, gives both texts.
  for (const Error& cause : error.node().causes()) text += ChainText(cause);
  return text;
}

// How the journal reads a failure: "not applied", "definite" or "uncertain".
std::string ClassOf(const Error& error) {
  // The uncertain mark is looked at first and wins over a not-applied mark. An error with neither
  // mark counts as definite.
  if (operation::IsUncertain(error)) return "uncertain";
  if (FindNode<operation::NotAppliedError>(error) != nullptr) return "not applied";
  return "definite";
}

// Fixture with one fake host and one source for the whole test. The host is shared by the cases of
// a loop, so a call count of 0 after a case covers the cases before it too; the loops replace
// source_ for each case.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest() { host_.AddPool(kPool, "/var/lib/zarn/templates"); }

  // A valid request that the tests then change where they need to. The pool is left null here and
  // filled in by Download; token, digest and declared size are absent.
  DownloadRequest Request(std::string format = "qcow2") {
    DownloadRequest request;
    request.volume_name = kVolume;
    request.format = std::move(format);
    request.source_url = kURL;
    request.size_limit = kLimit;
    return request;
  }

  Result<DownloadedVolume> Download(const DownloadRequest& request, const Context& ctx = Background()) {
    StoragePool pool = OwnStoragePool(host_.Api(), host_.Api().virStoragePoolLookupByName(host_.Connection(), kPool));
    EXPECT_TRUE(pool);
    // The copy takes a pool pointer that is valid during this call only: the handle is released on
    // return, so it does not count in the LiveHandles checks that follow.
    DownloadRequest bound = request;
    bound.pool = pool.get();
    return DownloadVolume(ctx, host_.Api(), host_.Connection(), source_, bound);
  }

  FakeVolume* Volume() { return host_.FindVolume(kPool, kVolume); }

  FakeHost host_;
  FakeImageSource source_;
};

TEST_F(DownloadTest, StreamsAQCOW2ImageIntoANewVolume) {
  // Twelve chunks of 262144 bytes make 3 MiB and leave 12345 bytes over, so the size is no
  // multiple of the chunk size.
  const std::string image = QCOW2Image(3 * kMiB + 12345, 10ULL << 30);
  source_.Serve(image);
  source_.answer.read_size = 1000;  // the header comes in pieces
  DownloadRequest request = Request();
  // The scheme may be in capitals; the source gets it in lower case, with the query kept, as the
  // request checked below shows.
  request.source_url = "HTTPS://images.example.com/debian.qcow2?v=1";
  // 32 characters are the shortest token accepted; 31 are refused in the cases further down.
  request.source_token = std::string(32, 'T');
  request.expected_sha256 = Sha256Hex(image);
  {
    // The result owns the volume handle. This scope ends it before the count of live handles
    // below; the volume itself stays on the host.
    Result<DownloadedVolume> done = Download(request);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(done->volume);
    EXPECT_EQ(done->bytes_written, image.size());
    EXPECT_EQ(done->sha256, Sha256Hex(image));
  }
  ASSERT_NE(Volume(), nullptr);
  EXPECT_EQ(Volume()->format, "qcow2");
  EXPECT_EQ(Volume()->capacity, 10ULL << 30);  // the header's virtual size
  EXPECT_TRUE(Volume()->bytes == image);
  ASSERT_EQ(source_.requests.size(), 1u);
  EXPECT_EQ(source_.requests[0].url, "https://images.example.com/debian.qcow2?v=1");
  EXPECT_EQ(source_.requests[0].token, std::string(32, 'T'));
  EXPECT_EQ(source_.open_responses, 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
  // In libvirt, flag 1 makes the stream non-blocking. The one-element vectors also show that each
  // of these three functions was called exactly once.
  EXPECT_EQ(host_.FlagsOf("virStreamNew"), std::vector<unsigned int>{1});
  EXPECT_EQ(host_.FlagsOf("virStorageVolUpload"), std::vector<unsigned int>{0});
  EXPECT_EQ(host_.FlagsOf("virStorageVolCreateXML"), std::vector<unsigned int>{0});
}

TEST_F(DownloadTest, ARawImageWithoutExpectedDigestGetsTheComputedOne) {
  const std::string image = RawImage(kMiB);
  source_.Serve(image);
  Result<DownloadedVolume> done = Download(Request("raw"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->sha256, Sha256Hex(image));
  ASSERT_NE(Volume(), nullptr);
  EXPECT_EQ(Volume()->format, "raw");
  // A raw image has no header to give a virtual size, so the capacity is the number of bytes.
  EXPECT_EQ(Volume()->capacity, kMiB);
  EXPECT_TRUE(Volume()->bytes == image);
}

TEST_F(DownloadTest, AcceptedAnswerHeadsAndSizes) {
  struct Case {
    std::string name;
    // Runs after Serve, so it can change the answer that Serve has set up, for instance take the
    // Content-Length away.
    std::function<void(testing::FakeImageAnswer&, DownloadRequest&)> arrange;
    uint64_t size;  // the bytes written
  };
  // The edges that still pass: an encoding name in capitals with blanks around it, the smallest
  // size of 1 MiB, and a size equal to the limit (1 MiB + 7 for both).
  const std::vector<Case> cases = {
      {"identity in capitals and blanks",
       [](auto& answer, auto&) { answer.headers["content-encoding"] = " IDENTITY \t"; }, kMiB},
      {"Content-Length of exactly 1 MiB", [](auto&, auto&) {}, kMiB},
      {"Content-Length equal to the limit",
       [](auto&, auto& request) { request.size_limit = kMiB + 7; }, kMiB + 7},
      {"no Content-Length, the declared size used",
       [](auto& answer, auto& request) {
         answer.content_length = -1;
         request.declared_size = kMiB + 3;
       },
       kMiB + 3},
      {"declared size equal to the Content-Length",
       [](auto&, auto& request) { request.declared_size = kMiB + 9; }, kMiB + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = FakeImageSource();
    source_.Serve(RawImage(c.size));
    DownloadRequest request = Request("raw");
    c.arrange(source_.answer, request);
    Result<DownloadedVolume> done = Download(request);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->bytes_written, c.size);
    // The handle goes before the volume it refers to is removed from the host. Clearing the pool
    // then frees the name for the next case.
    done->volume.Reset();
    host_.pools[kPool].volumes.clear();
  }
}

TEST_F(DownloadTest, RefusalsBeforeTheVolumeExistsAreNotApplied) {
  struct Case {
    std::string name;
    std::function<void(FakeImageSource&, DownloadRequest&)> arrange;
    std::string code;
    std::string message;
  };
  const std::string kBadURL = "source_url must be an HTTPS URL without credentials or fragments";
  const std::string kSizeMismatch = "source image size is invalid or does not match the expected size";
  // Each case spoils a request for a 2 MiB QCOW2 image that would otherwise pass. 201 and 206 are
  // there because success statuses other than 200 are refused too. The limit of 2 MiB - 1 and the
  // declared 2 MiB + 1 are each one byte off the Content-Length.
  const std::vector<Case> cases = {
      {"http URL", [](auto&, auto& r) { r.source_url = "http://images.example.com/a"; }, "invalid_source_url", kBadURL},
      {"empty user information", [](auto&, auto& r) { r.source_url = "https://@images.example.com/a"; },
       "invalid_source_url", kBadURL},
      {"fragment", [](auto&, auto& r) { r.source_url = "https://images.example.com/a#b"; }, "invalid_source_url",
       kBadURL},
      {"port without host", [](auto&, auto& r) { r.source_url = "https://:443/a"; }, "invalid_source_url", kBadURL},
      {"31-character token", [](auto&, auto& r) { r.source_token = std::string(31, 'a'); }, "invalid_source_token",
       "source_token must contain 32-512 URL-safe characters"},
      {"request cannot be built", [](auto& s, auto&) { s.get_failure = Wrap("build", ImageRequestInvalid()); },
       "invalid_source_url", "source URL request is invalid"},
      {"no answer", [](auto& s, auto&) { s.get_failure = NewError("connection refused"); }, "source_download_failed",
       "source image could not be downloaded"},
      {"206", [](auto& s, auto&) { s.answer.status = 206; }, "source_download_failed",
       "source image server returned a non-200 status"},
      {"201", [](auto& s, auto&) { s.answer.status = 201; }, "source_download_failed",
       "source image server returned a non-200 status"},
      {"gzip", [](auto& s, auto&) { s.answer.headers["content-encoding"] = "gzip"; }, "invalid_source_encoding",
       "source image must use identity content encoding"},
      {"Content-Length 1 MiB - 1", [](auto& s, auto&) { s.Serve(QCOW2Image(kMiB - 1)); }, "invalid_source_size",
       kSizeMismatch},
      {"Content-Length over the limit", [](auto&, auto& r) { r.size_limit = 2 * kMiB - 1; }, "invalid_source_size",
       kSizeMismatch},
      {"declared size differs from the Content-Length", [](auto&, auto& r) { r.declared_size = 2 * kMiB + 1; },
       "invalid_source_size", kSizeMismatch},
      {"declared size over the limit", [](auto&, auto& r) { r.declared_size = kLimit + 1; }, "invalid_source_size",
       "source image size is invalid or exceeds its limit"},
      {"no size at all", [](auto& s, auto&) { s.answer.content_length = -1; }, "invalid_source_size",
       "source image size is missing or exceeds its limit"},
      {"QCOW2 header cut short",
       [](auto& s, auto&) {
         // The Content-Length stays at 2 MiB, so the size check passes. The header of 104 bytes is
         // then read in pieces of 20, 20 and 10 until the body ends at 50.
         s.answer.body.resize(50);
         s.answer.read_size = 20;
       },
       "invalid_qcow2", "QCOW2 header is incomplete"},
      {"QCOW2 version 4", [](auto& s, auto&) { PutBigEndian(s.answer.body, 4, 4, 4); }, "unsupported_qcow2",
       "QCOW2 version must be 2 or 3"},
      {"raw bytes as QCOW2", [](auto& s, auto&) { s.Serve(RawImage(2 * kMiB)); }, "invalid_qcow2",
       "image does not contain a QCOW2 header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = FakeImageSource();
    source_.Serve(QCOW2Image(2 * kMiB));
    DownloadRequest request = Request();
    c.arrange(source_, request);
    Result<DownloadedVolume> done = Download(request);
    ASSERT_FALSE(done);
    EXPECT_EQ(CodeOf(done.error()), c.code) << done.error().message();
    EXPECT_EQ(MessageOf(done.error()), c.message);
    EXPECT_EQ(ClassOf(done.error()), "not applied");
    EXPECT_EQ(host_.CallCount("virStorageVolCreateXML"), 0);
    EXPECT_EQ(source_.open_responses, 0);
    EXPECT_EQ(host_.LiveHandles(), 0);
  }
}

TEST_F(DownloadTest, AContextEndedBeforeTheDownloadIsUncertainAndCreatesNothing) {
  source_.Serve(QCOW2Image(2 * kMiB));
  auto [ctx, cancel] = WithCancel(Background());
  // Ended before the call, so nothing has been created; the end of the context is still reported
  // as uncertain rather than not applied.
  cancel();
  Result<DownloadedVolume> done = Download(Request(), ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(ClassOf(done.error()), "uncertain");
  EXPECT_EQ(host_.CallCount("virStorageVolCreateXML"), 0);
}

TEST_F(DownloadTest, TransferFailuresDeleteTheVolume) {
  struct Case {
    std::string name;
    std::function<void(FakeImageSource&, DownloadRequest&, FakeHost&)> arrange;
    std::string code;
    std::string cause;  // in the failure's text
  };
  // Changes to the body after Serve leave the announced 2 MiB in place, so the size check passes
  // and the failure comes during the copy. One byte too many is enough. When finishing the stream
  // fails, the bytes have all been sent, and the volume is deleted all the same.
  const std::vector<Case> cases = {
      {"body shorter than its size", [](auto& s, auto&, auto&) { s.answer.body.resize(kMiB + 100); },
       "image_import_failed", "source image ended before its declared size"},
      {"body longer than its size", [](auto& s, auto&, auto&) { s.answer.body += "x"; }, "image_import_failed",
       "source image exceeds declared size"},
      {"body read fails", [](auto& s, auto&, auto&) { s.answer.fail_after = kMiB; }, "image_import_failed",
       "fake source read failure"},
      {"wrong digest", [](auto&, auto& r, auto&) { r.expected_sha256 = std::string(64, 'a'); }, "sha256_mismatch",
       "source image SHA-256 mismatch"},
      {"stream send fails", [](auto&, auto&, auto& h) { h.FailCall("virStreamSend", FakeError(1), 3, 1); },
       "image_import_failed", "fake libvirt failure"},
      {"stream finish fails", [](auto&, auto&, auto& h) { h.FailCall("virStreamFinish", FakeError(1), 1, 1); },
       "image_import_failed", "fake libvirt failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_ = FakeImageSource();
    source_.Serve(QCOW2Image(2 * kMiB));
    FakeHost& host = host_;
    DownloadRequest request = Request();
    c.arrange(source_, request, host);
    Result<DownloadedVolume> done = Download(request);
    ASSERT_FALSE(done);
    EXPECT_EQ(CodeOf(done.error()), c.code) << done.error().message();
    EXPECT_NE(ChainText(done.error()).find(c.cause), std::string::npos) << ChainText(done.error());
    // Definite because the delete succeeded; in the next test the delete fails and an overrun like
    // the one above becomes uncertain.
    EXPECT_EQ(ClassOf(done.error()), "definite");
    EXPECT_EQ(Volume(), nullptr);
    EXPECT_TRUE(host_.Called(std::string("virStorageVolDelete ") + kPool + "/" + kVolume));
    EXPECT_EQ(host_.LastFlags("virStorageVolDelete"), 0u);
    EXPECT_EQ(source_.open_responses, 0);
    EXPECT_EQ(host_.LiveHandles(), 0);
  }
}

TEST_F(DownloadTest, AFailedDeleteLeavesTheVolumeAndReportsBothFailures) {
  source_.Serve(QCOW2Image(2 * kMiB));
  // Added after Serve, so these seven bytes come on top of the announced size.
  source_.answer.body += "overrun";
  host_.FailCall("virStorageVolDelete", FakeError(1, VIR_FROM_STORAGE, "disk on fire"));
  Result<DownloadedVolume> done = Download(Request());
  ASSERT_FALSE(done);
  EXPECT_EQ(ClassOf(done.error()), "uncertain");
  // The code stays that of the transfer failure; the failed delete adds its text and changes the
  // class.
  EXPECT_EQ(CodeOf(done.error()), "image_import_failed");
  const std::string text = ChainText(done.error());
  EXPECT_NE(text.find("source image exceeds declared size"), std::string::npos) << text;
  EXPECT_NE(text.find("roll back imported image failed"), std::string::npos) << text;
  EXPECT_NE(text.find("disk on fire"), std::string::npos) << text;
  EXPECT_NE(Volume(), nullptr);
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(DownloadTest, ACancelledTransferLeavesThePartialVolume) {
  source_.Serve(QCOW2Image(4 * kMiB));
  auto [ctx, cancel] = WithCancel(Background());
  // The body is read ahead on a thread of its own, so this may run off the test's thread. 1 of the
  // 4 MiB is well past the 104 header bytes that are checked before the volume is created.
  source_.on_read = [&cancel](size_t delivered) {
    if (delivered >= kMiB) cancel();
  };
  Result<DownloadedVolume> done = Download(Request(), ctx);
  ASSERT_FALSE(done);
  EXPECT_EQ(ClassOf(done.error()), "uncertain");
  EXPECT_EQ(CodeOf(done.error()), "image_import_failed");
  // The cancellation stays reachable as a cause under the public error, so callers can still tell
  // it from a bad image.
  EXPECT_TRUE(Is(done.error(), Canceled()));
  EXPECT_NE(Volume(), nullptr);
  EXPECT_EQ(host_.CallCount("virStorageVolDelete"), 0);
  EXPECT_EQ(host_.LiveHandles(), 0);
  EXPECT_EQ(source_.open_responses, 0);
}

TEST_F(DownloadTest, LibvirtFailuresAroundTheVolume) {
  struct Case {
    std::string name;
    std::string function;
    int libvirt_code;
    std::string step;       // in the failure's text
    std::string klass;
    // Whether the volume is still on the host after the failure; it goes with the class, since a
    // definite failure must leave none.
    bool volume_left;
  };
  // A failed creation is uncertain although the fake host holds no volume: the caller cannot know
  // that. For the upload opening the libvirt code decides: 1 leads to the delete and a definite
  // failure, while 39, the lost connection, leaves the volume and makes the failure uncertain.
  const std::vector<Case> cases = {
      {"creation", "virStorageVolCreateXML", 1, "create imported image volume failed", "uncertain", false},
      {"stream", "virStreamNew", 1, "create image upload stream failed", "definite", false},
      {"upload opening", "virStorageVolUpload", 1, "open imported image upload failed", "definite", false},
      {"upload opening on a lost connection", "virStorageVolUpload", 39, "open imported image upload failed",
       "uncertain", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an empty pool, so `volume_left` speaks of this case alone.
    host_.pools[kPool].volumes.clear();
    source_ = FakeImageSource();
    source_.Serve(QCOW2Image(2 * kMiB));
    host_.FailCall(c.function, FakeError(c.libvirt_code), 1, 1);
    Result<DownloadedVolume> done = Download(Request());
    ASSERT_FALSE(done);
    EXPECT_NE(ChainText(done.error()).find(c.step), std::string::npos) << ChainText(done.error());
    EXPECT_EQ(ClassOf(done.error()), c.klass);
    EXPECT_EQ(Volume() != nullptr, c.volume_left);
    EXPECT_EQ(host_.LiveHandles(), 0);
  }
}

// ---- rollback ----

TEST_F(DownloadTest, RollbackDeletesUnlessTheFailureIsUncertain) {
  host_.pools[kPool].volumes[kVolume] = FakeVolume{};
  StoragePool pool = OwnStoragePool(host_.Api(), host_.Api().virStoragePoolLookupByName(host_.Connection(), kPool));
  StorageVolume volume = OwnStorageVolume(host_.Api(), host_.Api().virStorageVolLookupByName(pool.get(), kVolume));
  ASSERT_TRUE(volume);
  // Carries no uncertain mark, so the rollback is free to delete.
  const Error failure = NewError(ErrInvalidRequest(), "iso_not_bootable", "no boot record");

  const Error uncertain = operation::MarkUncertain(failure);
  // The same error comes back, without a new wrap or mark.
  EXPECT_TRUE(RollbackImportedVolume(host_.Api(), volume.get(), uncertain, "user ISO").SameAs(uncertain));
  EXPECT_NE(Volume(), nullptr);
  EXPECT_EQ(host_.CallCount("virStorageVolDelete"), 0);

  // Fails the first delete and lets the second one through. The order of the three rollbacks
  // matters: the volume must outlast the first two, because the last one removes it.
  host_.FailCall("virStorageVolDelete", FakeError(1), 1, 1);
  const Error failed_delete = RollbackImportedVolume(host_.Api(), volume.get(), failure, "user ISO");
  EXPECT_EQ(ClassOf(failed_delete), "uncertain");
  EXPECT_TRUE(Is(failed_delete, failure));
  EXPECT_NE(ChainText(failed_delete).find("roll back user ISO volume failed"), std::string::npos)
      << ChainText(failed_delete);
  EXPECT_NE(Volume(), nullptr);

  const Error deleted = RollbackImportedVolume(host_.Api(), volume.get(), failure, "user ISO");
  EXPECT_TRUE(deleted.SameAs(failure));
  EXPECT_EQ(Volume(), nullptr);
  EXPECT_EQ(host_.LastFlags("virStorageVolDelete"), 0u);
}

// ---- the ISO check ----

TEST_F(DownloadTest, VerifyBootableISO) {
  struct Case {
    std::string name;
    std::string bytes;
    // The 1 MiB rule goes by this number, not by the volume's own length. One case holds a full 1
    // MiB but says one byte less; another says 1 MiB but holds 100000 bytes, so the read ends
    // within the descriptor region.
    uint64_t size;  // as written by the download
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bootable", ISOImage(kMiB, true), kMiB, "", ""},
      {"not bootable", ISOImage(kMiB, false), kMiB, "iso_not_bootable",
       "ISO image does not contain an El Torito boot record"},
      {"below 1 MiB", ISOImage(kMiB, true), kMiB - 1, "invalid_iso", "ISO image must be at least 1 MiB"},
      {"descriptor region cut short", ISOImage(kMiB, true).substr(0, 100000), kMiB, "invalid_iso",
       "ISO image descriptor region is incomplete"},
      {"no ISO 9660", RawImage(kMiB), kMiB, "invalid_iso", "image is not a valid ISO 9660 filesystem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the volume in the first case and reuses it in the later ones, which replace both its
    // capacity and its bytes.
    FakeVolume& image = host_.pools[kPool].volumes["image.iso"];
    image.capacity = c.bytes.size();
    image.bytes = c.bytes;
    StoragePool pool =
        OwnStoragePool(host_.Api(), host_.Api().virStoragePoolLookupByName(host_.Connection(), kPool));
    StorageVolume volume =
        OwnStorageVolume(host_.Api(), host_.Api().virStorageVolLookupByName(pool.get(), "image.iso"));
    Result<void> checked = VerifyBootableISO(Background(), host_.Api(), host_.Connection(), volume.get(), c.size);
    EXPECT_EQ(checked ? "" : CodeOf(checked.error()), c.code);
    EXPECT_EQ(checked ? "" : MessageOf(checked.error()), c.message);
  }
  EXPECT_NE(host_.FindVolume(kPool, "image.iso"), nullptr);  // the check changes nothing

  // image.iso still exists from the last case. Its content plays no part, since the download call
  // itself fails, and the size of kMiB passed below gets past the size rule.
  host_.FailCall("virStorageVolDownload", FakeError(1));
  StoragePool pool = OwnStoragePool(host_.Api(), host_.Api().virStoragePoolLookupByName(host_.Connection(), kPool));
  StorageVolume volume = OwnStorageVolume(host_.Api(), host_.Api().virStorageVolLookupByName(pool.get(), "image.iso"));
  Result<void> failed = VerifyBootableISO(Background(), host_.Api(), host_.Connection(), volume.get(), kMiB);
  ASSERT_FALSE(failed);
  // A read that libvirt refuses says nothing about the image, so the code is not invalid_iso.
  EXPECT_EQ(CodeOf(failed.error()), "libvirt_error");
  EXPECT_EQ(MessageOf(failed.error()), "read ISO verification stream failed");
}

}  // namespace
}  // namespace zarn::hypervisor
