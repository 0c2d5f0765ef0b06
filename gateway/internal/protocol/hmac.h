// Signing the gateway's own calls to the panel: the five signed-request
// headers of wire/signing.h, with the gateway's actor record (actor.h).
//
//   Result<std::string> nonce = wire::RandomNonce();
//   Result<void> signed_ok = Sign(request, body, secret, *nonce, GatewayActor(), clock.Now());
//
// Verification is in authenticator.h. Sign is stateless and safe to call
// from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/time/time.h"
#include "gateway/internal/protocol/actor.h"
#include "wire/request.h"

namespace zarn::gateway::protocol {

// Adds the five headers to `request`, each replacing earlier lines of the
// same name, signing `body` (the exact bytes that will be sent) at `at`
// (whole Unix seconds). Fails with InvalidSigningParameters(), touching no
// header, for a secret under wire::kMinSecretBytes or a nonce of the wrong
// form.
Result<void> Sign(wire::RequestHead& request, std::string_view body, std::string_view secret,
                  std::string_view nonce, const Actor& actor, Time at);

const Error& InvalidSigningParameters();  // "invalid signing parameters"

}  // namespace zarn::gateway::protocol
