/*
 * Makes signed POST calls to one panel endpoint and offers two small text helpers. A call builds
 * the request head, draws a nonce, signs, and then sends, stopping at the first step that fails.
 * The same head and body go to signing and to sending, so the bytes signed are the bytes sent.
 */
#include "gateway/internal/panel/signed_call.h"

#include "gateway/internal/protocol/hmac.h"
#include "wire/signing.h"

namespace zarn::gateway::panel {

PanelCaller::PanelCaller(PanelUrl endpoint, std::string secret, std::unique_ptr<HttpClient> client,
                         const Clock& clock)
    : endpoint_(std::move(endpoint)), secret_(std::move(secret)), client_(std::move(client)), clock_(&clock) {}

Result<std::unique_ptr<PanelCaller>> PanelCaller::New(const PanelUrl& endpoint, std::string_view secret,
                                                      std::chrono::nanoseconds timeout, const Clock& clock) {
  // The client's own error is passed on unchanged, unlike the failures in Post.
  Result<std::unique_ptr<HttpClient>> client = HttpClient::New(endpoint, timeout);
  if (!client) return Fail(client.error());
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<PanelCaller>(new PanelCaller(endpoint, std::string(secret), std::move(*client), clock));
}

Result<HttpAnswer> PanelCaller::Post(const Context& ctx, std::string_view body, const CallErrors& errors) const {
  wire::RequestHead request{
      .method = "POST",
      .url = wire::RequestUrl{.path = endpoint_.path, .raw_path = "", .raw_query = ""},
      .headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
  };
  Result<std::string> nonce = wire::RandomNonce();
  if (!nonce) return Fail(errors.nonce);
  // Signing adds its headers to the request, so it must come before Send.
  if (!protocol::Sign(request, body, secret_, *nonce, protocol::GatewayActor(), clock_->Now())) {
    return Fail(errors.sign);
  }
  Result<HttpAnswer> answer = client_->Send(ctx, request, body, kMaxPanelAnswerBytes);
  if (!answer) return Fail(errors.no_answer);
  return answer;
}

std::string WithPath(const PanelUrl& url, std::string_view path) {
  return url.scheme + "://" + url.authority + std::string(path);
}

bool OnlyWhiteSpace(std::string_view text) {
  // Empty text also counts as white space, because nothing else is found in it.
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace zarn::gateway::panel
