/*
 * Checks Sign against a second implementation: a Python script run through a shell pipe computes
 * digest, actor header and signature from the same inputs, and the test compares them with the
 * headers Sign wrote. Two further tests pin the gateway's actor record and the refusal of bad
 * parameters.
 */
#include "gateway/internal/protocol/hmac.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "base/encoding/base64url.h"
#include "base/encoding/hex.h"
#include "wire/signing.h"

namespace zarn::gateway::protocol {
namespace {

// 32 bytes, the shortest length that passes: the refusal test drops one byte and expects an error.
constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";

// Computes digest, actor header and signature with Python's hashlib, hmac
// and base64, independently of this code. Arguments travel hex-encoded.
std::vector<std::string> PythonSignature(std::string_view secret, std::string_view method,
                                         std::string_view target, std::string_view body, std::string_view nonce,
                                         std::string_view actor_json, std::string_view timestamp) {
  // The shell receives this script between single quotes, so it must hold none itself. The order
  // of names in its unpacking must match the argument list of the loop below.
  static constexpr std::string_view kScript =
      "import sys, hmac, hashlib, base64, binascii\n"
      "secret, method, target, body, nonce, actor_json, ts = [binascii.unhexlify(a[1:]) for a in sys.argv[1:]]\n"
      "digest = hashlib.sha256(body).hexdigest()\n"
      "actor = base64.urlsafe_b64encode(actor_json).rstrip(b\"=\").decode()\n"
      "canonical = \"\\n\".join([method.decode().upper(), target.decode(), digest, ts.decode(), nonce.decode(), "
      "actor])\n"
      "print(digest)\nprint(actor)\nprint(hmac.new(secret, canonical.encode(), hashlib.sha256).hexdigest())\n";
  std::string command = "/usr/bin/python3 -c '" + std::string(kScript) + "'";
  for (std::string_view arg : {secret, method, target, body, nonce, actor_json, timestamp}) {
    // Hex digits need no shell quoting, whatever bytes the argument holds; the script drops the
    // "x" again with a[1:].
    command += " x" + HexLower(arg);  // "x" keeps an empty argument present
  }
  // The deleter is pclose, not fclose, so the child process is also waited for.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::vector<std::string> lines;
  char buffer[512];
  // A line over 511 characters would arrive in pieces and count as several; the digest and the
  // signature have 64 each.
  while (fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(SignTest, MatchesAnIndependentComputation) {
  struct Case {
    std::string method;
    wire::RequestUrl url;
    std::string body;
    Actor actor;
    int64_t seconds;
  };
  // The script upper-cases the method, so "post" matches only if Sign does too. The explicit
  // length 5 keeps the body's leading zero byte, at which a plain literal would end.
  const Case cases[] = {
      {"POST", {"/api/internal/cloud/agent-auth", "", ""}, R"({"agent_id":"7","agent_secret":"s"})",
       GatewayActor(), 1700000000},
      {"post", {"/api/internal/cloud/operation-completion", "", ""}, "", GatewayActor(), 1},
      {"GET", {"/v1/vms/a/b", "/v1/vms/a%2Fb", "x=1&y=%41"}, std::string("\x00\xff<&>", 5),
       Actor{.user_id = 42, .is_admin = true, .service = ""}, 1999999999},
  };
  for (const Case& c : cases) {
    // The stale nonce must be replaced rather than joined by a second line, and Accept must
    // survive.
    wire::RequestHead request{c.method, c.url, {{"Accept", "application/json"}, {"x-zarn-nonce", "stale"}}};
    ASSERT_TRUE(Sign(request, c.body, kSecret, kNonce, c.actor, FromUnixSeconds(c.seconds)).has_value());

    Result<std::string> actor_header = EncodeActorHeader(c.actor);
    ASSERT_TRUE(actor_header.has_value());
    // Target and actor JSON come from the C++ side, so what is compared here is the digest, the
    // base64 form and the signature.
    const std::vector<std::string> python =
        PythonSignature(kSecret, c.method, wire::RequestTarget(request), c.body, kNonce,
                        *Base64UrlDecode(*actor_header), std::to_string(c.seconds));
    // Without Python the list is empty; stopping here keeps python[0] to python[2] in range.
    ASSERT_EQ(python.size(), 3u) << "python3 did not run";

    auto only = [&](std::string_view name) {
      std::vector<std::string_view> values = request.HeaderValues(name);
      // EXPECT, because gtest's ASSERT cannot be used in a function that returns a value; the
      // fallback below then covers an empty list.
      EXPECT_EQ(values.size(), 1u) << name;
      return values.empty() ? std::string() : std::string(values[0]);
    };
    EXPECT_EQ(only(wire::kTimestampHeader), std::to_string(c.seconds));
    EXPECT_EQ(only(wire::kNonceHeader), kNonce);
    EXPECT_EQ(only(wire::kContentSha256Header), python[0]);
    EXPECT_EQ(only(wire::kActorHeader), python[1]);
    EXPECT_EQ(only(wire::kSignatureHeader), python[2]);
    EXPECT_EQ(only("Accept"), "application/json");
  }
}

TEST(SignTest, GatewayActorHeader) {
  wire::RequestHead request{"POST", {"/api/internal/cloud/agent-auth", "", ""}, {}};
  ASSERT_TRUE(Sign(request, "{}", kSecret, kNonce, GatewayActor(), FromUnixSeconds(5)).has_value());
  EXPECT_EQ(request.HeaderValues(wire::kActorHeader)[0], Base64UrlEncode(R"({"service":"agent-gateway"})"));
}

TEST(SignTest, RefusesBadParametersWithoutTouchingHeaders) {
  // Named strings, because Case holds only views and a temporary would be gone before the loop.
  const std::string nonce15(15, 'a');
  const std::string nonce129(129, 'a');
  struct Case {
    std::string_view secret;
    std::string_view nonce;
  };
  // One fault per case: a 31-byte secret, a nonce of 15 characters, one of 129, and one of 32 with
  // a "." in it.
  const Case cases[] = {
      {kSecret.substr(1), kNonce},
      {kSecret, nonce15},
      {kSecret, nonce129},
      {kSecret, "0123456789abcdef0123456789abcde."},
  };
  for (const Case& c : cases) {
    wire::RequestHead request{"POST", {"/x", "", ""}, {}};
    Result<void> signed_ok = Sign(request, "", c.secret, c.nonce, GatewayActor(), FromUnixSeconds(5));
    ASSERT_FALSE(signed_ok.has_value());
    EXPECT_TRUE(Is(signed_ok.error(), InvalidSigningParameters()));
    EXPECT_TRUE(request.headers.empty());
  }
}

}  // namespace
}  // namespace zarn::gateway::protocol
