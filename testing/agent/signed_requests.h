// Test support (tests and benchmarks only): requests signed the way the
// panel signs them (wire/signing.h), for tests that drive a built agent, its
// request API or its control channel, or the gateway's internal endpoint.
//
//   std::string message = SignedRequestMessage(kSecret, "req-1", "GET", "/v1/health", "",
//                                              auth::Actor{.user_id = 5});
//   gateway->Send(message);
//
// Every call signs anew: a fresh nonce and the current time, so no two
// messages are replays of each other.
#pragma once

#include <string>
#include <string_view>

#include "agent/auth/actor.h"
#include "base/json/writer.h"
#include "base/time/time.h"
#include "wire/request.h"
#include "wire/signing.h"

namespace zarn::testing {

// `text` as a JSON string, quotes and escapes included.
inline std::string JsonQuoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// The five signed-request headers of one request (timestamp, nonce, body
// digest, actor, signature, in that order), signed now with `secret` and a
// fresh nonce. `target` is signed exactly as given.
inline wire::HeaderList SignedHeaders(std::string_view method, std::string_view target, std::string_view body,
                                      std::string_view secret, const std::string& actor_header) {
  const std::string timestamp = std::to_string(UnixSeconds(SystemClock().Now()));
  const std::string nonce = wire::RandomNonce().value();
  const std::string digest = wire::BodyDigest(body);
  const std::string signature =
      wire::Signature(secret, wire::Canonical(method, target, digest, timestamp, nonce, actor_header));
  return {{std::string(wire::kTimestampHeader), timestamp},
          {std::string(wire::kNonceHeader), nonce},
          {std::string(wire::kContentSha256Header), digest},
          {std::string(wire::kActorHeader), actor_header},
          {std::string(wire::kSignatureHeader), signature}};
}

// A control channel "request" message with id `id`, signed now with
// `secret` for `actor`.
inline std::string SignedRequestMessage(std::string_view secret, const std::string& id, const std::string& method,
                                        const std::string& target, const std::string& body, const auth::Actor& actor) {
  std::string headers;
  for (const auto& [name, value] : SignedHeaders(method, target, body, secret, auth::EncodeActorHeader(actor))) {
    headers += (headers.empty() ? "{" : ",") + JsonQuoted(name) + ":" + JsonQuoted(value);
  }
  headers += "}";
  return R"({"type":"request","id":)" + JsonQuoted(id) + R"(,"method":)" + JsonQuoted(method) +
         R"(,"request_target":)" + JsonQuoted(target) + R"(,"body":)" + JsonQuoted(body) + R"(,"headers":)" +
         headers + "}";
}

}  // namespace zarn::testing
