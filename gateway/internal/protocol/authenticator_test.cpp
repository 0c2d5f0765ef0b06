/*
 * Signs requests with the gateway's own signing code, damages or replays them, and checks what the
 * authenticator answers. A fake clock and an in-memory store stand behind each authenticator, so
 * time is set by hand and nonce use can be inspected. Most refusals start from a valid signed
 * request and change one thing. Changes to the actor header are signed again, because a stale
 * signature would hide the actor check.
 */
#include "gateway/internal/protocol/authenticator.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>

#include "base/encoding/base64url.h"
#include "base/text/ascii.h"
#include "gateway/internal/protocol/hmac.h"
#include "wire/signing.h"

namespace zarn::gateway::protocol {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using wire::Canonical;
using wire::kActorHeader;
using wire::kContentSha256Header;
using wire::kNonceHeader;
using wire::kSignatureHeader;
using wire::kTimestampHeader;
using wire::ParseRequestUri;
using wire::RequestTarget;
using wire::Signature;
using Request = wire::RequestHead;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef-panel";
constexpr std::string_view kBody = R"({"agent_id":"7"})";
// Deliberately off the whole second, while timestamps travel in whole seconds. A clock reading
// rounded before it reached the store would fail the last_now comparison.
const Time kNow = FromUnixSeconds(1700000000) + milliseconds(400);

// A plain store for these tests: remembers every nonce, or fails on demand.
class RecordingStore : public NonceStore {
 public:
  Result<bool> UseNonce(std::string_view nonce, Time now, Time expires_at) override {
    std::lock_guard lock(mutex);
    // A set failure returns before anything is recorded.
    if (failure) return Fail(*failure);
    last_now = now;
    last_expiry = expires_at;
    // emplace leaves an existing entry alone and reports false, which is the store's answer for a
    // used nonce. Expiry is kept but not acted on, so a nonce stays used for the store's whole
    // life.
    return used.emplace(std::string(nonce), expires_at).second;
  }
  std::mutex mutex;
  std::map<std::string, Time> used;
  std::optional<Error> failure;
  Time last_now{};
  Time last_expiry{};
};

// Member order matters: the authenticator is built from the clock and the store, so both must be
// declared before it. It keeps a pointer to this clock, so a fixture must not be copied or moved.
struct Fixture {
  FakeClock clock{kNow};
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  Authenticator authenticator = NewAuthenticator(kSecret, store, clock);
};

Request SignedRequest(std::string_view nonce = "nonce-0123456789abcdef", Time at = kNow,
                      Actor actor = Actor{.service = "php-panel"}) {
  Request request{"POST", *ParseRequestUri("/internal/agent/request"), {{"Content-Type", "application/json"}}};
  // EXPECT is used because ASSERT needs a function that returns void.
  EXPECT_TRUE(Sign(request, kBody, kSecret, nonce, actor, at).has_value());
  return request;
}

void SetLine(Request& request, std::string_view name, std::string value) { request.SetHeader(name, value); }

std::string Header(const Request& request, std::string_view name) {
  // Copies the text, since a view could dangle once the header is replaced. at(0) throws when the
  // header is absent.
  return std::string(request.HeaderValues(name).at(0));
}

// Re-signs `request` after its actor header was replaced, so only the actor
// decides the outcome.
void ResignWithActorHeader(Request& request, const std::string& actor_header) {
  request.SetHeader(kActorHeader, actor_header);
  // The digest, timestamp and nonce are taken from the request as they stand, so it must have been
  // signed once already.
  const std::string canonical =
      Canonical(request.method, RequestTarget(request), Header(request, kContentSha256Header),
                Header(request, kTimestampHeader), Header(request, kNonceHeader), actor_header);
  request.SetHeader(kSignatureHeader, Signature(kSecret, canonical));
}

TEST(AuthenticatorTest, AcceptsASignedRequestAndUsesItsNonce) {
  Fixture f;
  Request request = SignedRequest();
  // Header names in any letter case are the same header.
  for (auto& line : request.headers) {
    line.first = AsciiLower(line.first);
  }
  Result<Actor> actor = f.authenticator.Authenticate(request, kBody);
  ASSERT_TRUE(actor.has_value()) << actor.error().message();
  EXPECT_EQ(actor->service, "php-panel");
  // The store gets the same clock reading the window was checked with, and an expiry 120 s after
  // it.
  EXPECT_EQ(f.store->last_now, kNow);
  EXPECT_EQ(f.store->last_expiry, kNow + seconds(120));

  // The identical request still passes every check up to the store, so the used nonce alone
  // refuses it.
  Result<Actor> again = f.authenticator.Authenticate(request, kBody);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), NonceAlreadyUsed()));
  EXPECT_EQ(again.error().message(), "request nonce was already used");
}

TEST(AuthenticatorTest, RefusesEveryMalformedRequestWithoutUsingItsNonce) {
  struct Case {
    std::string name;
    // Changes the request, the body or both after signing.
    std::function<void(Request&, std::string& body)> spoil;
  };
  // Edits made with SetLine keep the old signature, as do those to the method, query and body. The
  // actor cases go through ResignWithActorHeader, so their signature holds and the refusal comes
  // from the actor header itself: empty, one byte over the 4096 limit, padded, or decoding to
  // something not allowed.
  const std::vector<Case> cases = {
      {"no headers", [](Request& r, std::string&) { r.headers.clear(); }},
      {"nonce on two lines",
       [](Request& r, std::string&) { r.headers.emplace_back("X-Zarn-Nonce", Header(r, kNonceHeader)); }},
      {"comma in nonce",
       [](Request& r, std::string&) { SetLine(r, kNonceHeader, Header(r, kNonceHeader) + "," + "x"); }},
      {"missing signature",
       [](Request& r, std::string&) {
         std::erase_if(r.headers, [](const auto& line) { return line.first == kSignatureHeader; });
       }},
      {"short nonce", [](Request& r, std::string&) { SetLine(r, kNonceHeader, "abc"); }},
      {"upper-case digest",
       [](Request& r, std::string&) {
         // The same hash value in other letters is refused, because digests must be written in
         // lower case.
         SetLine(r, kContentSha256Header, AsciiUpper(Header(r, kContentSha256Header)));
       }},
      {"upper-case signature",
       [](Request& r, std::string&) {
         SetLine(r, kSignatureHeader, AsciiUpper(Header(r, kSignatureHeader)));
       }},
      {"empty actor", [](Request& r, std::string&) { ResignWithActorHeader(r, ""); }},
      {"actor of 4097 bytes", [](Request& r, std::string&) { ResignWithActorHeader(r, std::string(4097, 'e')); }},
      {"padded actor", [](Request& r, std::string&) { ResignWithActorHeader(r, "e30="); }},
      {"unknown service",
       [](Request& r, std::string&) { ResignWithActorHeader(r, Base64UrlEncode(R"({"service":"billing"})")); }},
      {"negative user",
       [](Request& r, std::string&) { ResignWithActorHeader(r, Base64UrlEncode(R"({"user_id":-4})")); }},
      {"undeclared actor key",
       [](Request& r, std::string&) {
         ResignWithActorHeader(r, Base64UrlEncode(R"({"service":"php-panel","scope":"x"})"));
       }},
      {"two actor objects",
       [](Request& r, std::string&) { ResignWithActorHeader(r, Base64UrlEncode(R"({"service":"php-panel"}{})")); }},
      {"timestamp with leading zero",
       [](Request& r, std::string&) { SetLine(r, kTimestampHeader, "0" + Header(r, kTimestampHeader)); }},
      {"timestamp with plus sign",
       [](Request& r, std::string&) { SetLine(r, kTimestampHeader, "+" + Header(r, kTimestampHeader)); }},
      {"changed body", [](Request&, std::string& body) { body += " "; }},
      {"changed method", [](Request& r, std::string&) { r.method = "PUT"; }},
      {"changed query", [](Request& r, std::string&) { r.url.raw_query = "a=1"; }},
      {"wrong signature", [](Request& r, std::string&) { SetLine(r, kSignatureHeader, std::string(64, 'a')); }},
  };
  for (const Case& c : cases) {
    // A new store for each case, so the emptiness check below speaks for this case alone.
    Fixture f;
    Request request = SignedRequest();
    std::string body(kBody);
    c.spoil(request, body);
    Result<Actor> actor = f.authenticator.Authenticate(request, body);
    ASSERT_FALSE(actor.has_value()) << c.name;
    EXPECT_TRUE(Is(actor.error(), AuthenticationFailed())) << c.name << ": " << actor.error().message();
    // The message must not vary with the cause, or it would reveal which check failed.
    EXPECT_EQ(actor.error().message(), "request authentication failed") << c.name;
    // A refused request must leave its nonce available to the genuine one.
    EXPECT_TRUE(f.store->used.empty()) << c.name;
  }
}

TEST(AuthenticatorTest, ActorsThatDecode) {
  // The gateway's own service name and an actor without any fields are both accepted, so callers
  // must judge for themselves what the returned actor may do.
  for (std::string_view json : {R"({"service":"agent-gateway"})", "{}"}) {
    Fixture f;
    Request request = SignedRequest();
    ResignWithActorHeader(request, Base64UrlEncode(json));
    EXPECT_TRUE(f.authenticator.Authenticate(request, kBody).has_value()) << json;
  }
  Fixture f;
  Request request = SignedRequest();
  ResignWithActorHeader(request, std::string(4096, 'e'));  // examined, then refused as undecodable
  EXPECT_TRUE(Is(f.authenticator.Authenticate(request, kBody).error(), AuthenticationFailed()));
}

TEST(AuthenticatorTest, TimestampWindowIncludesItsBounds) {
  struct Case {
    std::chrono::nanoseconds clock_offset;  // the gateway's clock relative to the signing second
    bool accepted;
  };
  // The last two cases guard against rounding. A clock 60.001 s ahead is refused for a single
  // millisecond, and one 59.001 s behind is accepted.
  const Case cases[] = {
      {seconds(59), true},   {-seconds(59), true},  {seconds(60), true},   {-seconds(60), true},
      {seconds(61), false},  {-seconds(61), false}, {seconds(60) + milliseconds(1), false},
      {-seconds(60) + milliseconds(999), true},
  };
  // A whole second, so the header loses nothing and each offset is the exact difference that gets
  // compared.
  const Time signed_at = FromUnixSeconds(1700000000);
  for (const Case& c : cases) {
    Fixture f;
    // Takes effect although the authenticator already exists, because it reads this clock through
    // a pointer on each call.
    f.clock.Set(signed_at + c.clock_offset);
    Result<Actor> actor = f.authenticator.Authenticate(SignedRequest("nonce-0123456789abcdef", signed_at), kBody);
    EXPECT_EQ(actor.has_value(), c.accepted) << c.clock_offset.count();
  }
}

TEST(AuthenticatorTest, StoreFailureCarriesBothErrors) {
  Fixture f;
  const Error broken = NewError("store is broken");
  // The request itself is valid, so it gets as far as the store and fails there.
  f.store->failure = broken;
  Result<Actor> actor = f.authenticator.Authenticate(SignedRequest(), kBody);
  ASSERT_FALSE(actor.has_value());
  EXPECT_TRUE(Is(actor.error(), NonceStoreUnavailable()));
  // The store's own error must stay recognisable beneath the general one, so that callers can test
  // for either.
  EXPECT_TRUE(Is(actor.error(), broken));
  EXPECT_EQ(actor.error().message(), "request nonce store unavailable: store is broken");
}

TEST(AuthenticatorTest, SecretIsCopied) {
  std::string secret(kSecret);
  FakeClock clock{kNow};
  Authenticator authenticator = NewAuthenticator(secret, std::make_shared<RecordingStore>(), clock);
  // Overwrites the characters at the same length, so an authenticator that merely viewed this
  // string would now verify with the wrong secret and refuse.
  secret.assign(secret.size(), 'x');
  EXPECT_TRUE(authenticator.Authenticate(SignedRequest(), kBody).has_value());
}

}  // namespace
}  // namespace zarn::gateway::protocol
