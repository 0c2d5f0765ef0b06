/*
 * Runs RemoteImageSource against a real HTTPS server on loopback and checks both what the caller
 * gets and what the server saw. One server, with certificates made for the run, is shared by the
 * suite; its routes and request log carry over from test to test, so tests use paths of their own
 * or compare counts before and after. Most tests dial loopback through LoopbackSource, whose
 * filter accepts every address, while others put in the production filter or a recording one to
 * watch how addresses are chosen.
 */
#include "agent/hypervisor/catalog/source_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/hypervisor/checks/source_rules.h"
#include "agent/hypervisor/download_address.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "base/crypto/sha256.h"
#include "testing/https/image_server.h"

namespace zarn::hypervisor {
namespace {

using testing::ImageRoute;
using testing::ImageServer;
using testing::ImageServerCertificates;

const std::string kToken = "abcdefghijklmnopqrstuvwxyz.0_~-9";  // 32 allowed characters

// Resolves "images.test" (the name in the test certificate) to loopback.
Result<std::vector<std::string>> ResolveToLoopback(const Context&, std::string_view host) {
  // Other names fail here, so a test cannot reach the real network through a lookup by this
  // resolver.
  if (host == "images.test") return std::vector<std::string>{"127.0.0.1"};
  return Fail(NewError("lookup " + std::string(host) + ": no such host"));
}

// Repeats the filter of source_client.cpp, which sits in an unnamed namespace there and cannot be
// named from this file.
bool ProductionFilter(std::string_view text) {
  std::optional<IpAddress> address = IpAddress::Parse(text);
  return address && RemoteAddressAllowed(*address);
}

// A source that may dial the test server on loopback.
std::unique_ptr<RemoteImageSource> LoopbackSource(net::HttpsGetLimits limits = {}) {
  // Limits a test leaves out keep their defaults, so each timeout test shortens just the one it is
  // about.
  return RemoteImageSource::ForTesting(
      {.address_allowed = [](std::string_view) { return true; }, .resolver = ResolveToLoopback, .limits = limits});
}

// The whole body, read in pieces.
Result<std::string> ReadBody(ImageResponse& answer) {
  std::string body;
  std::vector<char> buffer(64 * 1024);
  while (true) {
    Result<size_t> got = answer.Read(Background(), buffer);
    // A failed read drops the bytes gathered so far; a caller gets the whole body or an error.
    if (!got) return Fail(got.error());
    // A read of zero bytes marks the end of the body, so it must be told apart from an error
    // first.
    if (*got == 0) return body;
    body.append(buffer.data(), *got);
  }
}

class RemoteImageSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<ImageServerCertificates> made = testing::MakeImageServerCertificates();
    ASSERT_TRUE(made.has_value()) << made.error().message();
    certificates_ = new ImageServerCertificates(std::move(*made));
    // OpenSSL takes its default CA file from this variable, so it has to be set before the first
    // client request; without it the certificates made above would not verify.
    setenv("SSL_CERT_FILE", certificates_->ca_file.c_str(), 1);
    Result<std::unique_ptr<ImageServer>> server = ImageServer::Start({.certificates = certificates_});
    ASSERT_TRUE(server.has_value()) << server.error().message();
    // Held as a raw pointer because the server outlives this function and serves the whole suite;
    // TearDownTestSuite deletes it.
    server_ = server->release();
  }
  static void TearDownTestSuite() {
    // The server was started with a pointer to the certificates, so it goes first.
    delete server_;
    delete certificates_;
  }

  // A file of `size` pseudo-random bytes in the certificates' directory.
  static std::string WriteImage(const std::string& name, size_t size, std::string* content) {
    // Seeded with the size, so a given size yields the same bytes in every run and a failure can
    // be repeated.
    std::mt19937_64 random(size);
    content->resize(size);
    for (char& c : *content) c = static_cast<char>(random());
    const std::string path = certificates_->directory + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // path is handed out for serving.
    std::ofstream(path, std::ios::binary) << *content;
    return path;
  }

  // Counts over the whole life of the shared server, not just the running test. Matching by prefix
  // also finds paths logged with a query, and the numbered hops of one redirect chain.
  static size_t RequestsFor(std::string_view prefix) {
    Result<std::vector<testing::ImageRequest>> seen = server_->Requests();
    EXPECT_TRUE(seen.has_value());
    size_t count = 0;
    for (const auto& request : *seen) count += request.path.starts_with(prefix) ? 1 : 0;
    return count;
  }

  static inline ImageServerCertificates* certificates_ = nullptr;
  static inline ImageServer* server_ = nullptr;
};

TEST_F(RemoteImageSourceTest, StreamsTheExactBytesByHostName) {
  std::string content;
  // 3 MiB fill the 64 KiB buffer of ReadBody 48 times; the 17 extra bytes make the length no
  // multiple of it, so a lost or padded tail would show.
  const std::string path = WriteImage("exact.raw", 3 * 1024 * 1024 + 17, &content);
  ASSERT_TRUE(server_->Route("/exact.raw", {.file = path}));

  Result<std::unique_ptr<ImageResponse>> answer =
      LoopbackSource()->Get(Background(), server_->UrlOn("images.test", "/exact.raw?v=1"), "");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ((*answer)->status(), 200);
  EXPECT_EQ((*answer)->content_length(), static_cast<int64_t>(content.size()));
  Result<std::string> body = ReadBody(**answer);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), content.size());
  // Comparing digests keeps the output of a mismatch short, where comparing the bodies would print
  // megabytes.
  EXPECT_EQ(Sha256Hex(*body), Sha256Hex(content));

  Result<std::vector<testing::ImageRequest>> seen = server_->Requests();
  ASSERT_TRUE(seen);
  // Requests are logged in order and this test sends just one, so the last entry is its own.
  const testing::ImageRequest& request = seen->back();
  // The route was set without a query, yet the query has to arrive at the server with the path.
  EXPECT_EQ(request.path, "/exact.raw?v=1");
  EXPECT_EQ(request.Header("Host"), "images.test:" + std::to_string(server_->port()));
  // No compressed form is asked for, as the source does not decode and the bytes must equal the
  // file.
  EXPECT_EQ(request.Header("Accept-Encoding"), "");
  EXPECT_EQ(request.Header("Authorization"), "");
}

TEST_F(RemoteImageSourceTest, SendsTheTokenAsBearer) {
  ASSERT_TRUE(server_->Route("/private.raw", {.body = "secret image"}));
  Result<std::unique_ptr<ImageResponse>> answer =
      LoopbackSource()->Get(Background(), server_->Url("/private.raw"), kToken);
  ASSERT_TRUE(answer) << answer.error().message();
  Result<std::vector<testing::ImageRequest>> seen = server_->Requests();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->back().path, "/private.raw");
  // Checks the value as the server received it, with the scheme word and the single space.
  EXPECT_EQ(seen->back().Header("Authorization"), "Bearer " + kToken);
}

TEST_F(RemoteImageSourceTest, RedirectPolicy) {
  ASSERT_TRUE(server_->Route("/landed.raw", {.body = "landed"}));
  struct Case {
    std::string name;
    int hops;
    std::string token;
    std::string target;        // "" for the test server's /landed.raw
    const Error* refusal;      // nullptr: followed to the end
    std::string refusal_code;  // or a public code in the chain
    // Requests for the final target are not counted, as its path lies outside the chain's prefix.
    size_t requests;           // requests the chain's hops received
  };
  const std::string http_target = "http://127.0.0.1:" + std::to_string(server_->port()) + "/landed.raw";
  // With four hops the fifth request fetches /landed.raw, so the chain itself sees 4. With five,
  // the fifth answer is again a redirect and is refused, after 5 requests. The token case stops at
  // the first answer. The last two follow the chain to its end and refuse the target before it is
  // requested: one is not HTTPS, the other carries a fragment.
  const std::vector<Case> cases = {
      {"four", 4, "", "", nullptr, "", 4},
      {"five", 5, "", "", &TooManyRedirects(), "", 5},
      {"token", 1, kToken, "", &RedirectWithToken(), "", 1},
      {"plain-http", 2, "", http_target, nullptr, "invalid_source_url", 2},
      {"fragment", 1, "", server_->Url("/landed.raw#x"), nullptr, "invalid_source_url", 1},
  };
  for (const Case& c : cases) {
    // A prefix for each case keeps the counts apart in the shared log.
    const std::string prefix = "/" + c.name + "-hop";
    Result<std::string> first =
        server_->RedirectChain(prefix, c.hops, c.target.empty() ? server_->Url("/landed.raw") : c.target);
    ASSERT_TRUE(first) << first.error().message();
    Result<std::unique_ptr<ImageResponse>> answer = LoopbackSource()->Get(Background(), *first, c.token);
    if (c.refusal == nullptr && c.refusal_code.empty()) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
      EXPECT_EQ((*answer)->status(), 200) << c.name;
      EXPECT_EQ(ReadBody(**answer).value_or(""), "landed") << c.name;
    } else {
      ASSERT_FALSE(answer) << c.name;
      if (c.refusal != nullptr) {
        // Get wraps the refusal in a text naming the redirecting host, so it is looked for in the
        // chain and not compared directly.
        EXPECT_TRUE(Is(answer.error(), *c.refusal)) << c.name << ": " << answer.error().message();
      }
      if (!c.refusal_code.empty()) {
        // Here the refusal comes from the URL check itself, and its public code must still be
        // found beneath the wrapping.
        const HypervisorError* failure = FindHypervisorError(answer.error());
        ASSERT_NE(failure, nullptr) << c.name << ": " << answer.error().message();
        EXPECT_EQ(failure->code(), c.refusal_code) << c.name;
      }
    }
    EXPECT_EQ(RequestsFor(prefix), c.requests) << c.name;
  }
}

TEST_F(RemoteImageSourceTest, RelativeRedirectIsResolvedAgainstTheSource) {
  ASSERT_TRUE(server_->Route("/relative/landed.raw", {.body = "relative"}));
  // "landed.raw" must become /relative/landed.raw. Resolved against the root it would hit the
  // /landed.raw of another test, whose body differs, so the body shows which one was fetched.
  ASSERT_TRUE(server_->Route("/relative/start", {.status = 301, .headers = {{"Location", "landed.raw"}}}));
  Result<std::unique_ptr<ImageResponse>> answer =
      LoopbackSource()->Get(Background(), server_->Url("/relative/start"), "");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(ReadBody(**answer).value_or(""), "relative");
}

// What the source hands on as it came: refusing such answers is the
// download's job.
TEST_F(RemoteImageSourceTest, PassesStatusHeadersAndBodyThroughUnchanged) {
  // The length is given because the fourth byte is zero: built from the literal alone, the string
  // would end after three bytes. A client that decoded the body could not return these 13 bytes.
  const std::string gzip_bytes("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03raw", 13);
  ASSERT_TRUE(server_->Route("/partial", {.status = 206, .body = "part"}));
  ASSERT_TRUE(server_->Route("/gzip", {.headers = {{"Content-Encoding", "gzip"}}, .body = gzip_bytes}));
  ASSERT_TRUE(server_->Route("/identity", {.headers = {{"Content-Encoding", "  IdEnTiTy "}}, .body = "plain"}));
  ASSERT_TRUE(server_->Route("/unsized", {.body = "no length given", .no_content_length = true}));
  ASSERT_TRUE(server_->Route("/redirect-without-location", {.status = 302, .body = "stay"}));
  struct Case {
    std::string path;
    int status;
    std::string encoding;
    int64_t content_length;
    std::string body;
  };
  // A content length of -1 stands for an answer that announced none. The 302 has no Location, so
  // Get returns it with its body instead of following or refusing it.
  for (const Case& c : std::vector<Case>{
           {"/partial", 206, "", 4, "part"},
           {"/gzip", 200, "gzip", 13, gzip_bytes},
           {"/identity", 200, "IdEnTiTy", 5, "plain"},  // blanks around a value are no part of it
           {"/unsized", 200, "", -1, "no length given"},
           {"/redirect-without-location", 302, "", 4, "stay"},
       }) {
    Result<std::unique_ptr<ImageResponse>> answer = LoopbackSource()->Get(Background(), server_->Url(c.path), "");
    ASSERT_TRUE(answer) << c.path << ": " << answer.error().message();
    EXPECT_EQ((*answer)->status(), c.status) << c.path;
    // Asked for in lower case although the routes set it capitalised: header names match
    // regardless of case.
    EXPECT_EQ((*answer)->header("content-encoding"), c.encoding) << c.path;
    EXPECT_EQ((*answer)->content_length(), c.content_length) << c.path;
    // The substitute text differs from each expected body, so a failed read cannot pass for a
    // short or empty one.
    EXPECT_EQ(ReadBody(**answer).value_or("<failed>"), c.body) << c.path;
  }
}

TEST_F(RemoteImageSourceTest, BodyLengthAgainstContentLength) {
  // Shorter than announced: the read fails once the connection ends.
  ASSERT_TRUE(server_->Route("/short", {.body = "0123456789", .content_length = 20}));
  // Get succeeds because the headers are complete; the missing ten bytes can only show while the
  // body is read.
  Result<std::unique_ptr<ImageResponse>> short_answer =
      LoopbackSource()->Get(Background(), server_->Url("/short"), "");
  ASSERT_TRUE(short_answer) << short_answer.error().message();
  EXPECT_EQ((*short_answer)->content_length(), 20);
  std::vector<char> buffer(64);
  // The bytes that did arrive are delivered first, and the error waits for the next read.
  Result<size_t> got = (*short_answer)->Read(Background(), buffer);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(std::string(buffer.data(), *got), "0123456789");
  for (int again = 0; again < 2; ++again) {  // and stays failed
    Result<size_t> after_end = (*short_answer)->Read(Background(), buffer);
    ASSERT_FALSE(after_end);
    EXPECT_EQ(after_end.error().message(), "unexpected EOF in response body");
  }

  // Longer than announced: the body ends at the Content-Length.
  ASSERT_TRUE(server_->Route("/long", {.body = "0123456789", .content_length = 4}));
  Result<std::unique_ptr<ImageResponse>> long_answer = LoopbackSource()->Get(Background(), server_->Url("/long"), "");
  ASSERT_TRUE(long_answer) << long_answer.error().message();
  EXPECT_EQ(ReadBody(**long_answer).value_or("<failed>"), "0123");
}

TEST_F(RemoteImageSourceTest, SlowHeadersTimeOutAndCancelEndsTheWait) {
  ASSERT_TRUE(server_->Route("/slow", {.body = "late", .header_delay_seconds = 4}));
  const auto started = std::chrono::steady_clock::now();
  Result<std::unique_ptr<ImageResponse>> answer =
      LoopbackSource({.response_headers = std::chrono::milliseconds(500)})->Get(Background(), server_->Url("/slow"), "");
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().message().find("timeout"), std::string::npos) << answer.error().message();
  // Three seconds lie between the 0.5 s limit and the server's 4 s delay, so passing means the
  // client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  // The whole-request limit holds the headers too.
  answer = LoopbackSource({.whole_request = std::chrono::milliseconds(500)})->Get(Background(), server_->Url("/slow"), "");
  ASSERT_FALSE(answer);
  // Still measured from the first request, so the bound covers both waits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6));

  // ... over all redirects: two hops of 0.6 s each outlast one second.
  for (int hop = 1; hop <= 2; ++hop) {
    // The first hop leads to the second, the second to /late-landed. After the first some 400 ms
    // of the limit remain, less than the 600 ms the second takes, whereas a limit restarted per
    // hop would let the Get succeed.
    const std::string next = hop == 1 ? server_->Url("/late-hop2") : server_->Url("/late-landed");
    ASSERT_TRUE(server_->Route("/late-hop" + std::to_string(hop),
                               {.status = 302, .headers = {{"Location", next}}, .header_delay_seconds = 0.6}));
  }
  ASSERT_TRUE(server_->Route("/late-landed", {.body = "late"}));
  answer = LoopbackSource({.whole_request = std::chrono::milliseconds(1000)})
               ->Get(Background(), server_->Url("/late-hop1"), "");
  ASSERT_FALSE(answer);
  // Shows that time ran out during the hops and not while fetching the target.
  EXPECT_EQ(RequestsFor("/late-landed"), 0u);

  // The caller's context.
  auto [ctx, cancel] = WithCancel(Background());
  // Cancels after 300 ms, well within the 4 s for which the server holds back the headers, so the
  // Get is waiting when it happens.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  // Taken just before the Get starts, so the bound below includes the 300 ms before the cancel.
  const auto cancelled_at = std::chrono::steady_clock::now();
  answer = LoopbackSource()->Get(ctx, server_->Url("/slow"), "");
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), Canceled())) << answer.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(3));
}

TEST_F(RemoteImageSourceTest, RefusesWrongHostAndExpiredCertificates) {
  ASSERT_TRUE(server_->Route("/a.raw", {.body = "trusted"}));
  for (ImageServer::Certificate certificate : {ImageServer::Certificate::kWrongHost, ImageServer::Certificate::kExpired}) {
    // A second server for each bad certificate, so the shared one keeps its valid certificate for
    // the other tests.
    Result<std::unique_ptr<ImageServer>> other = ImageServer::Start({.certificates = certificates_, .certificate = certificate});
    ASSERT_TRUE(other) << other.error().message();
    ASSERT_TRUE((*other)->Route("/a.raw", {.body = "untrusted"}));
    // Both URL forms are tried: an expired certificate must fail even under the name it was issued
    // for.
    for (const std::string& url : {(*other)->Url("/a.raw"), (*other)->UrlOn("images.test", "/a.raw")}) {
      Result<std::unique_ptr<ImageResponse>> answer = LoopbackSource()->Get(Background(), url, "");
      ASSERT_FALSE(answer) << url;
      // The text ties the failure to certificate checking; a refused connection would fail the Get
      // too, but prove nothing here.
      EXPECT_NE(answer.error().message().find("certificate verify failed"), std::string::npos)
          << answer.error().message();
    }
    Result<std::vector<testing::ImageRequest>> seen = (*other)->Requests();
    ASSERT_TRUE(seen);
    // The handshake fails before a request is sent, so neither path nor headers reach a server
    // that did not prove its identity.
    EXPECT_TRUE(seen->empty());
  }
}

TEST_F(RemoteImageSourceTest, ProductionFilterRefusesLoopbackBeforeConnecting) {
  ASSERT_TRUE(server_->Route("/local.raw", {.body = "local"}));
  // Built by the public constructor, the one production uses, so its own filter is in force and
  // not a test's.
  RemoteImageSource source;
  // Loopback in four spellings: a name that needs a lookup, plain IPv4, IPv4 mapped into IPv6, and
  // IPv6.
  for (const char* host : {"localhost", "127.0.0.1", "[::ffff:127.0.0.1]", "[::1]"}) {
    Result<std::unique_ptr<ImageResponse>> answer = source.Get(Background(), server_->UrlOn(host, "/local.raw"), "");
    ASSERT_FALSE(answer) << host;
    EXPECT_TRUE(Is(answer.error(), net::OnlyBlockedAddresses())) << host << ": " << answer.error().message();
  }
  // The error alone would not show whether a connection was made first; the server's log does.
  EXPECT_EQ(RequestsFor("/local.raw"), 0u);
}

TEST_F(RemoteImageSourceTest, DialsOnlyTheFirstAcceptedAddress) {
  ASSERT_TRUE(server_->Route("/choice.raw", {.body = "chosen"}));
  struct Case {
    std::vector<std::string> resolved;
    // The address expected to be dialled stands first, as the check at the end of the loop looks
    // for the first entry.
    std::vector<std::string> accepted;  // by the test's filter
    bool reaches_server;
    bool only_blocked;
  };
  for (const Case& c : std::vector<Case>{
           // The blocked first address is skipped, the second dialled.
           {{"192.0.2.1", "127.0.0.1"}, {"127.0.0.1"}, true, false},
           // The first accepted address is the only one tried, even when it fails.
           {{"127.0.0.2", "127.0.0.1"}, {"127.0.0.2", "127.0.0.1"}, false, false},
           {{"192.0.2.1", "10.0.0.1"}, {}, false, true},
       }) {
    // Records each address the filter is asked about, in order. The lambdas hold references to
    // this and to the case, which is sound because the source ends with the same loop pass.
    std::vector<std::string> judged;
    auto source = RemoteImageSource::ForTesting({
        .address_allowed =
            [&](std::string_view address) {
              judged.emplace_back(address);
              return std::find(c.accepted.begin(), c.accepted.end(), address) != c.accepted.end();
            },
        .resolver = [&](const Context&, std::string_view) -> Result<std::vector<std::string>> { return c.resolved; },
        .limits = {.connect = std::chrono::milliseconds(2000)},
    });
    // The cases share one path, so only the growth of the count belongs to this one.
    const size_t before = RequestsFor("/choice.raw");
    Result<std::unique_ptr<ImageResponse>> answer =
        source->Get(Background(), server_->UrlOn("images.test", "/choice.raw"), "");
    const std::string label = c.resolved[0] + "," + c.resolved[1];
    EXPECT_EQ(answer.has_value(), c.reaches_server) << label;
    EXPECT_EQ(RequestsFor("/choice.raw") - before, c.reaches_server ? 1u : 0u) << label;
    if (!answer) {
      EXPECT_EQ(Is(answer.error(), net::OnlyBlockedAddresses()), c.only_blocked) << label;
    }
    // Judged in the resolver's order, up to the first accepted one.
    const size_t first_accepted = c.accepted.empty() ? c.resolved.size()
                                                     : static_cast<size_t>(std::find(c.resolved.begin(),
                                                                                     c.resolved.end(), c.accepted[0]) -
                                                                           c.resolved.begin()) + 1;
    // first_accepted is a count, the accepted address included: 2 in the first case, 1 in the
    // second, and 2 in the third, where both are judged because none is accepted.
    EXPECT_EQ(judged, std::vector<std::string>(c.resolved.begin(), c.resolved.begin() + first_accepted)) << label;
  }
}

TEST_F(RemoteImageSourceTest, ProductionFilterJudgesMappedAddressesAsIPv4) {
  auto source = RemoteImageSource::ForTesting({
      .address_allowed = ProductionFilter,
      .resolver = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
        // Three IPv4 addresses in mapped form (loopback, private, documentation range) and a
        // link-local one with a zone. Each must be refused: a single accepted one would be
        // dialled, and the error would then be a different one.
        return std::vector<std::string>{"::ffff:127.0.0.1", "::ffff:10.1.2.3", "::ffff:192.0.2.1", "fe80::1%lo"};
      },
  });
  Result<std::unique_ptr<ImageResponse>> answer =
      source->Get(Background(), server_->UrlOn("images.test", "/choice.raw"), "");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(Is(answer.error(), net::OnlyBlockedAddresses())) << answer.error().message();
}

TEST_F(RemoteImageSourceTest, UrlThatIsNoRequestIsRefusedBeforeAnyLookup) {
  bool resolved = false;
  // The filter accepts everything and the resolver would answer, so a refusal can only come from
  // the check of the URL.
  auto source = RemoteImageSource::ForTesting({
      .address_allowed = [](std::string_view) { return true; },
      .resolver = [&](const Context&, std::string_view) -> Result<std::vector<std::string>> {
        resolved = true;
        return std::vector<std::string>{"127.0.0.1"};
      },
  });
  // In turn: not HTTPS, user information before the host, an empty host, and text that is no URL.
  for (const char* url : {"http://images.test/a", "https://user@images.test/a", "https:///a", "not a url"}) {
    Result<std::unique_ptr<ImageResponse>> answer = source->Get(Background(), url, "");
    ASSERT_FALSE(answer) << url;
    EXPECT_TRUE(Is(answer.error(), ImageRequestInvalid())) << url << ": " << answer.error().message();
  }
  // Checked after the loop, so it covers the four URLs together.
  EXPECT_FALSE(resolved);
}

}  // namespace
}  // namespace zarn::hypervisor
