/*
 * Checks the translation table, the uncertain outcome for host changes and the number checks,
 * using hand-built LibvirtErrors, so no libvirt connection is needed. Most tests vary just the
 * error number and look at the resulting kind, code and message. Several wrap the failure first or
 * use one without a libvirt number, to cover the chain lookup and its fallback.
 */
#include "agent/hypervisor/libvirt/error_translation.h"

#include <gtest/gtest.h>

#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

// Call, domain and message are fixed, so differences between cases come from the number alone.
Error LibvirtFailure(int code) { return MakeLibvirtError("virDomainDefineXML", code, VIR_FROM_QEMU, "boom"); }

// One row of the expected table. `kind` is a pointer to the accessor function, called only when
// the row is checked.
struct TranslationCase {
  int libvirt_code;
  const Error& (*kind)();
  const char* code;
  const char* message;
};

TEST(TranslateLibvirtErrorTest, MapsEachErrorNumber) {
  const TranslationCase cases[] = {
      {5, ErrUnavailable, "libvirt_unavailable", "libvirt is unavailable"},
      {6, ErrUnavailable, "libvirt_unavailable", "libvirt is unavailable"},
      {45, ErrUnavailable, "libvirt_unavailable", "libvirt is unavailable"},
      {8, ErrInvalidRequest, "invalid_libvirt_request", "define domain was rejected as invalid"},
      {28, ErrConflict, "libvirt_conflict", "define domain conflicts with current hypervisor state"},
      {29, ErrConflict, "libvirt_conflict", "define domain conflicts with current hypervisor state"},
      {55, ErrConflict, "libvirt_conflict", "define domain conflicts with current hypervisor state"},
      {90, ErrConflict, "libvirt_conflict", "define domain conflicts with current hypervisor state"},
      {42, ErrNotFound, "vm_not_found", "virtual machine was not found"},
      {49, ErrUnavailable, "storage_pool_unavailable", "configured storage pool was not found"},
      {50, ErrNotFound, "storage_volume_not_found", "storage volume was not found"},
      {62, ErrNotFound, "firewall_filter_not_found", "network filter was not found"},
      {72, ErrNotFound, "snapshot_not_found", "virtual machine snapshot was not found"},
      {84, ErrUnsupported, "unsupported", "define domain is not supported"},
      {38, ErrUnavailable, "libvirt_error", "define domain failed"},
      {68, ErrUnavailable, "libvirt_error", "define domain failed"},
      {1, ErrUnavailable, "libvirt_error", "define domain failed"},
      {0, ErrUnavailable, "libvirt_error", "define domain failed"},
  };
  for (const TranslationCase& c : cases) {
    // Adds the number to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.libvirt_code);
    const Error failure = LibvirtFailure(c.libvirt_code);
    // The extra Wrap puts the LibvirtError one level down, so a translation that looked at the
    // outermost node alone would fail every row with a specific code.
    const Error translated = TranslateLibvirtError("define domain", Wrap("define", failure));
    const HypervisorError* node = FindHypervisorError(translated);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->kind().SameAs(c.kind()));
    EXPECT_EQ(node->code(), c.code);
    EXPECT_EQ(node->public_message(), c.message);
    // The full message equals the public one: neither "define" nor libvirt's "boom" may leak into
    // it.
    EXPECT_EQ(translated.message(), c.message);
    // libvirt's own error stays reachable below.
    EXPECT_TRUE(Is(translated, failure));
    // The number can still be read after translation. For the row with 0 this also shows that a
    // stored 0 differs from no number at all.
    EXPECT_EQ(LibvirtErrorCode(translated), c.libvirt_code);
  }
}

// With no LibvirtError in the chain the default case applies, and the original error must still be
// the direct cause.
TEST(TranslateLibvirtErrorTest, NonLibvirtFailureIsGenericLibvirtError) {
  const Error failure = zarn::NewError("socket closed");
  const Error translated = TranslateLibvirtError("ping", failure);
  const HypervisorError* node = FindHypervisorError(translated);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(Is(translated, ErrUnavailable()));
  EXPECT_EQ(node->code(), "libvirt_error");
  EXPECT_EQ(node->public_message(), "ping failed");
  ASSERT_TRUE(node->cause().has_value());
  EXPECT_TRUE(node->cause()->SameAs(failure));
}

// Neighbouring numbers 49 and 50 both mean something is missing, yet must give different kinds.
TEST(TranslateLibvirtErrorTest, MissingPoolIsUnavailableButMissingVolumeIsNotFound) {
  EXPECT_TRUE(Is(TranslateLibvirtError("lookup", LibvirtFailure(49)), ErrUnavailable()));
  EXPECT_FALSE(Is(TranslateLibvirtError("lookup", LibvirtFailure(49)), ErrNotFound()));
  EXPECT_TRUE(Is(TranslateLibvirtError("lookup", LibvirtFailure(50)), ErrNotFound()));
}

TEST(TranslateLibvirtErrorTest, OptionalPassesAbsenceThrough) {
  EXPECT_EQ(TranslateOptionalLibvirtError("ping", std::nullopt), std::nullopt);
  std::optional<Error> translated = TranslateOptionalLibvirtError("ping", LibvirtFailure(42));
  ASSERT_TRUE(translated.has_value());
  EXPECT_TRUE(Is(*translated, ErrNotFound()));
}

TEST(LibvirtMutationUncertainTest, OnlyConnectionLevelFailures) {
  for (int code : {5, 6, 38, 39, 68}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(LibvirtMutationUncertain(LibvirtFailure(code)));
    EXPECT_TRUE(LibvirtMutationUncertain(Wrap("define", LibvirtFailure(code))));
  }
  // These failures leave no doubt about the outcome. 45 matters most here, because it shares its
  // translation with 5 and 6, which are uncertain.
  for (int code : {0, 1, 8, 42, 45, 50, 55, 84}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(LibvirtMutationUncertain(LibvirtFailure(code)));
  }
  EXPECT_FALSE(LibvirtMutationUncertain(zarn::NewError("not libvirt")));
}

TEST(MutationLibvirtErrorTest, ConnectionLevelFailuresBecomeUncertain) {
  for (int code : {5, 6, 38, 39, 68}) {
    SCOPED_TRACE(code);
    const Error failure = LibvirtFailure(code);
    const Error reported = MutationLibvirtError("define domain", failure);
    EXPECT_TRUE(operation::IsUncertain(reported));
    // The translation inside keeps its own code and message.
    const HypervisorError* translated = FindHypervisorError(reported);
    ASSERT_NE(translated, nullptr);
    // 5 and 6 have their own case in the translation; 38, 39 and 68 fall through to its default.
    EXPECT_EQ(translated->code(), code == 5 || code == 6 ? "libvirt_unavailable" : "libvirt_error");
    EXPECT_TRUE(Is(reported, failure));
  }
  const Error timed_out = MutationLibvirtError("define domain", LibvirtFailure(68));
  EXPECT_EQ(FindHypervisorError(timed_out)->public_message(), "define domain failed");
  // Classification must report the code of the translation inside the uncertain wrapper as the
  // cause.
  EXPECT_EQ(operation::ClassifyFailure(timed_out).cause_code, "libvirt_error");
}

TEST(MutationLibvirtErrorTest, OtherFailuresAreTheTranslation) {
  for (int code : {1, 8, 42, 55, 84}) {
    SCOPED_TRACE(code);
    const Error reported = MutationLibvirtError("define domain", LibvirtFailure(code));
    EXPECT_FALSE(operation::IsUncertain(reported));
    // Comparing addresses proves that the hypervisor error is the outermost node, so nothing was
    // wrapped around it.
    EXPECT_EQ(FindHypervisorError(reported), &reported.node());
  }
  EXPECT_EQ(FindHypervisorError(MutationLibvirtError("lookup domain", LibvirtFailure(42)))->code(), "vm_not_found");
  EXPECT_FALSE(OptionalMutationLibvirtError("define domain", std::nullopt).has_value());
  // 39 shows that the optional form goes through the uncertainty check too, not just the
  // translation.
  EXPECT_TRUE(operation::IsUncertain(*OptionalMutationLibvirtError("define domain", LibvirtFailure(39))));
}

TEST(IsNoStorageVolumeTest, OnlyErrorFifty) {
  EXPECT_TRUE(IsNoStorageVolume(Wrap("lookup", LibvirtFailure(50))));
  EXPECT_FALSE(IsNoStorageVolume(LibvirtFailure(49)));
  // The text matches the public message for error 50, but without a libvirt number it must not
  // count.
  EXPECT_FALSE(IsNoStorageVolume(zarn::NewError("storage volume was not found")));
}

}  // namespace
}  // namespace zarn::hypervisor
