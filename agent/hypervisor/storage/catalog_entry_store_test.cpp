/*
 * Runs CatalogEntryStore against a fake libvirt host whose pools are plain maps the tests can
 * edit. The fixture gives a test a host with the three catalog pools and a store built on it; a
 * test then plants volumes directly, makes chosen libvirt functions fail, calls the store, and
 * checks the error code, the uncertain mark and the volumes left behind. Recorded calls, handle
 * counts and injected failures live in the host, so tables that inject faults start a new host for
 * each case and check the old one first. TearDown makes the same check on the last host.
 */
#include "agent/hypervisor/storage/catalog_entry_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/domain/test_errors.h"
#include "agent/operation/failure.h"
#include "base/json/binding.h"
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using testing::CodeOf;
using testing::MessageOf;

using testing::FakeError;
using testing::FakeHost;
using testing::FakeVolume;

// ---- fixtures ----

const std::string kTemplateId = "debian-12.x86_64";
// Sixty-four lower-case hex digits, the form the loaders accept; the refusal tables below show
// that upper case and 63 digits are turned down.
const std::string kSha = std::string(64, 'a');
// Both catalog ids have 32 lower-case hex digits, the form that NewRandomID produces.
const std::string kRescueId = "0123456789abcdef0123456789abcdef";
const std::string kIsoId = "fedcba9876543210fedcba9876543210";
constexpr int64_t kOwner = 42;
constexpr uint64_t kVirtualSize = 10737418240;  // 10 GiB

// The baseline that LoadImageTemplate accepts. Refusal tests change one field of it, so a refusal
// can be traced to that field. The size of 1048576 sits right at the accepted minimum, as 1048575
// is refused, and the token shows that an underscore and a hyphen are allowed.
ImageTemplate ValidTemplate() {
  return ImageTemplate{.id = kTemplateId,
                       .name = "Debian 12",
                       .os_family = "linux",
                       .version = "12",
                       .architecture = "x86_64",
                       .size_bytes = 1048576,
                       .virtual_size_bytes = kVirtualSize,
                       .sha256 = kSha,
                       .revision = 3,
                       .generation_token = "gen_token-0123456789",
                       .created_at = "2026-12-01T10:00:00.5Z"};
}

RescueTemplate ValidRescue() {
  return RescueTemplate{.id = kRescueId,
                        .name = "SystemRescue <11>",
                        .size_bytes = 7,
                        .sha256 = kSha,
                        .created_at = "2026-12-01T10:00:00Z"};
}

// The id and owner have to agree with the volume name the entry is filed under, which is why tests
// build that name from kOwner and kIsoId.
UserISO ValidUserISO() {
  return UserISO{.id = kIsoId,
                 .owner_id = kOwner,
                 .name = "my.iso",
                 .size_bytes = 4096,
                 .sha256 = kSha,
                 .created_at = "2026-12-01T10:00:00Z"};
}

// Encodes with the same json::Encode as the records' expected form, so tests can compare whole
// records as text. A failed encoding marks the test as failed and yields an empty string, which
// lets the caller carry on without reading a missing value.
template <class Record>
std::string Json(const Record& record) {
  Result<std::string> text = json::Encode(record);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : "";
}

class CatalogEntryStoreTest : public ::testing::Test {
 protected:
  // Tests may call NewHost again themselves; TearDown then covers just the last host, so they have
  // to call CheckCalls before each replacement.
  void SetUp() override { NewHost(); }
  void TearDown() override { CheckCalls(); }

  // A new host with the three catalog pools, and a store on it.
  void NewHost() {
    // The store was built from the old host's Api and Connection, so it is destroyed before that
    // host is replaced.
    store_.reset();
    host_.emplace();
    for (std::string_view pool : {kTemplatePool, kRescuePool, kUserISOPool}) {
      host_->AddPool(std::string(pool), "/var/lib/zarn/" + std::string(pool));
    }
    store_.emplace(host_->Api(), host_->Connection());
  }

  // Every handle was released, and the calls carried the flags libvirt
  // expects of them.
  void CheckCalls() {
    // The store still exists at this point, so it may not keep a counted handle between calls; one
    // held as a member would fail here.
    EXPECT_EQ(host_->LiveHandles(), 0) << "a libvirt handle was not released";
    // The loop looks at recorded calls only, so a test that never deletes, creates or uploads
    // passes it without having proved anything about flags.
    for (const char* function : {"virStorageVolDelete", "virStorageVolCreateXML", "virStorageVolUpload"}) {
      for (unsigned int flags : host_->FlagsOf(function)) EXPECT_EQ(flags, 0u) << function;
    }
    for (unsigned int flags : host_->FlagsOf("virStreamNew")) {
      EXPECT_EQ(flags, static_cast<unsigned int>(VIR_STREAM_NONBLOCK));
    }
  }

  // Writes straight into the host's map, so the call list stays untouched and no injected failure
  // is used up. An existing volume of that name is replaced, and a pool that doesn't exist makes
  // at() throw.
  void PutVolume(std::string_view pool, const std::string& name, std::string bytes) {
    FakeVolume volume;
    // The sizes are taken before the bytes are moved out of the parameter. The capacity equals the
    // content length because ReadEntry judges an entry by its volume size before it downloads it.
    volume.capacity = bytes.size();
    volume.allocation = bytes.size();
    volume.bytes = std::move(bytes);
    host_->pools.at(std::string(pool)).volumes[name] = volume;
  }
  // Sets a capacity without any bytes, so a 10 GiB image costs no memory. This suits images, whose
  // size is all the loaders look at, and the oversized entry that must be refused before download.
  void PutImage(std::string_view pool, const std::string& name, uint64_t capacity) {
    FakeVolume image;
    image.capacity = capacity;
    host_->pools.at(std::string(pool)).volumes[name] = image;
  }
  // Null when the volume doesn't exist, which is how the tests tell a rolled back volume from an
  // empty one.
  const FakeVolume* Volume(std::string_view pool, const std::string& name) {
    return host_->FindVolume(std::string(pool), name);
  }

  // A usable template: its entry and its image.
  void PutTemplate(const ImageTemplate& entry, uint64_t image_capacity = kVirtualSize) {
    // The entry is filed under kTemplateId whatever its own id says. The "other id" cases depend
    // on this to get an entry that disagrees with its volume name.
    PutVolume(kTemplatePool, TemplateMetadataVolumeName(kTemplateId), Json(entry));
    PutImage(kTemplatePool, TemplateVolumeName(kTemplateId), image_capacity);
  }

  // Makes calls of `function` fail with storage error `code` after
  // `successes` that succeed.
  void Fail(const std::string& function, int code, int successes = 0) {
    // FailCall takes the number of the first failing call, counted from one: 0 successes gives 1,
    // so the very next call fails, and 1 success gives 2, so one call passes first.
    host_->FailCall(function, FakeError(code, VIR_FROM_STORAGE), successes + 1);
  }

  // The calls in the order they were made, each as the function name followed by its target, such
  // as "virStorageVolCreateXML " and the pool.
  const std::vector<std::string>& Calls() const { return host_->Calls(); }

  // Declared before store_, so that it is destroyed after it. Both are optional so that NewHost
  // can rebuild them in the middle of a test.
  std::optional<FakeHost> host_;
  std::optional<CatalogEntryStore> store_;
};

// ---- writing and reading ----

TEST_F(CatalogEntryStoreTest, WrittenEntriesReadBackAsRawVolumesOfExactlyTheirDocument) {
  const std::string pool(kUserISOPool);
  const std::string name = UserISOMetadataVolumeName(kOwner, kIsoId);
  ASSERT_TRUE(store_->WriteEntry(Background(), pool, name, ValidUserISO(), false));

  // Looks at the volume in the host rather than through the store, so a mistake shared by writing
  // and reading can't hide itself.
  const FakeVolume* volume = Volume(pool, name);
  ASSERT_NE(volume, nullptr);
  const std::string document = Json(ValidUserISO());
  EXPECT_EQ(volume->bytes, document);
  // The capacity has to match the document exactly: a larger volume would hand the reader bytes
  // after the JSON, and trailing content is refused.
  EXPECT_EQ(volume->capacity, document.size());
  EXPECT_EQ(host_->CallCount("virStorageVolCreateXML"), 1);
  EXPECT_EQ(volume->format, "raw");
  EXPECT_NE(volume->definition.find("<name>" + name + "</name>"), std::string::npos) << volume->definition;
  EXPECT_NE(volume->definition.find("type=\"raw\""), std::string::npos) << volume->definition;

  UserISO read;
  ASSERT_TRUE(store_->ReadEntry(Background(), pool, name, read));
  // Encoding the record again compares all its encoded fields at once.
  EXPECT_EQ(Json(read), document);
}

// The expected text is spelled out rather than taken from Json(), since comparing the encoder with
// itself would not notice a changed key order or a lost escape.
TEST_F(CatalogEntryStoreTest, DocumentsEscapeMarkupAndKeepTheRecordsKeyOrder) {
  const std::string pool(kRescuePool);
  ASSERT_TRUE(store_->WriteEntry(Background(), pool, "r.json", ValidRescue(), false));
  EXPECT_EQ(Volume(pool, "r.json")->bytes,
            "{\"id\":\"" + kRescueId + "\",\"name\":\"SystemRescue \\u003c11\\u003e\",\"size_bytes\":7,\"sha256\":\"" +
                kSha + "\",\"created_at\":\"2026-12-01T10:00:00Z\"}");
}

TEST_F(CatalogEntryStoreTest, ExistingEntryIsRefusedWithoutReplaceAndSwappedWithIt) {
  const std::string pool(kTemplatePool);
  const std::string name = TemplateMetadataVolumeName(kTemplateId);
  const std::string old_document = "{\"id\":\"old\",\"padding\":\"" + std::string(300, 'x') + "\"}";
  PutVolume(pool, name, old_document);

  // Without replace, an existing entry is a conflict. The checks that follow show that it is found
  // before a volume is created and that the old bytes are untouched.
  Result<void> refused = store_->WriteEntry(Background(), pool, name, ValidTemplate(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "catalog_entry_exists");
  EXPECT_EQ(MessageOf(refused.error()), "catalog entry already exists");
  EXPECT_TRUE(Is(refused.error(), ErrConflict()));
  EXPECT_EQ(Volume(pool, name)->bytes, old_document);
  EXPECT_EQ(host_->CallCount("virStorageVolCreateXML"), 0);

  ASSERT_TRUE(store_->WriteEntry(Background(), pool, name, ValidTemplate(), true));
  const std::string document = Json(ValidTemplate());
  EXPECT_EQ(Volume(pool, name)->bytes, document);  // the shorter document, nothing of the old one
  EXPECT_EQ(Volume(pool, name)->capacity, document.size());
  // Gives the index of the first matching call, or the length of the list if there is none. A
  // missing delete would therefore rank after the create and fail the comparison below, just as a
  // wrong order would.
  auto position = [&](const std::string& call) {
    return std::find(Calls().begin(), Calls().end(), call) - Calls().begin();
  };
  // The old volume has the same name as the new one, so it must be gone before the new one is
  // created.
  EXPECT_LT(position("virStorageVolDelete " + pool + "/" + name), position("virStorageVolCreateXML " + pool));
}

TEST_F(CatalogEntryStoreTest, DocumentSizeLimitIsCheckedBeforeLibvirt) {
  const std::string pool(kTemplatePool);
  // An empty document and one that is a byte too long get the same code. The content is just
  // spaces, so the refusal rests on size alone and not on parsing.
  for (size_t size : {size_t{0}, kCatalogEntryLimit + 1}) {
    Result<void> refused = store_->WriteEntryDocument(Background(), pool, "e.json", std::string(size, ' '), false);
    ASSERT_FALSE(refused) << size;
    EXPECT_EQ(CodeOf(refused.error()), "catalog_entry_too_large") << size;
    EXPECT_EQ(MessageOf(refused.error()), "catalog entry exceeds its size limit");
    EXPECT_TRUE(Is(refused.error(), ErrInvalidRequest()));
  }

  // A record whose JSON is one byte over the limit.
  ImageTemplate big = ValidTemplate();
  big.name = "";
  // The right side is evaluated while the name is still empty. If the document then has B bytes,
  // the name gets limit + 1 - B letters of one byte each, which brings the total to limit + 1.
  big.name = std::string(kCatalogEntryLimit + 1 - Json(big).size(), 'n');
  ASSERT_EQ(Json(big).size(), kCatalogEntryLimit + 1);
  Result<void> refused = store_->WriteEntry(Background(), pool, "e.json", big, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "catalog_entry_too_large");
  // The streamed message is evaluated only when the expectation fails, and then the list has a
  // first element to show.
  EXPECT_TRUE(Calls().empty()) << Calls()[0];

  // Exactly at the limit is stored and read back whole.
  big.name.pop_back();
  ASSERT_TRUE(store_->WriteEntry(Background(), pool, "e.json", big, false));
  ImageTemplate read;
  ASSERT_TRUE(store_->ReadEntry(Background(), pool, "e.json", read));
  EXPECT_EQ(read.name, big.name);
}

TEST_F(CatalogEntryStoreTest, NameTheVolumeDefinitionCannotCarryChangesNothing) {
  const std::string pool(kTemplatePool);
  // XML 1.0 has no way to carry the character U+0001, so no definition can be built for this name.
  // Replace is on here: if the name were checked after the old entry was deleted, the entry would
  // be lost for nothing.
  Result<void> refused = store_->WriteEntryDocument(Background(), pool, std::string("e\x01.json"), "{}", true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Calls().empty()) << Calls()[0];
}

TEST_F(CatalogEntryStoreTest, ReadingRefusesMissingEmptyAndInvalidEntries) {
  const std::string pool(kRescuePool);
  // The first two contents differ in kind: no bytes at all is a size error, while a cut-off object
  // is a parse error. The next three are complete JSON that still can't be one record: a string
  // where a number belongs, a second value after the first, and an array at the top.
  PutVolume(pool, "empty.json", "");
  PutVolume(pool, "garbage.json", "{\"id\":");
  PutVolume(pool, "wrong-type.json", "{\"size_bytes\":\"7\"}");
  PutVolume(pool, "trailer.json", "{} {}");
  PutVolume(pool, "array.json", "[]");
  PutImage(pool, "huge.json", kCatalogEntryLimit + 1);

  struct Case {
    std::string volume;
    std::string code;
    // A pointer to the general error kind, checked besides the specific code, so that callers can
    // rely on either.
    const Error* kind;
  };
  std::vector<Case> cases = {
      {"missing.json", "catalog_entry_not_found", &ErrNotFound()},
      {"empty.json", "invalid_volume_size", &ErrConflict()},
      {"huge.json", "invalid_volume_size", &ErrConflict()},
      {"garbage.json", "catalog_entry_invalid", &ErrConflict()},
      {"wrong-type.json", "catalog_entry_invalid", &ErrConflict()},
      {"trailer.json", "catalog_entry_invalid", &ErrConflict()},
      {"array.json", "catalog_entry_invalid", &ErrConflict()},
  };
  for (const Case& c : cases) {
    RescueTemplate read;
    Result<void> result = store_->ReadEntry(Background(), pool, c.volume, read);
    ASSERT_FALSE(result) << c.volume;
    EXPECT_EQ(CodeOf(result.error()), c.code) << c.volume << ": " << result.error().message();
    EXPECT_TRUE(Is(result.error(), *c.kind)) << c.volume;
  }
  // Of the seven cases only garbage, wrong-type, trailer and array reach the download. The missing
  // volume has nothing to fetch, and the empty and huge ones stop at their size.
  EXPECT_EQ(std::count_if(Calls().begin(), Calls().end(),
                          [](const std::string& call) { return call.starts_with("virStorageVolDownload"); }),
            4)
      << "sizes are checked before downloading";
}

TEST_F(CatalogEntryStoreTest, ReadingIgnoresUndeclaredKeysAndKeyCase) {
  const std::string pool(kRescuePool);
  // The keys differ in case from the written form, "future" holds a nested value that has to be
  // skipped as a whole, and size_bytes and created_at are absent, which is no error at this level.
  PutVolume(pool, "r.json",
            "{\"ID\":\"" + kRescueId + "\",\"Name\":\"x\",\"future\":{\"a\":[1]},\"SHA256\":\"" + kSha + "\"}");
  RescueTemplate read;
  ASSERT_TRUE(store_->ReadEntry(Background(), pool, "r.json", read));
  EXPECT_EQ(read.id, kRescueId);
  EXPECT_EQ(read.name, "x");
  EXPECT_EQ(read.sha256, kSha);
}

// ---- failures of a write ----

TEST_F(CatalogEntryStoreTest, WriteFailuresAreTranslated) {
  // An empty function name stands for a host without pools. With existing set, an old entry is
  // planted, so that the delete step of a replacement is reached.
  struct Case {
    const char* name;
    std::string function;
    int code;
    bool existing;
    std::string public_code;
    bool uncertain;
  };
  // The two delete cases differ only in the libvirt code: an internal error is a definite failure,
  // while a system error leaves open whether the deletion took place. A failed create counts as
  // uncertain even with an internal error and no old entry.
  std::vector<Case> cases = {
      {"pool missing", "", 0, false, "storage_pool_unavailable", false},
      {"entry lookup", "virStorageVolLookupByName", VIR_ERR_INTERNAL_ERROR, false, "libvirt_error", false},
      {"old entry delete", "virStorageVolDelete", VIR_ERR_INTERNAL_ERROR, true, "libvirt_error", false},
      {"old entry delete, connection lost", "virStorageVolDelete", VIR_ERR_SYSTEM_ERROR, true, "libvirt_error", true},
      {"create", "virStorageVolCreateXML", VIR_ERR_INTERNAL_ERROR, false, "libvirt_error", true},
      {"stream", "virStreamNew", VIR_ERR_INTERNAL_ERROR, false, "libvirt_error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old host takes its recorded calls and handle counts with it, so they are checked before
    // it is replaced.
    CheckCalls();
    NewHost();
    if (c.function.empty()) {
      host_->pools.clear();
    } else {
      Fail(c.function, c.code);
    }
    // Planting after Fail is fine because it makes no libvirt call. The case without pools must
    // keep existing false, since there would be no pool to plant into.
    if (c.existing) PutVolume(kTemplatePool, "e.json", "{}");
    Result<void> written =
        store_->WriteEntry(Background(), std::string(kTemplatePool), "e.json", ValidTemplate(), true);
    ASSERT_FALSE(written);
    EXPECT_EQ(CodeOf(written.error()), c.public_code) << written.error().message();
    EXPECT_EQ(operation::IsUncertain(written.error()), c.uncertain) << written.error().message();
    // The libvirt code has to survive the translation. The case without pools injects nothing, so
    // there the host's own missing-pool code is expected instead of the table's 0.
    EXPECT_EQ(LibvirtErrorCode(written.error()), c.function.empty() ? VIR_ERR_NO_STORAGE_POOL : c.code);
    EXPECT_EQ(host_->LiveHandles(), 0);
  }
}

TEST_F(CatalogEntryStoreTest, FailedUploadRemovesTheNewVolume) {
  const std::string pool(kTemplatePool);
  // Sending comes after the volume was created, so the store has something to undo. No old entry
  // existed, and removing the new volume restores the starting state, which makes this a definite
  // failure.
  Fail("virStreamSend", VIR_ERR_INTERNAL_ERROR);
  Result<void> written = store_->WriteEntry(Background(), pool, "e.json", ValidTemplate(), false);
  ASSERT_FALSE(written);
  EXPECT_FALSE(operation::IsUncertain(written.error())) << written.error().message();
  EXPECT_EQ(CodeOf(written.error()), "libvirt_error");
  EXPECT_NE(written.error().message().find("upload storage volume"), std::string::npos) << written.error().message();
  EXPECT_EQ(Volume(pool, "e.json"), nullptr);
  // A stream that broke has to be aborted, not finished.
  EXPECT_TRUE(host_->Called("virStreamAbort"));
}

TEST_F(CatalogEntryStoreTest, FailedUploadOfAReplacementIsUncertain) {
  const std::string pool(kTemplatePool);
  PutVolume(pool, "e.json", "{}");
  Fail("virStreamSend", VIR_ERR_INTERNAL_ERROR);
  Result<void> written = store_->WriteEntry(Background(), pool, "e.json", ValidTemplate(), true);
  ASSERT_FALSE(written);
  // The old entry is gone and the new one was rolled back: no entry is left,
  // which a definite failure would hide.
  EXPECT_TRUE(operation::IsUncertain(written.error())) << written.error().message();
  EXPECT_EQ(CodeOf(written.error()), "libvirt_error");
  EXPECT_EQ(Volume(pool, "e.json"), nullptr);
}

TEST_F(CatalogEntryStoreTest, FailedRollbackIsUncertainAndCarriesBothFailures) {
  const std::string pool(kTemplatePool);
  // Finishing fails after the data was sent, and then the rollback's delete fails as well. With no
  // old entry, that delete is the first one made, so the injected failure hits the rollback
  // itself.
  Fail("virStreamFinish", VIR_ERR_INTERNAL_ERROR);
  Fail("virStorageVolDelete", VIR_ERR_OPERATION_INVALID);
  Result<void> written = store_->WriteEntry(Background(), pool, "e.json", ValidTemplate(), false);
  ASSERT_FALSE(written);
  const Error& error = written.error();
  EXPECT_TRUE(operation::IsUncertain(error)) << error.message();
  // Both steps have to appear in the message: the first tells why the write failed, the second why
  // a volume was left behind.
  EXPECT_NE(error.message().find("finish storage upload"), std::string::npos) << error.message();
  EXPECT_NE(error.message().find("roll back catalog entry"), std::string::npos) << error.message();
  EXPECT_NE(Volume(pool, "e.json"), nullptr);
}

TEST_F(CatalogEntryStoreTest, UncertainUploadLeavesTheVolumeAlone) {
  const std::string pool(kTemplatePool);
  Fail("virStreamSend", VIR_ERR_RPC);  // the connection failed mid-upload
  Result<void> written = store_->WriteEntry(Background(), pool, "e.json", ValidTemplate(), false);
  ASSERT_FALSE(written);
  EXPECT_TRUE(operation::IsUncertain(written.error())) << written.error().message();
  // With the connection lost, the state of the volume is unknown, so the store makes no attempt to
  // delete it.
  EXPECT_NE(Volume(pool, "e.json"), nullptr);
  EXPECT_EQ(host_->CallCount("virStorageVolDelete"), 0);

  // The context is already cancelled when the write begins. The error still has to match
  // Canceled() and also be marked uncertain.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  Result<void> cancelled = store_->WriteEntry(ended, pool, "f.json", ValidTemplate(), false);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), Canceled()));
  EXPECT_TRUE(operation::IsUncertain(cancelled.error()));
}

// A replacement that fails once the old entry is gone writes the old
// document back when no entry volume is left, and fails uncertain either way.
TEST_F(CatalogEntryStoreTest, ReplaceEntryRestoresTheOldDocumentWhenNoEntryIsLeft) {
  struct Case {
    std::string name;
    std::string function;  // empty: no fault
    int code;
    // How many calls in a row fail, starting with the first. For virStorageVolCreateXML, 1 fails
    // the new entry but lets the restore through, so the old document returns; 2 fails the restore
    // too, so no volume is left.
    int times;
    bool existing;
    std::string left;  // the entry's content afterwards; "-" for none
  };
  const std::string old_document = "{\"id\":\"old\"}";
  const std::string new_document = Json(ValidTemplate());
  // The last case expects an empty string and not "-": the volume was created and stays, but no
  // bytes arrived before the send failed.
  const std::vector<Case> cases = {
      {"no old entry: written", "", 0, 0, false, new_document},
      {"replaced", "", 0, 0, true, new_document},
      {"new volume not created: restored", "virStorageVolCreateXML", VIR_ERR_INTERNAL_ERROR, 1, true, old_document},
      {"upload failed, new volume rolled back: restored", "virStreamSend", VIR_ERR_INTERNAL_ERROR, 1, true,
       old_document},
      {"restore not created either", "virStorageVolCreateXML", VIR_ERR_INTERNAL_ERROR, 2, true, "-"},
      // The connection failed mid-upload: the new volume stays, of unknown
      // content, and is not overwritten.
      {"uncertain upload: nothing restored", "virStreamSend", VIR_ERR_RPC, 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CheckCalls();
    NewHost();
    const std::string pool(kTemplatePool);
    if (c.existing) PutVolume(pool, "e.json", old_document);
    // Calls FailCall directly because Fail has no parameter for the number of failing calls.
    if (!c.function.empty()) host_->FailCall(c.function, FakeError(c.code, VIR_FROM_STORAGE), 1, c.times);
    Result<void> replaced = store_->ReplaceEntry(Background(), pool, "e.json", ValidTemplate());
    EXPECT_EQ(replaced.has_value(), c.function.empty());
    if (!replaced) {
      EXPECT_TRUE(operation::IsUncertain(replaced.error())) << replaced.error().message();
    }
    const FakeVolume* left = Volume(pool, "e.json");
    EXPECT_EQ(left == nullptr ? "-" : left->bytes, c.left);
    EXPECT_EQ(host_->LiveHandles(), 0);
  }
}

// ---- deleting ----

TEST_F(CatalogEntryStoreTest, DeleteEntry) {
  const std::string pool(kUserISOPool);
  PutVolume(pool, "e.json", "{}");
  ASSERT_TRUE(store_->DeleteEntry(pool, "e.json"));
  EXPECT_EQ(Volume(pool, "e.json"), nullptr);

  // Deleting an absent entry is an error with its own code, not a silent success.
  Result<void> missing = store_->DeleteEntry(pool, "e.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "catalog_entry_not_found");
  EXPECT_EQ(MessageOf(missing.error()), "catalog entry was not found");

  PutVolume(pool, "e.json", "{}");
  // After a timeout the volume may or may not be gone, so the result is uncertain.
  Fail("virStorageVolDelete", VIR_ERR_OPERATION_TIMEOUT);
  Result<void> failed = store_->DeleteEntry(pool, "e.json");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(operation::IsUncertain(failed.error()));
  EXPECT_NE(failed.error().message().find("delete catalog entry"), std::string::npos) << failed.error().message();
}

// ---- loading ----

TEST_F(CatalogEntryStoreTest, LoadImageTemplateReturnsTheEntryAsStored) {
  // Both the entry and its image are needed, because the loader also compares the image's capacity
  // with the metadata.
  PutTemplate(ValidTemplate());
  Result<ImageTemplate> loaded = store_->LoadImageTemplate(Background(), kTemplateId);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(Json(*loaded), Json(ValidTemplate()));
}

TEST_F(CatalogEntryStoreTest, LoadImageTemplateRefusesUnusableEntries) {
  struct Case {
    const char* name;
    void (*change)(ImageTemplate&);
  };
  // The second case shows that ids are compared with case. In the last one the image still has its
  // full capacity, yet the code is the metadata one and not the capacity one, so the entry is
  // validated before it is compared with the image.
  std::vector<Case> cases = {
      {"other id", [](ImageTemplate& t) { t.id = "debian-11"; }},
      {"id in other case", [](ImageTemplate& t) { t.id = "Debian-12.x86_64"; }},
      {"revision 0", [](ImageTemplate& t) { t.revision = 0; }},
      {"short token", [](ImageTemplate& t) { t.generation_token = "0123456789abcde"; }},
      {"token with a dot", [](ImageTemplate& t) { t.generation_token = "0123456789abcdef."; }},
      {"upper-case sha", [](ImageTemplate& t) { t.sha256 = std::string(64, 'A'); }},
      {"short sha", [](ImageTemplate& t) { t.sha256 = std::string(63, 'a'); }},
      {"image one byte too small", [](ImageTemplate& t) { t.size_bytes = 1048575; }},
      {"no virtual size", [](ImageTemplate& t) { t.virtual_size_bytes = 0; }},
  };
  for (const Case& c : cases) {
    ImageTemplate entry = ValidTemplate();
    c.change(entry);
    // Replaces the volumes of the case before, so one host serves the whole table.
    PutTemplate(entry);
    Result<ImageTemplate> loaded = store_->LoadImageTemplate(Background(), kTemplateId);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(CodeOf(loaded.error()), "template_catalog_invalid") << c.name;
    EXPECT_EQ(MessageOf(loaded.error()), "template catalog metadata is invalid");
    EXPECT_TRUE(Is(loaded.error(), ErrConflict()));
  }
}

TEST_F(CatalogEntryStoreTest, LoadImageTemplateChecksItsIdAndImage) {
  // Empty, a slash, a space, and 129 characters. No libvirt call is made for them, so a malformed
  // id is never turned into a volume lookup.
  for (const std::string& id : std::vector<std::string>{"", "a/b", "a b", std::string(129, 'a')}) {
    Result<ImageTemplate> loaded = store_->LoadImageTemplate(Background(), id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(CodeOf(loaded.error()), "invalid_template_id");
    EXPECT_EQ(MessageOf(loaded.error()), "template id is invalid");
    EXPECT_TRUE(Is(loaded.error(), ErrInvalidRequest()));
  }
  EXPECT_TRUE(Calls().empty());

  Result<ImageTemplate> absent = store_->LoadImageTemplate(Background(), kTemplateId);
  ASSERT_FALSE(absent);
  EXPECT_EQ(CodeOf(absent.error()), "catalog_entry_not_found");

  PutTemplate(ValidTemplate());
  // Leaves the entry in place without its image. This has a different code from a missing entry,
  // because here the catalog contradicts the pool.
  host_->pools.at(std::string(kTemplatePool)).volumes.erase(TemplateVolumeName(kTemplateId));
  Result<ImageTemplate> missing = store_->LoadImageTemplate(Background(), kTemplateId);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "template_volume_missing");
  EXPECT_EQ(MessageOf(missing.error()), "template catalog references a missing image volume");

  // Puts the image back, 512 bytes larger. The capacity has to match exactly, so growth is refused
  // as well.
  PutTemplate(ValidTemplate(), kVirtualSize + 512);  // the image grew
  Result<ImageTemplate> grown = store_->LoadImageTemplate(Background(), kTemplateId);
  ASSERT_FALSE(grown);
  EXPECT_EQ(CodeOf(grown.error()), "template_capacity_changed");
  EXPECT_EQ(MessageOf(grown.error()), "template volume capacity does not match catalog metadata");

  PutTemplate(ValidTemplate());
  // The count starts when the failure is set, as the load just above has already read volume
  // sizes. The next load reads the entry's size first and the image's second, and the second
  // fails.
  Fail("virStorageVolGetInfo", VIR_ERR_INTERNAL_ERROR, 1);  // the entry's own size read succeeds
  Result<ImageTemplate> unreadable = store_->LoadImageTemplate(Background(), kTemplateId);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(MessageOf(unreadable.error()), "read template volume info failed");
}

TEST_F(CatalogEntryStoreTest, LoadRescueTemplateTakesTheSizeFromTheImage) {
  RescueTemplate entry = ValidRescue();
  // The entry claims 1 byte and the image has 734003200. Unlike for image templates, the
  // difference is no error: the image's capacity replaces the stored size.
  entry.size_bytes = 1;
  PutVolume(kRescuePool, RescueMetadataVolumeName(kRescueId), Json(entry));
  PutImage(kRescuePool, RescueImageVolumeName(kRescueId), 734003200);
  Result<RescueTemplate> loaded = store_->LoadRescueTemplate(Background(), kRescueId);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->size_bytes, 734003200u);
  EXPECT_EQ(loaded->name, entry.name);
}

TEST_F(CatalogEntryStoreTest, LoadRescueTemplateRefusals) {
  // Upper-case digits, 4 digits and 33 digits: the id has to be exactly 32 lower-case hex digits.
  for (const std::string& id : std::vector<std::string>{"0123456789ABCDEF0123456789ABCDEF", "0123", kRescueId + "0"}) {
    Result<RescueTemplate> loaded = store_->LoadRescueTemplate(Background(), id);
    ASSERT_FALSE(loaded) << id;
    EXPECT_EQ(CodeOf(loaded.error()), "invalid_rescue_template_id");
    EXPECT_EQ(MessageOf(loaded.error()), "rescue template id is invalid");
  }
  struct Case {
    const char* name;
    void (*change)(RescueTemplate&);
  };
  std::vector<Case> cases = {
      {"other id", [](RescueTemplate& r) { r.id = std::string(32, '0'); }},
      {"empty name", [](RescueTemplate& r) { r.name = ""; }},
      {"control character", [](RescueTemplate& r) { r.name = "a\tb"; }},
      {"delete character", [](RescueTemplate& r) { r.name = "a\x7f"; }},
      {"name over 160 characters", [](RescueTemplate& r) { r.name = std::string(161, 'n'); }},
      {"bad sha", [](RescueTemplate& r) { r.sha256 = "abc"; }},
  };
  // The image is present for the whole table, so the refusals come from the metadata and not from
  // a missing volume.
  PutImage(kRescuePool, RescueImageVolumeName(kRescueId), 100);
  for (const Case& c : cases) {
    RescueTemplate entry = ValidRescue();
    c.change(entry);
    PutVolume(kRescuePool, RescueMetadataVolumeName(kRescueId), Json(entry));
    Result<RescueTemplate> loaded = store_->LoadRescueTemplate(Background(), kRescueId);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(CodeOf(loaded.error()), "rescue_catalog_invalid") << c.name;
    EXPECT_EQ(MessageOf(loaded.error()), "rescue template catalog metadata is invalid");
  }

  RescueTemplate wide = ValidRescue();
  wide.name.clear();
  for (int i = 0; i < 160; ++i) wide.name += "\xc3\xa9";  // 160 characters, 320 bytes
  PutVolume(kRescuePool, RescueMetadataVolumeName(kRescueId), Json(wide));
  EXPECT_TRUE(store_->LoadRescueTemplate(Background(), kRescueId)) << "the name limit counts characters";

  // The wide entry planted above was just accepted, so the absent image is the only thing wrong
  // here.
  host_->pools.at(std::string(kRescuePool)).volumes.erase(RescueImageVolumeName(kRescueId));
  Result<RescueTemplate> missing = store_->LoadRescueTemplate(Background(), kRescueId);
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "rescue_volume_missing");
  EXPECT_EQ(MessageOf(missing.error()), "rescue template catalog references a missing ISO volume");
}

TEST_F(CatalogEntryStoreTest, LoadUserISOChecksOwnerAndId) {
  // Plants the entry alone. The load succeeds all the same, because this loader, unlike the other
  // two, does not need the image volume.
  PutVolume(kUserISOPool, UserISOMetadataVolumeName(kOwner, kIsoId), Json(ValidUserISO()));
  Result<UserISO> loaded = store_->LoadUserISO(Background(), kOwner, kIsoId);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(Json(*loaded), Json(ValidUserISO()));
  const std::string image = UserISOImageVolumeName(kOwner, kIsoId);
  EXPECT_TRUE(std::none_of(Calls().begin(), Calls().end(),
                           [&](const std::string& call) { return call.ends_with("/" + image); }))
      << "the ISO volume itself is not looked up";

  // The entry of owner 7 filed under the name of owner 42.
  UserISO foreign = ValidUserISO();
  foreign.owner_id = 7;
  // Overwrites the valid entry, so the load of kIsoId in the loop below meets the wrong owner.
  PutVolume(kUserISOPool, UserISOMetadataVolumeName(kOwner, kIsoId), Json(foreign));
  // An entry whose id is not a catalog id, though it matches its file name.
  const std::string upper = "FEDCBA9876543210FEDCBA9876543210";
  UserISO shouting = ValidUserISO();
  shouting.id = upper;
  PutVolume(kUserISOPool, UserISOMetadataVolumeName(kOwner, upper), Json(shouting));
  UserISO bad_sha = ValidUserISO();
  // A well-formed id that matches its file name, which leaves the empty digest as the only reason
  // for refusal.
  bad_sha.id = std::string(32, 'b');
  bad_sha.sha256 = "";
  PutVolume(kUserISOPool, UserISOMetadataVolumeName(kOwner, bad_sha.id), Json(bad_sha));

  for (const std::string& id : {kIsoId, upper, bad_sha.id}) {
    Result<UserISO> refused = store_->LoadUserISO(Background(), kOwner, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(CodeOf(refused.error()), "user_iso_catalog_invalid") << id;
    EXPECT_EQ(MessageOf(refused.error()), "user ISO catalog metadata is invalid");
    EXPECT_TRUE(Is(refused.error(), ErrConflict()));
  }

  // This loader reports no separate error for a malformed id: the lookup simply ends as an entry
  // that was not found.
  Result<UserISO> none = store_->LoadUserISO(Background(), kOwner, "../../etc/passwd");
  ASSERT_FALSE(none);
  EXPECT_EQ(CodeOf(none.error()), "catalog_entry_not_found");
}

// ---- template images ----

TEST_F(CatalogEntryStoreTest, TemplateVolumeHandsBothHandlesOver) {
  PutImage(kTemplatePool, TemplateVolumeName(kTemplateId), kVirtualSize);
  {
    // The inner scope ends the handles' life before the later steps. While they are held, the pool
    // and the volume count as one live handle each.
    Result<TemplateVolumeHandles> handles = store_->TemplateVolume(kTemplateId);
    ASSERT_TRUE(handles) << handles.error().message();
    EXPECT_TRUE(handles->pool && handles->volume);
    EXPECT_EQ(host_->LiveHandles(), 2);
  }

  Result<TemplateVolumeHandles> missing = store_->TemplateVolume("other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "template_volume_missing");
  EXPECT_EQ(LibvirtErrorCode(missing.error()), VIR_ERR_NO_STORAGE_VOL);

  // Only libvirt's missing-volume code becomes "template_volume_missing"; other lookup failures
  // keep a general message.
  Fail("virStorageVolLookupByName", VIR_ERR_INTERNAL_ERROR);
  Result<TemplateVolumeHandles> failed = store_->TemplateVolume(kTemplateId);
  ASSERT_FALSE(failed);
  EXPECT_EQ(MessageOf(failed.error()), "lookup template volume failed");

  // The volume lookup is still set to fail, but the pool is looked up first, so its error is the
  // one reported.
  host_->pools.clear();
  Result<TemplateVolumeHandles> no_pool = store_->TemplateVolume(kTemplateId);
  ASSERT_FALSE(no_pool);
  EXPECT_EQ(CodeOf(no_pool.error()), "storage_pool_unavailable");
}

// ---- identifiers ----

TEST(NewRandomIDTest, ThirtyTwoLowerCaseHexDigits) {
  // An id of 32 hex digits has 128 bits, so a repeat among 200 random ones is practically
  // impossible and would point to a broken source.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> id = NewRandomID();
    ASSERT_TRUE(id) << id.error().message();
    ASSERT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace zarn::hypervisor
