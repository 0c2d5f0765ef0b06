// Tests of the libvirt steps of managed domains (reading the definition,
// the disk-change precondition, stopping, waiting for shut-off, small
// volume reads and DomainByUUID) against a table of fake libvirt functions,
// so every answer and error code can be produced.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/hypervisor/domain/managed_domain.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using ::testing::HasSubstr;
using namespace managed_domain_testing;

// An answer of a fake call: a value, or a libvirt error code (then the call
// fails and the value is ignored).
struct Answer {
  int value = 0;
  int error = 0;
};

// State behind the fake functions (C function pointers cannot capture).
struct FakeLibvirt {
  virError last_error{};
  bool has_error = false;
  char message[32] = "fake failure";

  std::string domain_xml;
  int xml_error = 0;
  unsigned int xml_flags = 99;
  int lookup_error = 0;
  std::string looked_up_uuid;
  int lookups = 0;
  int domains_freed = 0;

  Answer persistent{1, 0};
  Answer snapshots{0, 0};
  Answer managed_save{0, 0};

  // is-active answers in order; the last one repeats.
  std::vector<Answer> active = {{0, 0}};
  size_t active_calls = 0;
  int shutdown_error = 0;
  unsigned int shutdown_flags = 99;
  int shutdown_calls = 0;
  // Domain states in order; the last one repeats.
  std::vector<Answer> states = {{VIR_DOMAIN_SHUTOFF, 0}};
  size_t state_calls = 0;

  Answer capacity{0, 0};
  int streams_created = 0;
};

FakeLibvirt fake;
int fake_objects[4];  // addresses that stand for libvirt objects

template <class Pointer>
Pointer FakeObject(int index) {
  return reinterpret_cast<Pointer>(&fake_objects[index]);
}

void SetError(int code) {
  fake.last_error = virError{};
  fake.last_error.code = code;
  fake.last_error.domain = VIR_FROM_DOMAIN;
  fake.last_error.message = fake.message;
  fake.has_error = true;
}

// Returns the answer's value, or -1 with the libvirt error set.
int Reply(const Answer& answer) {
  if (answer.error == 0) return answer.value;
  SetError(answer.error);
  return -1;
}

const Answer& Next(const std::vector<Answer>& answers, size_t& calls) {
  const size_t index = std::min(calls++, answers.size() - 1);
  return answers[index];
}

virErrorPtr FakeGetLastError() { return fake.has_error ? &fake.last_error : nullptr; }

char* FakeGetXMLDesc(virDomainPtr, unsigned int flags) {
  fake.xml_flags = flags;
  if (fake.xml_error != 0) {
    SetError(fake.xml_error);
    return nullptr;
  }
  return strdup(fake.domain_xml.c_str());
}

virDomainPtr FakeLookupByUUID(virConnectPtr, const char* uuid) {
  ++fake.lookups;
  fake.looked_up_uuid = uuid;
  if (fake.lookup_error != 0) {
    SetError(fake.lookup_error);
    return nullptr;
  }
  return FakeObject<virDomainPtr>(0);
}

int FakeDomainFree(virDomainPtr) { return ++fake.domains_freed, 0; }
int FakeIsPersistent(virDomainPtr) { return Reply(fake.persistent); }
int FakeSnapshotNum(virDomainPtr, unsigned int) { return Reply(fake.snapshots); }
int FakeHasManagedSave(virDomainPtr, unsigned int) { return Reply(fake.managed_save); }
int FakeIsActive(virDomainPtr) { return Reply(Next(fake.active, fake.active_calls)); }

int FakeShutdown(virDomainPtr, unsigned int flags) {
  ++fake.shutdown_calls;
  fake.shutdown_flags = flags;
  return Reply(Answer{0, fake.shutdown_error});
}

int FakeGetState(virDomainPtr, int* state, int* reason, unsigned int) {
  const Answer& answer = Next(fake.states, fake.state_calls);
  *state = answer.value;
  *reason = 0;
  return Reply(Answer{0, answer.error});
}

int FakeVolumeInfo(virStorageVolPtr, virStorageVolInfoPtr info) {
  info->capacity = static_cast<unsigned long long>(fake.capacity.value);
  return Reply(Answer{0, fake.capacity.error});
}

virStreamPtr FakeStreamNew(virConnectPtr, unsigned int) {
  ++fake.streams_created;
  SetError(VIR_ERR_RPC);
  return nullptr;
}

LibvirtApi FakeApi() {
  LibvirtApi api;
  api.virGetLastError = &FakeGetLastError;
  api.virDomainGetXMLDesc = &FakeGetXMLDesc;
  api.virDomainLookupByUUIDString = &FakeLookupByUUID;
  api.virDomainFree = &FakeDomainFree;
  api.virDomainIsPersistent = &FakeIsPersistent;
  api.virDomainSnapshotNum = &FakeSnapshotNum;
  api.virDomainHasManagedSaveImage = &FakeHasManagedSave;
  api.virDomainIsActive = &FakeIsActive;
  api.virDomainShutdownFlags = &FakeShutdown;
  api.virDomainGetState = &FakeGetState;
  api.virStorageVolGetInfo = &FakeVolumeInfo;
  api.virStreamNew = &FakeStreamNew;
  return api;
}

class ManagedDomainLibvirtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = FakeLibvirt{};
    fake.domain_xml = GoodDomain();
  }

  const LibvirtApi api_ = FakeApi();
  virConnectPtr conn_ = FakeObject<virConnectPtr>(1);
  virDomainPtr domain_ = FakeObject<virDomainPtr>(2);
  virStorageVolPtr volume_ = FakeObject<virStorageVolPtr>(3);
};

TEST_F(ManagedDomainLibvirtTest, RequireManagedDomainReadsThePersistentDefinition) {
  Result<ManagedDomain> managed = RequireManagedDomain(api_, domain_);
  ASSERT_TRUE(managed) << managed.error().message();
  EXPECT_EQ(fake.xml_flags, static_cast<unsigned int>(VIR_DOMAIN_XML_INACTIVE));
  EXPECT_EQ(managed->xml, GoodDomain());
  EXPECT_EQ(managed->metadata.template_id, "debian-12");

  fake.domain_xml = "<domain><name>other</name><metadata><x:y xmlns:x='urn:x'/></metadata></domain>";
  Result<ManagedDomain> unmanaged = RequireManagedDomain(api_, domain_);
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(Describe(unmanaged.error()), "managed_metadata_missing: domain is not managed by Zarn Cloud");

  fake.xml_error = VIR_ERR_NO_DOMAIN;
  Result<ManagedDomain> gone = RequireManagedDomain(api_, domain_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Describe(gone.error()), "vm_not_found: virtual machine was not found");
  fake.xml_error = VIR_ERR_INTERNAL_ERROR;
  EXPECT_EQ(Describe(RequireManagedDomain(api_, domain_).error()), "libvirt_error: read managed domain XML failed");
}

TEST_F(ManagedDomainLibvirtTest, PersistentWithoutSnapshots) {
  EXPECT_TRUE(RequirePersistentWithoutSnapshots(api_, domain_));

  struct Case {
    const char* label;
    void (*setup)();
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"unmanaged", [] { fake.domain_xml = "<domain><name>x</name></domain>"; },
       "managed_metadata_missing: domain is not managed by Zarn Cloud"},
      {"transient", [] { fake.persistent = {0, 0}; }, "persistent_vm_required: operation requires a persistent VM"},
      {"persistence unknown", [] { fake.persistent = {0, VIR_ERR_INTERNAL_ERROR}; },
       "libvirt_error: check domain persistence failed"},
      {"libvirt snapshots", [] { fake.snapshots = {2, 0}; },
       "snapshots_present: operation is blocked while snapshots exist"},
      {"snapshot count fails", [] { fake.snapshots = {0, VIR_ERR_NO_CONNECT}; },
       "libvirt_unavailable: libvirt is unavailable"},
      {"managed save", [] { fake.managed_save = {1, 0}; },
       "managed_save_present: operation is blocked while a managed save image exists"},
      {"managed save unknown", [] { fake.managed_save = {0, VIR_ERR_INTERNAL_ERROR}; },
       "libvirt_error: check domain managed save image failed"},
      // Checked in order: a transient domain with snapshots is refused as transient.
      {"order",
       [] {
         fake.persistent = {0, 0};
         fake.snapshots = {1, 0};
       },
       "persistent_vm_required: operation requires a persistent VM"},
  };
  for (const Case& c : cases) {
    SetUp();
    c.setup();
    Result<void> checked = RequirePersistentWithoutSnapshots(api_, domain_);
    ASSERT_FALSE(checked) << c.label;
    EXPECT_EQ(Describe(checked.error()), c.expected) << c.label;
  }
}

TEST_F(ManagedDomainLibvirtTest, StoppedDomainIsLeftAlone) {
  fake.active = {{0, 0}};
  StopOutcome outcome = StopForDefinitionChange(Background(), api_, domain_);
  EXPECT_FALSE(outcome.was_running);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(fake.shutdown_calls, 0);

  fake.active = {{0, VIR_ERR_INTERNAL_ERROR}};
  outcome = StopForDefinitionChange(Background(), api_, domain_);
  EXPECT_FALSE(outcome.was_running);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(Describe(*outcome.error), "libvirt_error: check domain activity failed");
  EXPECT_FALSE(operation::IsUncertain(outcome.error));
  EXPECT_EQ(fake.shutdown_calls, 0);
}

TEST_F(ManagedDomainLibvirtTest, RunningDomainIsShutDownThroughTheGuest) {
  fake.active = {{1, 0}};
  fake.states = {{VIR_DOMAIN_RUNNING, 0}, {VIR_DOMAIN_SHUTDOWN, 0}, {VIR_DOMAIN_SHUTOFF, 0}};
  StopOutcome outcome = StopForDefinitionChange(Background(), api_, domain_);
  EXPECT_TRUE(outcome.was_running);
  EXPECT_FALSE(outcome.error) << outcome.error->message();
  EXPECT_EQ(fake.shutdown_flags, static_cast<unsigned int>(VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN));
  EXPECT_EQ(fake.state_calls, 3u);
}

TEST_F(ManagedDomainLibvirtTest, FailedShutdownRequest) {
  // Still running (or unknown) after the failed request: uncertain.
  for (const Answer& second : {Answer{1, 0}, Answer{0, VIR_ERR_RPC}}) {
    SetUp();
    fake.active = {{1, 0}, second};
    fake.shutdown_error = VIR_ERR_OPERATION_INVALID;
    StopOutcome outcome = StopForDefinitionChange(Background(), api_, domain_);
    EXPECT_TRUE(outcome.was_running);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(operation::IsUncertain(outcome.error));
    EXPECT_EQ(fake.state_calls, 0u);
    const HypervisorError* translated = FindHypervisorError(*outcome.error);
    ASSERT_NE(translated, nullptr);
    EXPECT_EQ(translated->code(), "libvirt_conflict");
    EXPECT_EQ(translated->public_message(), "request guest shutdown conflicts with current hypervisor state");
    // The cause joins the request's failure and the second query's.
    ASSERT_TRUE(translated->cause());
    EXPECT_THAT(translated->cause()->message(), HasSubstr("virDomainShutdownFlags"));
    if (second.error != 0) {
      EXPECT_THAT(translated->cause()->message(), HasSubstr("virDomainIsActive"));
    }
  }

  // The guest went down anyway: wait for shut-off and carry on.
  SetUp();
  fake.active = {{1, 0}, {0, 0}};
  fake.shutdown_error = VIR_ERR_OPERATION_INVALID;
  StopOutcome outcome = StopForDefinitionChange(Background(), api_, domain_);
  EXPECT_TRUE(outcome.was_running);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(fake.state_calls, 1u);
}

TEST_F(ManagedDomainLibvirtTest, GuestThatIgnoresTheRequestRunsUntilTheContextEnds) {
  fake.active = {{1, 0}};
  fake.states = {{VIR_DOMAIN_RUNNING, 0}};
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(700));
  StopOutcome outcome = StopForDefinitionChange(ctx, api_, domain_);
  cancel();
  EXPECT_TRUE(outcome.was_running);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(operation::IsUncertain(outcome.error));
  EXPECT_TRUE(Is(*outcome.error, DeadlineExceeded()));
  EXPECT_EQ(fake.state_calls, 2u);  // at once and after one tick

  // A failed state read is translated and uncertain too.
  SetUp();
  fake.active = {{1, 0}};
  fake.states = {{0, VIR_ERR_RPC}};
  outcome = StopForDefinitionChange(Background(), api_, domain_);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(operation::IsUncertain(outcome.error));
  EXPECT_EQ(Describe(*outcome.error), "libvirt_error: wait for shutdown failed");
}

TEST_F(ManagedDomainLibvirtTest, WaitForShutoffReadsOnceEvenWhenTheContextHasEnded) {
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  fake.states = {{VIR_DOMAIN_SHUTOFF, 0}};
  EXPECT_TRUE(WaitForShutoff(ended, api_, domain_));
  EXPECT_EQ(fake.state_calls, 1u);

  SetUp();
  fake.states = {{VIR_DOMAIN_PAUSED, 0}};
  Result<void> waited = WaitForShutoff(ended, api_, domain_);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().SameAs(Canceled()));
  EXPECT_EQ(fake.state_calls, 1u);

  SetUp();
  fake.states = {{0, VIR_ERR_NO_DOMAIN}};
  Result<void> gone = WaitForShutoff(Background(), api_, domain_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Describe(gone.error()), "vm_not_found: virtual machine was not found");
}

TEST_F(ManagedDomainLibvirtTest, SmallVolumeSizeIsCheckedBeforeDownloading) {
  for (int capacity : {0, 65537}) {
    fake.capacity = {capacity, 0};
    Result<std::string> bytes = DownloadSmallVolume(Background(), api_, conn_, volume_, 65536);
    ASSERT_FALSE(bytes) << capacity;
    EXPECT_EQ(Describe(bytes.error()), "invalid_volume_size: managed volume has an invalid size");
  }
  EXPECT_EQ(fake.streams_created, 0);

  fake.capacity = {0, VIR_ERR_NO_STORAGE_VOL};
  Result<std::string> missing = DownloadSmallVolume(Background(), api_, conn_, volume_, 65536);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Describe(missing.error()), "storage_volume_not_found: storage volume was not found");

  // At the limit the download starts; its failure is translated.
  fake.capacity = {65536, 0};
  Result<std::string> failed = DownloadSmallVolume(Background(), api_, conn_, volume_, 65536);
  ASSERT_FALSE(failed);
  EXPECT_EQ(fake.streams_created, 1);
  EXPECT_EQ(Describe(failed.error()), "libvirt_error: download storage volume failed");
}

TEST_F(ManagedDomainLibvirtTest, DomainByUUID) {
  Result<Domain> found = DomainByUUID(Background(), api_, conn_, kUuid);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->get(), FakeObject<virDomainPtr>(0));
  found->Reset();
  EXPECT_EQ(fake.domains_freed, 1);

  // Upper case is canonical too and is looked up as given.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  EXPECT_TRUE(DomainByUUID(Background(), api_, conn_, upper));
  EXPECT_EQ(fake.looked_up_uuid, upper);

  auto [ended, cancel] = WithCancel(Background());
  cancel();
  fake.lookups = 0;
  Result<Domain> cancelled = DomainByUUID(ended, api_, conn_, kUuid);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().SameAs(Canceled()));
  EXPECT_EQ(fake.lookups, 0);

  for (const char* bad : {"0f8fad5b-d9cb-669f-a165-70867728950e", "0f8fad5b-d9cb-469f-c165-70867728950e",
                          "0f8fad5bd9cb469fa16570867728950e", ""}) {
    Result<Domain> invalid = DomainByUUID(Background(), api_, conn_, bad);
    ASSERT_FALSE(invalid) << bad;
    EXPECT_EQ(Describe(invalid.error()), "invalid_uuid: uuid must be canonical") << bad;
    EXPECT_TRUE(Is(invalid.error(), ErrInvalidRequest()));
  }
  EXPECT_EQ(fake.lookups, 0);

  fake.lookup_error = VIR_ERR_NO_DOMAIN;
  Result<Domain> missing = DomainByUUID(Background(), api_, conn_, kUuid);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Describe(missing.error()), "vm_not_found: virtual machine was not found");
  EXPECT_TRUE(Is(missing.error(), ErrNotFound()));

  // A domain of someone else is released and refused with the check's error.
  fake = FakeLibvirt{};
  fake.domain_xml = "<domain><name>foreign</name></domain>";
  Result<Domain> foreign = DomainByUUID(Background(), api_, conn_, kUuid);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(Describe(foreign.error()), "managed_metadata_missing: domain is not managed by Zarn Cloud");
  EXPECT_EQ(fake.domains_freed, 1);
}

}  // namespace
}  // namespace zarn::hypervisor
