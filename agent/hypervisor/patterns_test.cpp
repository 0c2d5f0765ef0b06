/*
 * Checks the shared patterns against sample texts, through RE2::FullMatch as the backend uses
 * them. One test covers compilation of the listed patterns; the others probe the edges of the
 * UUID, display text and error code grammars.
 */
#include "agent/hypervisor/patterns.h"

#include <gtest/gtest.h>

namespace zarn::hypervisor {
namespace {

// RE2 reports a bad pattern through ok() instead of throwing, so a typing error would otherwise
// show up as matches that fail at run time. The list is written out by hand: a pattern added to
// BackendPatterns must be added here too.
TEST(PatternsTest, AllCompile) {
  const BackendPatterns& p = Patterns();
  for (const RE2* pattern :
       {&p.uuid, &p.vm_name, &p.interface_source, &p.template_id, &p.template_generation_token, &p.public_pool_key,
        &p.platform_policy_digest, &p.guest_hostname, &p.platform_rule_id, &p.root_volume_suffix, &p.catalog_key,
        &p.display_text, &p.image_sha256, &p.source_token, &p.operation_id, &p.error_code, &p.network_selector_name}) {
    EXPECT_TRUE(pattern->ok()) << pattern->pattern() << ": " << pattern->error();
  }
}

TEST(PatternsTest, CanonicalUuid) {
  const char* accepted[] = {"6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6", "6F1C2A8E-3B4D-4C5E-9F60-718293A4B5C6",
                            "6f1c2a8e-3b4d-1c5e-8f60-718293a4b5c6", "6f1c2a8e-3b4d-5c5e-bf60-718293a4b5c6"};
  const char* refused[] = {"6f1c2a8e-3b4d-6c5e-9f60-718293a4b5c6",     // version 6
                           "6f1c2a8e-3b4d-4c5e-cf60-718293a4b5c6",     // wrong variant
                           "6f1c2a8e3b4d4c5e9f60718293a4b5c6",         // no dashes
                           "6f1c2a8e-3b4d-4c5e-9f60-718293a4b5c6\n"};  // trailing text
  for (const char* uuid : accepted) EXPECT_TRUE(RE2::FullMatch(uuid, Patterns().uuid)) << uuid;
  for (const char* uuid : refused) EXPECT_FALSE(RE2::FullMatch(uuid, Patterns().uuid)) << uuid;
}

// The limit of 160 counts characters, not bytes, as RE2 reads the text as UTF-8 by default.
TEST(PatternsTest, DisplayTextRefusesControlCharacters) {
  EXPECT_TRUE(RE2::FullMatch("Debian 12 «bookworm»", Patterns().display_text));
  EXPECT_FALSE(RE2::FullMatch("tab\there", Patterns().display_text));
  EXPECT_FALSE(RE2::FullMatch("del\x7f", Patterns().display_text));
  EXPECT_FALSE(RE2::FullMatch("", Patterns().display_text));
  EXPECT_TRUE(RE2::FullMatch(std::string(160, 'a'), Patterns().display_text));
  EXPECT_FALSE(RE2::FullMatch(std::string(161, 'a'), Patterns().display_text));
}

TEST(PatternsTest, ErrorCodeIsLowerSnakeCase) {
  for (const char* code : {"vm_not_found", "a", "libvirt_error2", "x_1"}) {
    EXPECT_TRUE(RE2::FullMatch(code, Patterns().error_code)) << code;
  }
  // Each underscore must be followed by a letter or digit, which rules out "vm__x" and "vm_"; only
  // the first segment must start with a letter, so "x_1" passes and "1vm" does not.
  for (const char* code : {"Vm", "vm__x", "_vm", "vm_", "vm-x", "1vm"}) {
    EXPECT_FALSE(RE2::FullMatch(code, Patterns().error_code)) << code;
  }
}

}  // namespace
}  // namespace zarn::hypervisor
