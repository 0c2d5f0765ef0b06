// Tests of the libvirt steps of managed domains (reading the definition,
// the disk-change precondition, stopping, waiting for shut-off and
// DomainByUUID) on the fake libvirt host, with faults injected where a call
// is to fail.
#include <optional>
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
#include "testing/libvirt/fake_host.h"

namespace zarn::hypervisor {
namespace {

using ::testing::HasSubstr;
using namespace managed_domain_testing;
using hypervisor::testing::FakeDomain;
using hypervisor::testing::FakeError;
using hypervisor::testing::FakeHost;

// Runs the libvirt steps of managed domains against an in-memory host, rebuilt for each test with
// one managed, shut-off domain and a raw handle on it. A test edits the domain's record, makes a
// named call fail or hooks what happens after a call, then checks the returned error text, the
// flags and the number of calls. Tests that need several starting points call TearDown and SetUp
// in mid-test, which drops earlier faults, hooks and counts and also runs the handle leak check.
// The domain() and Fail members are public because the lambdas of the case table reach them
// through a base-class reference.
class ManagedDomainLibvirtTest : public ::testing::Test {
 public:
  // Uses at(), so the domain must still be on the host: after a test erases it, only the handle
  // domain_ may be used.
  FakeDomain& domain() { return host_->domains.at(kUuid); }

  // Makes every call of `function` fail with libvirt error `code`.
  void Fail(const std::string& function, int code) { host_->FailCall(function, FakeError(code, VIR_FROM_DOMAIN)); }

 protected:
  // A host with the managed domain (shut off); the fixture holds a handle
  // of it.
  void SetUp() override {
    // Replaces the whole host, so conn_ and domain_ from before are stale and are fetched again
    // below.
    host_.emplace();
    conn_ = host_->Connection();
    host_->AddDomain(kUuid, "42:vm-0f8fad5bd9cb", GoodDomain());
    // This lookup is itself a recorded call, so tests that count lookups compare against a
    // baseline taken later, not against zero.
    domain_ = api().virDomainLookupByUUIDString(conn_, kUuid);
    ASSERT_NE(domain_, nullptr);
  }

  void TearDown() override {
    // The fixture's own handle counts as live, so it must go first; whatever remains was leaked by
    // the test or by the code under test.
    api().virDomainFree(domain_);
    EXPECT_EQ(host_->LiveHandles(), 0) << "every libvirt handle is released";
  }

  const LibvirtApi& api() const { return host_->Api(); }

  // Moves the domain through `states`, one after each state read.
  void StatesAfterEachRead(std::vector<int> states) {
    // The hook runs after the read has its result, so the first read still sees the state the test
    // set and states[0] shows from the second read on. When the list is used up the domain keeps
    // the last state. The contains check keeps domain() from throwing once the domain is erased.
    host_->AfterCall("virDomainGetState", [this, states, next = size_t{0}]() mutable {
      if (next < states.size() && host_->domains.contains(kUuid)) domain().state = states[next++];
    });
  }

  // Optional so that SetUp can build a new host in place.
  std::optional<FakeHost> host_;
  virConnectPtr conn_ = nullptr;
  virDomainPtr domain_ = nullptr;
};

TEST_F(ManagedDomainLibvirtTest, RequireManagedDomainReadsThePersistentDefinition) {
  Result<ManagedDomain> managed = RequireManagedDomain(api(), domain_);
  ASSERT_TRUE(managed) << managed.error().message();
  // Without the inactive flag libvirt would give a running domain's live XML, which is not what a
  // redefinition must start from.
  EXPECT_EQ(host_->LastFlags("virDomainGetXMLDesc"), static_cast<unsigned int>(VIR_DOMAIN_XML_INACTIVE));
  EXPECT_EQ(managed->xml, GoodDomain());
  EXPECT_EQ(managed->metadata.template_id, "debian-12");

  // Here <metadata> exists but starts with another tool's element, which must count as unmanaged
  // rather than as invalid.
  domain().xml = "<domain><name>other</name><metadata><x:y xmlns:x='urn:x'/></metadata></domain>";
  Result<ManagedDomain> unmanaged = RequireManagedDomain(api(), domain_);
  ASSERT_FALSE(unmanaged);
  EXPECT_EQ(Describe(unmanaged.error()), "managed_metadata_missing: domain is not managed by Zarn Cloud");

  // The handle outlives the domain, so the failure comes from reading the XML through it.
  host_->domains.erase(kUuid);
  Result<ManagedDomain> gone = RequireManagedDomain(api(), domain_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Describe(gone.error()), "vm_not_found: virtual machine was not found");
  // The domain is still erased, but the injected fault takes precedence, and the generic code
  // carries the name of the step where vm_not_found has a fixed message.
  Fail("virDomainGetXMLDesc", VIR_ERR_INTERNAL_ERROR);
  EXPECT_EQ(Describe(RequireManagedDomain(api(), domain_).error()), "libvirt_error: read managed domain XML failed");
}

TEST_F(ManagedDomainLibvirtTest, PersistentWithoutSnapshots) {
  EXPECT_TRUE(RequirePersistentWithoutSnapshots(api(), domain_));

  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas capture nothing; the fixture comes in
    // as the argument.
    void (*setup)(ManagedDomainLibvirtTest&);
    const char* expected;
  };
  // Each case but the last breaks one condition of a domain that would otherwise pass, in the
  // order in which the conditions are checked.
  const std::vector<Case> cases = {
      {"unmanaged", [](ManagedDomainLibvirtTest& t) { t.domain().xml = "<domain><name>x</name></domain>"; },
       "managed_metadata_missing: domain is not managed by Zarn Cloud"},
      {"transient", [](ManagedDomainLibvirtTest& t) { t.domain().persistent = false; },
       "persistent_vm_required: operation requires a persistent VM"},
      {"persistence unknown",
       [](ManagedDomainLibvirtTest& t) { t.Fail("virDomainIsPersistent", VIR_ERR_INTERNAL_ERROR); },
       "libvirt_error: check domain persistence failed"},
      {"libvirt snapshots",
       [](ManagedDomainLibvirtTest& t) {
         t.domain().snapshots = {{"s1", "<domainsnapshot/>"}, {"s2", "<domainsnapshot/>"}};
       },
       "snapshots_present: operation is blocked while snapshots exist"},
      {"snapshot count fails",
       [](ManagedDomainLibvirtTest& t) { t.Fail("virDomainSnapshotNum", VIR_ERR_NO_CONNECT); },
       "libvirt_unavailable: libvirt is unavailable"},
      {"managed save", [](ManagedDomainLibvirtTest& t) { t.domain().managed_save_xml = "<domain/>"; },
       "managed_save_present: operation is blocked while a managed save image exists"},
      {"managed save unknown",
       [](ManagedDomainLibvirtTest& t) { t.Fail("virDomainHasManagedSaveImage", VIR_ERR_INTERNAL_ERROR); },
       "libvirt_error: check domain managed save image failed"},
      // Checked in order: a transient domain with snapshots is refused as transient.
      {"order",
       [](ManagedDomainLibvirtTest& t) {
         t.domain().persistent = false;
         t.domain().snapshots = {{"s1", "<domainsnapshot/>"}};
       },
       "persistent_vm_required: operation requires a persistent VM"},
  };
  for (const Case& c : cases) {
    // A fresh host for each case, so that a fault or edit of one case cannot decide the result of
    // the next.
    TearDown();
    SetUp();
    c.setup(*this);
    Result<void> checked = RequirePersistentWithoutSnapshots(api(), domain_);
    ASSERT_FALSE(checked) << c.label;
    EXPECT_EQ(Describe(checked.error()), c.expected) << c.label;
  }
}

TEST_F(ManagedDomainLibvirtTest, StoppedDomainIsLeftAlone) {
  StopOutcome outcome = StopForDefinitionChange(Background(), api(), domain_);
  EXPECT_FALSE(outcome.was_running);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(host_->CallCount("virDomainShutdownFlags"), 0);

  // Nothing has been asked of the guest when the first activity check fails, so the outcome is an
  // ordinary error and not an uncertain one.
  Fail("virDomainIsActive", VIR_ERR_INTERNAL_ERROR);
  outcome = StopForDefinitionChange(Background(), api(), domain_);
  EXPECT_FALSE(outcome.was_running);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(Describe(*outcome.error), "libvirt_error: check domain activity failed");
  EXPECT_FALSE(operation::IsUncertain(outcome.error));
  EXPECT_EQ(host_->CallCount("virDomainShutdownFlags"), 0);
}

TEST_F(ManagedDomainLibvirtTest, RunningDomainIsShutDownThroughTheGuest) {
  domain().state = VIR_DOMAIN_RUNNING;
  // The reads see RUNNING, SHUTDOWN and SHUTOFF in turn, hence three reads. SHUTDOWN means the
  // guest is still going down and must not end the wait. With one read at once and two after poll
  // intervals of 500 ms, the test takes about a second.
  StatesAfterEachRead({VIR_DOMAIN_SHUTDOWN, VIR_DOMAIN_SHUTOFF});
  StopOutcome outcome = StopForDefinitionChange(Background(), api(), domain_);
  EXPECT_TRUE(outcome.was_running);
  EXPECT_FALSE(outcome.error) << outcome.error->message();
  // Compares the flags of all the calls, so a second request would fail here too.
  EXPECT_EQ(host_->FlagsOf("virDomainShutdownFlags"),
            std::vector<unsigned int>{VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN});
  EXPECT_EQ(host_->CallCount("virDomainGetState"), 3);
}

TEST_F(ManagedDomainLibvirtTest, FailedShutdownRequest) {
  // Still running (or unknown) after the failed request: uncertain.
  for (const int second_error : {0, static_cast<int>(VIR_ERR_RPC)}) {
    TearDown();
    SetUp();
    domain().state = VIR_DOMAIN_RUNNING;
    Fail("virDomainShutdownFlags", VIR_ERR_OPERATION_INVALID);
    // Starts at the second call because the first activity check has to succeed for the request to
    // be made at all.
    if (second_error != 0) host_->FailCall("virDomainIsActive", FakeError(second_error), /*first=*/2);
    StopOutcome outcome = StopForDefinitionChange(Background(), api(), domain_);
    EXPECT_TRUE(outcome.was_running);
    ASSERT_TRUE(outcome.error);
    EXPECT_TRUE(operation::IsUncertain(outcome.error));
    // The wait must not start here: with a background context it could go on forever for a guest
    // that was never asked to stop.
    EXPECT_EQ(host_->CallCount("virDomainGetState"), 0);
    // The translated error is looked up inside the uncertain outcome that wraps it.
    const HypervisorError* translated = FindHypervisorError(*outcome.error);
    ASSERT_NE(translated, nullptr);
    EXPECT_EQ(translated->code(), "libvirt_conflict");
    EXPECT_EQ(translated->public_message(), "request guest shutdown conflicts with current hypervisor state");
    // The cause joins the request's failure and the second query's.
    ASSERT_TRUE(translated->cause());
    EXPECT_THAT(translated->cause()->message(), HasSubstr("virDomainShutdownFlags"));
    if (second_error != 0) {
      EXPECT_THAT(translated->cause()->message(), HasSubstr("virDomainIsActive"));
    }
  }

  // The guest went down anyway: wait for shut-off and carry on.
  TearDown();
  SetUp();
  domain().state = VIR_DOMAIN_RUNNING;
  Fail("virDomainShutdownFlags", VIR_ERR_OPERATION_INVALID);
  // The hook runs although the call itself fails, so the second activity query finds the domain
  // stopped and the request's error is dropped.
  host_->AfterCall("virDomainShutdownFlags", [this] { domain().state = VIR_DOMAIN_SHUTOFF; });
  StopOutcome outcome = StopForDefinitionChange(Background(), api(), domain_);
  EXPECT_TRUE(outcome.was_running);
  EXPECT_FALSE(outcome.error);
  // One read is enough, since the domain is already shut off when the wait begins.
  EXPECT_EQ(host_->CallCount("virDomainGetState"), 1);
}

TEST_F(ManagedDomainLibvirtTest, GuestThatIgnoresTheRequestRunsUntilTheContextEnds) {
  domain().state = VIR_DOMAIN_RUNNING;
  // The reads fall at 0 and 500 ms; the next would be due at 1000 ms, after the 700 ms deadline.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(700));
  StopOutcome outcome = StopForDefinitionChange(ctx, api(), domain_);
  cancel();
  EXPECT_TRUE(outcome.was_running);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(operation::IsUncertain(outcome.error));
  EXPECT_TRUE(Is(*outcome.error, DeadlineExceeded()));
  EXPECT_EQ(host_->CallCount("virDomainGetState"), 2);  // at once and after one tick

  // A failed state read is translated and uncertain too.
  TearDown();
  SetUp();
  domain().state = VIR_DOMAIN_RUNNING;
  Fail("virDomainGetState", VIR_ERR_RPC);
  // A background context never ends, so this returns only because a failed read stops the wait
  // instead of being retried.
  outcome = StopForDefinitionChange(Background(), api(), domain_);
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(operation::IsUncertain(outcome.error));
  EXPECT_EQ(Describe(*outcome.error), "libvirt_error: wait for shutdown failed");
}

TEST_F(ManagedDomainLibvirtTest, WaitForShutoffReadsOnceEvenWhenTheContextHasEnded) {
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // The domain is shut off, and that result wins over the cancelled context.
  EXPECT_TRUE(WaitForShutoff(ended, api(), domain_));
  EXPECT_EQ(host_->CallCount("virDomainGetState"), 1);

  TearDown();
  SetUp();
  // Paused is not shut off, so after its single read the wait has only the context's error to
  // give.
  domain().state = VIR_DOMAIN_PAUSED;
  Result<void> waited = WaitForShutoff(ended, api(), domain_);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().SameAs(Canceled()));
  EXPECT_EQ(host_->CallCount("virDomainGetState"), 1);

  TearDown();
  SetUp();
  // The context is live here, so the error can only come from the read.
  host_->domains.erase(kUuid);
  Result<void> gone = WaitForShutoff(Background(), api(), domain_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Describe(gone.error()), "vm_not_found: virtual machine was not found");
}

TEST_F(ManagedDomainLibvirtTest, DomainByUUID) {
  // A baseline instead of zero, because the fixture holds a handle throughout.
  const int handles = host_->LiveHandles();
  Result<Domain> found = DomainByUUID(Background(), api(), conn_, kUuid);
  ASSERT_TRUE(found) << found.error().message();
  char uuid[VIR_UUID_STRING_BUFLEN] = {};
  ASSERT_EQ(api().virDomainGetUUIDString(found->get(), uuid), 0);
  EXPECT_STREQ(uuid, kUuid);
  // The result owns a handle separate from domain_; it is released before the count is compared.
  found->Reset();
  EXPECT_EQ(host_->LiveHandles(), handles);

  // Upper case is canonical too and is looked up as given.
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  // The temporary result releases its handle at the end of the statement, so the baseline still
  // holds below.
  EXPECT_TRUE(DomainByUUID(Background(), api(), conn_, upper));
  EXPECT_TRUE(host_->Called("virDomainLookupByUUIDString " + upper));

  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // Already includes SetUp's lookup and the two above; neither the cancelled call nor the
  // malformed UUIDs may raise it.
  const int lookups = host_->CallCount("virDomainLookupByUUIDString");
  Result<Domain> cancelled = DomainByUUID(ended, api(), conn_, kUuid);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().SameAs(Canceled()));
  EXPECT_EQ(host_->CallCount("virDomainLookupByUUIDString"), lookups);

  // Compared with the valid UUID, the first value has 6 for 4 at the start of the third group, the
  // second has c for a at the start of the fourth, and the third lacks its hyphens. Hexadecimal
  // digits of the right length are thus not sufficient.
  for (const char* bad : {"0f8fad5b-d9cb-669f-a165-70867728950e", "0f8fad5b-d9cb-469f-c165-70867728950e",
                          "0f8fad5bd9cb469fa16570867728950e", ""}) {
    Result<Domain> invalid = DomainByUUID(Background(), api(), conn_, bad);
    ASSERT_FALSE(invalid) << bad;
    EXPECT_EQ(Describe(invalid.error()), "invalid_uuid: uuid must be canonical") << bad;
    EXPECT_TRUE(Is(invalid.error(), ErrInvalidRequest()));
  }
  EXPECT_EQ(host_->CallCount("virDomainLookupByUUIDString"), lookups);

  host_->domains.erase(kUuid);
  Result<Domain> missing = DomainByUUID(Background(), api(), conn_, kUuid);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Describe(missing.error()), "vm_not_found: virtual machine was not found");
  EXPECT_TRUE(Is(missing.error(), ErrNotFound()));

  // A domain of someone else is released and refused with the check's error.
  host_->AddDomain(kUuid, "foreign", "<domain><name>foreign</name></domain>");
  Result<Domain> foreign = DomainByUUID(Background(), api(), conn_, kUuid);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(Describe(foreign.error()), "managed_metadata_missing: domain is not managed by Zarn Cloud");
  // The lookup did succeed here, so an equal count shows that the refused domain's handle was
  // released.
  EXPECT_EQ(host_->LiveHandles(), handles);
}

}  // namespace
}  // namespace zarn::hypervisor
