/*
 * Pins down how an error's text is chosen, how kinds are matched through a chain and what the
 * public answers return. The tests build errors with both forms of NewError, sometimes inside
 * Wrap, and then query them with Is, FindHypervisorError and FindAnswer.
 */
#include "agent/hypervisor/hypervisor_error.h"

#include <gtest/gtest.h>

namespace zarn::hypervisor {
namespace {

TEST(HypervisorErrorTest, TextIsMessageThenCauseThenKind) {
  const Error cause = zarn::NewError("disk is busy");
  EXPECT_EQ(NewError(ErrConflict(), "libvirt_conflict", "define domain conflicts", cause).message(),
            "define domain conflicts");
  // With the message empty, the cause's text comes ahead of the kind's "resource conflict".
  EXPECT_EQ(NewError(ErrConflict(), "libvirt_conflict", "", cause).message(), "disk is busy");
  EXPECT_EQ(NewError(ErrConflict(), "libvirt_conflict", "").message(), "resource conflict");
  EXPECT_EQ(NewError(ErrNotFound(), "vm_not_found", "").message(), "resource not found");
}

TEST(HypervisorErrorTest, KindTextsAreFixed) {
  EXPECT_EQ(ErrNotFound().message(), "resource not found");
  EXPECT_EQ(ErrConflict().message(), "resource conflict");
  EXPECT_EQ(ErrInvalidRequest().message(), "invalid hypervisor request");
  EXPECT_EQ(ErrUnavailable().message(), "hypervisor is unavailable");
  EXPECT_EQ(ErrUnsupported().message(), "operation is not supported by this backend");
}

TEST(HypervisorErrorTest, KindIsFoundThroughCausesAndWrappers) {
  const Error not_found = NewError(ErrNotFound(), "vm_not_found", "virtual machine was not found");
  const Error with_cause = NewError(ErrNotFound(), "vm_not_found", "", zarn::NewError("lookup failed"));
  EXPECT_TRUE(Is(not_found, ErrNotFound()));
  EXPECT_TRUE(Is(with_cause, ErrNotFound()));
  // Wrap puts a further error on top, so the kind is now two levels down: wrapper, not_found,
  // kind.
  EXPECT_TRUE(Is(Wrap("delete vm", not_found), ErrNotFound()));
  EXPECT_FALSE(Is(not_found, ErrConflict()));

  // A conflict caused by a missing resource is of both kinds.
  const Error conflict = NewError(ErrConflict(), "libvirt_conflict", "", not_found);
  EXPECT_TRUE(Is(conflict, ErrConflict()));
  // The search goes past the conflict's own kind into its cause, whose chain holds the second
  // kind.
  EXPECT_TRUE(Is(conflict, ErrNotFound()));
  // A particular error value can be the target too, not just a kind.
  EXPECT_TRUE(Is(conflict, not_found));

  // Kinds are compared by identity, never by text.
  const Error look_alike = zarn::NewError("resource not found");
  EXPECT_FALSE(Is(look_alike, ErrNotFound()));
  // A look-alike in the cause position does not match either, although the search does reach it.
  EXPECT_FALSE(Is(NewError(ErrConflict(), "x", "", look_alike), ErrNotFound()));
}

TEST(HypervisorErrorTest, AnswersPublicCodeAndMessageAsGiven) {
  const Error error = NewError(ErrConflict(), "libvirt_conflict", "", zarn::NewError("busy"));
  const HypervisorError* node = FindHypervisorError(Wrap("step", error));
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->PublicCode(), "libvirt_conflict");
  EXPECT_EQ(node->PublicMessage(), "");  // empty although the text is not
  EXPECT_EQ(node->message(), "busy");
  // Both answers are left unset, so a caller can tell "no opinion" from a definite value.
  EXPECT_EQ(node->Semantics(), std::nullopt);
  EXPECT_EQ(node->RequiresExecutionFence(), std::nullopt);
  EXPECT_TRUE(node->kind().SameAs(ErrConflict()));

  auto public_code = [](const ErrorNode& n) { return n.PublicCode(); };
  // FindAnswer puts the question to the nodes of the chain, so the code is found although the
  // outer wrapper has none.
  EXPECT_EQ(FindAnswer(Wrap("outer", error), public_code), "libvirt_conflict");
}

TEST(HypervisorErrorTest, PlainNewErrorStaysAvailable) {
  // Inside the package both constructors are visible.
  const Error plain = NewError("plain failure");
  EXPECT_EQ(plain.message(), "plain failure");
  EXPECT_EQ(FindHypervisorError(plain), nullptr);
}

}  // namespace
}  // namespace zarn::hypervisor
