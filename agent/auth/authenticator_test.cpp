/*
 * Runs the authenticator against requests that are built and signed here with the same wire
 * functions the verifier uses. A Draft holds the parts before signing, Sign turns it into a
 * request, and a test may alter either one, which separates values that were wrongly signed from
 * values changed afterwards. A fake clock and an in-memory nonce store make time and replay
 * repeatable. The large table covers acceptance and refusal. Later tests cover replay, store
 * failure, the values passed to the store, construction limits and two threads racing with one
 * nonce.
 */
#include "agent/auth/authenticator.h"

#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/base64url.h"
#include "base/text/ascii.h"
#include "wire/signing.h"

namespace zarn::auth {
namespace {

using std::chrono::seconds;
using wire::BodyDigest;
using wire::Canonical;
using wire::kActorHeader;
using wire::kContentSha256Header;
using wire::kNonceHeader;
using wire::kSignatureHeader;
using wire::kTimestampHeader;
using wire::ParseRequestUri;
using wire::RequestHead;
using wire::RequestTarget;
using wire::RequestUrl;
using wire::Signature;

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef-secret";
// Signing time of a default Draft and the fixture clock's starting point, so an unchanged request
// sits in the middle of the time window.
constexpr int64_t kNow = 1'700'000'000;
constexpr seconds kSkew{300};
// Exactly twice the skew, the smallest TTL the factory accepts for it.
constexpr seconds kNonceTtl{600};

// The parts of a request before signing. Sign() computes the digest and the
// signature unless they are given.
struct Draft {
  std::string method = "POST";
  // The escaped slash and the query put both parts of the target under the signature. One table
  // row changes only the query after signing and must be refused.
  std::string target = "/v1/vms/a%2Fb/start?force=1";
  std::string body = R"({"name":"vm-1"})";
  std::string timestamp = std::to_string(kNow);
  // Fixed, so two default drafts sent to the same store count as a replay. Tests that need two
  // accepted requests must set another nonce.
  std::string nonce = "nonce_0123456789-abcdef";
  std::string actor = EncodeActorHeader(Actor{.user_id = 7, .can_manage = true});
  // When set, this text goes into both the header and the signed string. A wrong digest is
  // therefore correctly signed, and only the digest checks can refuse it.
  std::optional<std::string> digest;
  std::string secret = std::string(kSecret);
};

struct SignedRequest {
  RequestHead head;
  std::string body;
};

// Signs the draft's values as they stand, even malformed ones. A row with a bad timestamp or nonce
// thus carries a matching signature, and its refusal must come from the check of that value.
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
SignedRequest Sign(const Draft& draft) {
  Result<RequestUrl> url = ParseRequestUri(draft.target);
  EXPECT_TRUE(url.has_value());
  const std::string digest = draft.digest.value_or(BodyDigest(draft.body));
  const std::string signature = Signature(
      draft.secret, Canonical(draft.method, RequestTarget(*url), digest, draft.timestamp, draft.nonce, draft.actor));
  SignedRequest request;
  request.head.method = draft.method;
  request.head.url = url.value_or(RequestUrl{});
  // Content-Type is not passed to Canonical, so the signature does not cover it. It stands here as
  // an ordinary header beside the five that matter.
  request.head.headers = {{"Content-Type", "application/json"},
                          {std::string(kTimestampHeader), draft.timestamp},
                          {std::string(kNonceHeader), draft.nonce},
                          {std::string(kContentSha256Header), digest},
                          {std::string(kActorHeader), draft.actor},
                          {std::string(kSignatureHeader), signature}};
  request.body = draft.body;
  return request;
}

// Compares names exactly, unlike the verifier's lookup, which ignores case. This works on requests
// from Sign, which stores the names as the wire constants spell them.
void RemoveHeader(RequestHead& head, std::string_view name) {
  std::erase_if(head.headers, [&](const auto& header) { return header.first == name; });
}

// Replaces the value of a header that is already there, and adds nothing when the name is not
// found.
void SetHeader(RequestHead& head, std::string_view name, std::string value) {
  for (auto& header : head.headers) {
    if (header.first == name) header.second = std::move(value);
  }
}

std::string ActorHeaderOfJson(std::string_view json) { return Base64UrlEncode(json); }

// gtest builds a new fixture for each test, so every test starts with an empty nonce store and the
// clock at kNow. Within one test the store keeps its nonces.
class AuthenticatorTest : public testing::Test {
 protected:
  AuthenticatorTest() : clock_(FromUnixSeconds(kNow)) {}

  // Created on first use and then reused, so all requests of a test meet the same store. The
  // creation is not synchronized, so a test with threads must call this once before starting them.
  Authenticator& authenticator() {
    if (!authenticator_) {
      auto created = Authenticator::NewWithNonceStore(kSecret, kSkew, kNonceTtl, store_, clock_);
      EXPECT_TRUE(created.has_value());
      authenticator_ = std::move(*created);
    }
    return *authenticator_;
  }

  Result<Actor> Authenticate(const SignedRequest& request) {
    return authenticator().Authenticate(request.head, request.body);
  }

  // The authenticator keeps references to the clock and the store. Declared after them, it is
  // destroyed before them.
  FakeClock clock_;
  InMemoryNonceStore store_;
  std::unique_ptr<Authenticator> authenticator_;
};

enum class Outcome { kAccepted, kUnauthorized };

// One row of the table. The two changes are plain function pointers, so the lambdas given for them
// cannot capture anything.
struct AuthCase {
  const char* name;
  void (*draft)(Draft&);                 // changes before signing
  void (*edit)(SignedRequest&);          // changes after signing
  std::chrono::nanoseconds clock_offset;  // added to the clock
  Outcome want;
};

// Stand for "no change", so the loop can call both functions without testing for null.
void NoDraftChange(Draft&) {}
void NoEdit(SignedRequest&) {}

TEST_F(AuthenticatorTest, Table) {
  // Some rows sit on exact limits. For the half-second row the window opens at kNow - 299.5 s,
  // just after the signing time of kNow - 300. For the actor size, 2 + 3070 bytes of JSON are 1024
  // groups of three and encode to 4096 characters. One more byte adds two characters without
  // padding, which gives 4098, so 4097 cannot occur.
  const AuthCase cases[] = {
      {"valid request", NoDraftChange, NoEdit, {}, Outcome::kAccepted},
      // Time window: both ends accepted, one second further refused.
      {"signed skew before the clock", [](Draft& d) { d.timestamp = std::to_string(kNow - 300); }, NoEdit, {},
       Outcome::kAccepted},
      {"signed skew after the clock", [](Draft& d) { d.timestamp = std::to_string(kNow + 300); }, NoEdit, {},
       Outcome::kAccepted},
      {"signed skew+1 before the clock", [](Draft& d) { d.timestamp = std::to_string(kNow - 301); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"signed skew+1 after the clock", [](Draft& d) { d.timestamp = std::to_string(kNow + 301); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"clock half a second past the window", [](Draft& d) { d.timestamp = std::to_string(kNow - 300); }, NoEdit,
       std::chrono::milliseconds(500), Outcome::kUnauthorized},
      {"timestamp far in the past", [](Draft& d) { d.timestamp = "-9223372036854775808"; }, NoEdit, {},
       Outcome::kUnauthorized},
      {"timestamp far in the future", [](Draft& d) { d.timestamp = "9223372036854775807"; }, NoEdit, {},
       Outcome::kUnauthorized},
      {"timestamp beyond 64 bits", [](Draft& d) { d.timestamp = "9223372036854775808"; }, NoEdit, {},
       Outcome::kUnauthorized},
      // Timestamp text must be canonical decimal.
      {"timestamp with plus", [](Draft& d) { d.timestamp = "+" + std::to_string(kNow); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"timestamp with leading zero", [](Draft& d) { d.timestamp = "0" + std::to_string(kNow); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"timestamp with fraction", [](Draft& d) { d.timestamp = std::to_string(kNow) + ".0"; }, NoEdit, {},
       Outcome::kUnauthorized},
      {"timestamp with blank", [](Draft& d) { d.timestamp = std::to_string(kNow) + " "; }, NoEdit, {},
       Outcome::kUnauthorized},
      // Body digest.
      {"empty body", [](Draft& d) { d.body.clear(); }, NoEdit, {}, Outcome::kAccepted},
      {"upper-case digest", [](Draft& d) { d.digest = AsciiUpper(BodyDigest(d.body)); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"digest of another body", [](Draft& d) { d.digest = BodyDigest("{}"); }, NoEdit, {}, Outcome::kUnauthorized},
      {"body changed after signing", NoDraftChange, [](SignedRequest& r) { r.body += " "; }, {},
       Outcome::kUnauthorized},
      {"digest of 63 characters", [](Draft& d) { d.digest = BodyDigest(d.body).substr(1); }, NoEdit, {},
       Outcome::kUnauthorized},
      // Signature.
      {"signed with another secret", [](Draft& d) { d.secret = std::string(40, 'z'); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"upper-case signature", NoDraftChange,
       [](SignedRequest& r) { SetHeader(r.head, kSignatureHeader, AsciiUpper(r.head.Header(kSignatureHeader))); },
       {}, Outcome::kUnauthorized},
      {"target changed after signing", NoDraftChange, [](SignedRequest& r) { r.head.url.raw_query = "force=0"; }, {},
       Outcome::kUnauthorized},
      {"method changed after signing", NoDraftChange, [](SignedRequest& r) { r.head.method = "PUT"; }, {},
       Outcome::kUnauthorized},
      {"method case does not matter", NoDraftChange, [](SignedRequest& r) { r.head.method = "post"; }, {},
       Outcome::kAccepted},
      // Headers: first value counts, names without regard to case, all five required.
      {"second nonce value ignored", NoDraftChange,
       [](SignedRequest& r) { r.head.headers.emplace_back(std::string(kNonceHeader), "!"); }, {},
       Outcome::kAccepted},
      {"second signature value ignored", NoDraftChange,
       [](SignedRequest& r) { r.head.headers.emplace_back("x-zarn-signature", "bad"); }, {}, Outcome::kAccepted},
      {"lower-case header names", NoDraftChange,
       [](SignedRequest& r) {
         // Names are not part of the signed string, so changing their case leaves the signature
         // valid.
         for (auto& header : r.head.headers) {
           header.first = AsciiLower(header.first);
         }
       },
       {}, Outcome::kAccepted},
      {"no timestamp", NoDraftChange, [](SignedRequest& r) { RemoveHeader(r.head, kTimestampHeader); }, {},
       Outcome::kUnauthorized},
      {"no nonce", NoDraftChange, [](SignedRequest& r) { RemoveHeader(r.head, kNonceHeader); }, {},
       Outcome::kUnauthorized},
      {"no digest", NoDraftChange, [](SignedRequest& r) { RemoveHeader(r.head, kContentSha256Header); }, {},
       Outcome::kUnauthorized},
      {"no actor", NoDraftChange, [](SignedRequest& r) { RemoveHeader(r.head, kActorHeader); }, {},
       Outcome::kUnauthorized},
      {"no signature", NoDraftChange, [](SignedRequest& r) { RemoveHeader(r.head, kSignatureHeader); }, {},
       Outcome::kUnauthorized},
      {"empty nonce first, valid second", NoDraftChange,
       [](SignedRequest& r) {
         // Placed in front, the empty value becomes the first one. The verifier must refuse it and
         // not go on to the valid nonce behind it.
         r.head.headers.insert(r.head.headers.begin(), {std::string(kNonceHeader), ""});
       },
       {}, Outcome::kUnauthorized},
      // Nonce form.
      {"nonce of 16", [](Draft& d) { d.nonce = std::string(16, 'n'); }, NoEdit, {}, Outcome::kAccepted},
      {"nonce of 128", [](Draft& d) { d.nonce = std::string(128, '-'); }, NoEdit, {}, Outcome::kAccepted},
      {"nonce of 15", [](Draft& d) { d.nonce = std::string(15, 'n'); }, NoEdit, {}, Outcome::kUnauthorized},
      {"nonce of 129", [](Draft& d) { d.nonce = std::string(129, 'n'); }, NoEdit, {}, Outcome::kUnauthorized},
      {"nonce with a dot", [](Draft& d) { d.nonce = "nonce.0123456789abcdef"; }, NoEdit, {},
       Outcome::kUnauthorized},
      // Actor.
      {"empty actor object", [](Draft& d) { d.actor = ActorHeaderOfJson("{}"); }, NoEdit, {}, Outcome::kAccepted},
      {"actor with padding", [](Draft& d) { d.actor = ActorHeaderOfJson(R"({"user_id":1})") + "="; }, NoEdit, {},
       Outcome::kUnauthorized},
      {"actor with an extra member",
       [](Draft& d) { d.actor = ActorHeaderOfJson(R"({"user_id":1,"service":"gateway"})"); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"actor header of 4096 bytes",
       [](Draft& d) { d.actor = ActorHeaderOfJson("{}" + std::string(3070, ' ')); }, NoEdit, {},
       Outcome::kAccepted},
      {"actor header of 4098 bytes",
       [](Draft& d) { d.actor = ActorHeaderOfJson("{}" + std::string(3071, ' ')); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"system recovery actor",
       [](Draft& d) { d.actor = EncodeActorHeader(Actor{.system_recovery = true, .operation_id = "op-fenced-1"}); },
       NoEdit, {}, Outcome::kAccepted},
      {"system recovery actor without operation",
       [](Draft& d) { d.actor = EncodeActorHeader(Actor{.system_recovery = true}); }, NoEdit, {},
       Outcome::kUnauthorized},
      {"system recovery actor that can manage",
       [](Draft& d) {
         // The signature over this actor is correct, so the refusal comes from decodeActor, which
         // validates what it has decoded.
         d.actor = EncodeActorHeader(Actor{.can_manage = true, .system_recovery = true, .operation_id = "op-fenced-1"});
       },
       NoEdit, {}, Outcome::kUnauthorized},
  };
  int round = 0;
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Set from kNow each time, so the offset of one row does not carry over into the next.
    clock_.Set(FromUnixSeconds(kNow) + c.clock_offset);
    Draft draft;
    // The rows share one store, so each needs its own nonce, or a second accepted row would be
    // refused as a replay. "case-nonce-0-0123456789" has 23 characters, within the accepted 16 to
    // 128. It is set before the row's own change so that the nonce rows can replace it.
    draft.nonce = "case-nonce-" + std::to_string(round++) + "-0123456789";
    c.draft(draft);
    SignedRequest request = Sign(draft);
    c.edit(request);

    Result<Actor> actor = Authenticate(request);
    if (c.want == Outcome::kAccepted) {
      ASSERT_TRUE(actor.has_value()) << actor.error().message();
      // The draft's nonce is the first value in the header list, so this also shows that an added
      // second nonce is not the one recorded.
      EXPECT_TRUE(store_.Contains(draft.nonce));
    } else {
      ASSERT_FALSE(actor.has_value());
      EXPECT_TRUE(Is(actor.error(), Unauthorized()));
      EXPECT_EQ(actor.error().message(), "unauthorized");
      // If a refused request spent its nonce, a bad copy sent first could block the genuine
      // request.
      EXPECT_FALSE(store_.Contains(draft.nonce)) << "a refused request consumed its nonce";
    }
  }
}

TEST_F(AuthenticatorTest, ReturnsTheDecodedActor) {
  Draft draft;
  const Actor sent{.user_id = 9, .is_admin = true, .operation_id = "op-12345678"};
  draft.actor = EncodeActorHeader(sent);
  Result<Actor> actor = Authenticate(Sign(draft));
  ASSERT_TRUE(actor.has_value()) << actor.error().message();
  EXPECT_EQ(*actor, sent);

  Draft empty_actor;
  // The request above has already used the default nonce in this store.
  empty_actor.nonce = "another-nonce-0123456789";
  empty_actor.actor = ActorHeaderOfJson("{}");
  actor = Authenticate(Sign(empty_actor));
  ASSERT_TRUE(actor.has_value()) << actor.error().message();
  EXPECT_EQ(*actor, Actor{});
}

TEST_F(AuthenticatorTest, WrongSignatureLeavesNonceUsableAndReplayIsRefused) {
  // Differs from the genuine request below only in its secret. Both carry the same nonce, so the
  // genuine one passes only if the forged one left it unspent.
  Draft forged;
  forged.secret = std::string(40, 'x');
  Result<Actor> actor = Authenticate(Sign(forged));
  ASSERT_FALSE(actor.has_value());
  EXPECT_TRUE(Is(actor.error(), Unauthorized()));

  const SignedRequest genuine = Sign(Draft{});
  ASSERT_TRUE(Authenticate(genuine).has_value());

  actor = Authenticate(genuine);
  ASSERT_FALSE(actor.has_value());
  EXPECT_TRUE(Is(actor.error(), NonceAlreadyUsed()));
  // Callers tell a replay from other refusals by the error, so the two must not match each other.
  EXPECT_FALSE(Is(actor.error(), Unauthorized()));
  EXPECT_EQ(actor.error().message(), "request nonce has already been used");
}

TEST_F(AuthenticatorTest, NonceStoreFailure) {
  // The request itself is valid, so it gets as far as the store and meets this failure. The
  // store's own message must follow the fixed text.
  store_.SetFailure(NewError("journal is closed"));
  Result<Actor> actor = Authenticate(Sign(Draft{}));
  ASSERT_FALSE(actor.has_value());
  EXPECT_TRUE(Is(actor.error(), NonceStoreUnavailable()));
  EXPECT_EQ(actor.error().message(), "nonce store unavailable: journal is closed");

  // An unauthorized request never reaches the store.
  Draft forged;
  // The store is still set to fail. Had it been asked, the error would be NonceStoreUnavailable
  // and not Unauthorized.
  forged.secret = std::string(40, 'x');
  actor = Authenticate(Sign(forged));
  ASSERT_FALSE(actor.has_value());
  EXPECT_TRUE(Is(actor.error(), Unauthorized()));
}

// Records what the authenticator asks of its store.
class RecordingStore : public NonceStore {
 public:
  // Answers that the nonce is fresh every time, and copies it into a string because the view
  // points into the request.
  Result<bool> UseNonce(std::string_view nonce, Time now, Time expires_at) override {
    nonce_ = nonce;
    now_ = now;
    expires_at_ = expires_at;
    return true;
  }
  std::string nonce_;
  Time now_{};
  Time expires_at_{};
};

TEST(AuthenticatorStoreTest, ConsumesTheNonceAtTheClockReadingForTheTtl) {
  // The quarter second tells the clock reading from the signing time. The store must get kNow +
  // 0.25 s and an expiry of kNow + 600.25 s, where using the signed second would give kNow and
  // kNow + 600.
  FakeClock clock(FromUnixSeconds(kNow) + std::chrono::milliseconds(250));
  RecordingStore store;
  auto authenticator = Authenticator::NewWithNonceStore(kSecret, kSkew, kNonceTtl, store, clock);
  ASSERT_TRUE(authenticator.has_value());
  const SignedRequest request = Sign(Draft{});
  ASSERT_TRUE((*authenticator)->Authenticate(request.head, request.body).has_value());
  EXPECT_EQ(store.nonce_, Draft{}.nonce);
  EXPECT_EQ(store.now_, clock.Now());
  EXPECT_EQ(store.expires_at_, clock.Now() + kNonceTtl);
}

TEST(AuthenticatorStoreTest, ConstructionChecks) {
  InMemoryNonceStore store;
  struct ConstructionCase {
    std::string secret;
    std::chrono::nanoseconds skew;
    std::chrono::nanoseconds ttl;
    std::string_view want;
  };
  constexpr std::string_view kTtlMessage = "nonce TTL must be at least twice the positive clock skew";
  // Each limit is tried on both sides: 32 bytes pass and 31 fail, and with a skew of 300 s a TTL
  // of 600 s passes and 599 s fails. A zero or negative skew fails even though the TTL is more
  // than twice as large.
  const ConstructionCase cases[] = {
      {std::string(32, 's'), seconds(300), seconds(600), ""},
      {std::string(31, 's'), seconds(300), seconds(600), "HMAC secret must contain at least 32 bytes"},
      {std::string(32, 's'), seconds(0), seconds(600), kTtlMessage},
      {std::string(32, 's'), seconds(-1), seconds(600), kTtlMessage},
      {std::string(32, 's'), seconds(300), seconds(599), kTtlMessage},
  };
  for (const ConstructionCase& c : cases) {
    auto created = Authenticator::NewWithNonceStore(c.secret, c.skew, c.ttl, store);
    EXPECT_EQ(created ? std::string() : created.error().message(), c.want);
  }
}

TEST(AuthenticatorStoreTest, SecretIsCopied) {
  InMemoryNonceStore store;
  FakeClock clock(FromUnixSeconds(kNow));
  std::string secret(kSecret);
  auto authenticator = Authenticator::NewWithNonceStore(secret, kSkew, kNonceTtl, store, clock);
  ASSERT_TRUE(authenticator.has_value());
  // Overwrites the text the factory was given, at the same length. An authenticator that had kept
  // only a view would now compute its signatures with other bytes and refuse the request, which
  // Sign signs with kSecret.
  secret.assign(secret.size(), 'x');
  const SignedRequest request = Sign(Draft{});
  EXPECT_TRUE((*authenticator)->Authenticate(request.head, request.body).has_value());
}

TEST_F(AuthenticatorTest, ConcurrentRequestsWithOneNonceAcceptExactlyOne) {
  // Fetched before any thread starts, because the first call creates the authenticator.
  Authenticator& shared = authenticator();
  // Thread timing varies from run to run, so many rounds give an overlap more chances to occur.
  // Each round has a new nonce, since the store still holds the earlier ones.
  for (int round = 0; round < 50; ++round) {
    Draft draft;
    draft.nonce = "concurrent-nonce-" + std::to_string(round);
    const SignedRequest request = Sign(draft);
    // Neither thread goes on until both have arrived, which brings the two calls close together.
    std::latch start(2);
    // The placeholder error counts as neither accepted nor replayed, so a result that was never
    // written would fail the checks below. Each thread writes only its own element, so the vector
    // needs no lock.
    std::vector<Result<Actor>> results(2, Fail(NewError("not run")));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = shared.Authenticate(request.head, request.body);
      });
    }
    // Joining comes before the results are read, and it keeps the captured locals alive until both
    // threads are done.
    for (std::thread& thread : threads) thread.join();
    int accepted = 0;
    int replayed = 0;
    for (const Result<Actor>& result : results) {
      if (result) ++accepted;
      if (!result && Is(result.error(), NonceAlreadyUsed())) ++replayed;
    }
    EXPECT_EQ(accepted, 1) << "round " << round;
    // Counted separately so that the loser must fail as a replay and not for some other reason.
    EXPECT_EQ(replayed, 1) << "round " << round;
  }
}

}  // namespace
}  // namespace zarn::auth
