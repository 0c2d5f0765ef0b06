// Signed requests made by an independent signer (a small Python program using
// only its standard library, as a panel would) must verify here, and our
// canonical string and signature must match its own byte for byte.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/auth/authenticator.h"
#include "base/json/binding.h"
#include "wire/signing.h"

namespace zarn::auth {
namespace {

// Both sides use this one key: the script gets it as its first argument, and the C++ side passes
// it to wire::Signature and to the authenticator. RunSigner wraps it in single quotes on a shell
// command line, so a replacement must not contain a single quote.
constexpr std::string_view kSecret = "interop-secret-0123456789-ABCDEFGHIJ-xyz";

// Each case is signed over six newline-joined fields, and all results are printed as one JSON
// object. The cases vary what the two sides could treat differently: a lower-case method, an
// escaped slash (%2F) in a path, query parameters out of alphabetical order, and actor JSON with
// odd spacing. The case index goes into the nonce hash, so cases signed within the same second
// still get different nonces.
constexpr std::string_view kSignerScript = R"PY(
import base64, hashlib, hmac, json, sys, time

secret = sys.argv[1].encode()
now = int(time.time())

def actor_header(actor_json):
    return base64.urlsafe_b64encode(actor_json.encode()).rstrip(b"=").decode()

def sign(index, method, target, body, actor_json):
    body_bytes = body.encode()
    digest = hashlib.sha256(body_bytes).hexdigest()
    timestamp = str(now)
    nonce = hashlib.sha256(("%d-%d-interop" % (now, index)).encode()).hexdigest()[:40]
    actor = actor_header(actor_json)
    canonical = "\n".join([method.upper(), target, digest, timestamp, nonce, actor])
    signature = hmac.new(secret, canonical.encode(), hashlib.sha256).hexdigest()
    return {"method": method, "target": target, "body": body, "timestamp": timestamp, "nonce": nonce,
            "content_sha256": digest, "actor": actor, "canonical": canonical, "signature": signature}

compact = lambda value: json.dumps(value, separators=(",", ":"))
cases = [
    ("GET", "/v1/vms", "", compact({"user_id": 1, "is_admin": True, "is_super_admin": False, "can_manage": False})),
    ("POST", "/v1/vms", compact({"name": "vm-\u00e9\u2713", "memory_mib": 2048, "note": "<&>"}),
     compact({"user_id": 42, "is_admin": False, "is_super_admin": False, "can_manage": True,
              "operation_id": "op-create-0001"})),
    ("DELETE", "/v1/vms/a%2Fb?force=true", "", compact({"user_id": 3})),
    ("PUT", "/v1/vms/x%20y/settings?b=2&a=1%2B1", '{"hostname": "h1"}', compact({"can_manage": True, "user_id": 5})),
    ("POST", "/v1/operations/op-fenced-0001/resolve", compact({"resolution": "applied"}),
     compact({"user_id": 0, "is_admin": False, "is_super_admin": False, "can_manage": False,
              "system_recovery": True, "operation_id": "op-fenced-0001"})),
    ("patch", "/v1/vms/~tilde/network", compact({"ipv4": "192.0.2.10"}), "{ }"),
    ("GET", "/v1/catalog/images?owner=7&kind=iso", "", '{ "user_id" : 7 , "IS_ADMIN" : false }'),
]
vectors = [sign(i, *case) for i, case in enumerate(cases)]
print(json.dumps({"vectors": vectors}))
)PY";

// Holds one dictionary returned by the script's sign(). The timestamp stays text because the
// signature covers its characters, not its numeric value.
struct Vector {
  std::string method;
  std::string target;
  std::string body;
  std::string timestamp;
  std::string nonce;
  std::string content_sha256;
  std::string actor;
  std::string canonical;
  std::string signature;

  // The table is built on the first call and lives until the program ends, so the returned
  // reference stays valid. Its key strings must be spelled like the Python dictionary keys.
  static const json::Table<Vector>& JsonTable() {
    static const json::Table<Vector> table{
        json::Field("method", &Vector::method),
        json::Field("target", &Vector::target),
        json::Field("body", &Vector::body),
        json::Field("timestamp", &Vector::timestamp),
        json::Field("nonce", &Vector::nonce),
        json::Field("content_sha256", &Vector::content_sha256),
        json::Field("actor", &Vector::actor),
        json::Field("canonical", &Vector::canonical),
        json::Field("signature", &Vector::signature),
    };
    return table;
  }
};

struct VectorSet {
  std::vector<Vector> vectors;

  static const json::Table<VectorSet>& JsonTable() {
    static const json::Table<VectorSet> table{json::Field("vectors", &VectorSet::vectors)};
    return table;
  }
};

// Runs the signer and returns its standard output.
std::string RunSigner() {
  // This has to be a writable array, because mkstemp replaces the six X characters in place with
  // the name it chose.
  char script_path[] = "/tmp/zarn-interop-signer-XXXXXX";
  const int fd = mkstemp(script_path);
  // The checks in this function are EXPECT rather than ASSERT because ASSERT macros return without
  // a value and so compile only in void functions. A failure is recorded and the code runs on to
  // its cleanup.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, kSignerScript.data(), kSignerScript.size()), static_cast<ssize_t>(kSignerScript.size()));
  close(fd);

  const std::string command = "/usr/bin/python3 " + std::string(script_path) + " '" + std::string(kSecret) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t count = 0;
  while (pipe != nullptr && (count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  // pclose waits for the interpreter to exit, so the script is removed only after Python has
  // finished with it. A zero status means a normal exit with code 0, while -1 makes the check
  // below fail when popen gave no pipe.
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  unlink(script_path);
  EXPECT_EQ(status, 0) << "the signer failed";
  return output;
}

TEST(InteropTest, RequestsSignedByAnIndependentSignerVerify) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not installed";
  const std::string output = RunSigner();
  VectorSet set;
  Result<void> decoded = json::DecodeStrict(output, set);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message() << "\n" << output;
  // This is the number of entries in the script's cases list and must change with it. It also
  // keeps an empty list from passing the loop below without checking anything.
  ASSERT_EQ(set.vectors.size(), 7u);

  // One store serves all the vectors, so a nonce repeated between two cases would be refused as a
  // replay.
  InMemoryNonceStore store;
  auto authenticator =
      Authenticator::NewWithNonceStore(kSecret, std::chrono::seconds(300), std::chrono::seconds(600), store);
  ASSERT_TRUE(authenticator.has_value());

  for (const Vector& vector : set.vectors) {
    SCOPED_TRACE(vector.method + " " + vector.target);
    Result<wire::RequestUrl> url = wire::ParseRequestUri(vector.target);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    // The target is rebuilt from the parsed URL instead of being copied from the vector. If
    // parsing lost the difference between "a%2Fb" and "a/b", the comparison below would show it.
    const std::string target = wire::RequestTarget(*url);
    EXPECT_EQ(target, vector.target);
    EXPECT_EQ(wire::BodyDigest(vector.body), vector.content_sha256);

    // The method goes in as written, so the "patch" vector matches only if it is upper-cased on
    // the way, as the script does with method.upper().
    const std::string canonical =
        wire::Canonical(vector.method, target, vector.content_sha256, vector.timestamp, vector.nonce, vector.actor);
    EXPECT_EQ(canonical, vector.canonical);
    EXPECT_EQ(wire::Signature(kSecret, canonical), vector.signature);

    wire::RequestHead head{vector.method, *url, {}};
    head.headers = {{"X-Zarn-Timestamp", vector.timestamp},
                    {"X-Zarn-Nonce", vector.nonce},
                    {"X-Zarn-Content-SHA256", vector.content_sha256},
                    {"X-Zarn-Actor", vector.actor},
                    {"X-Zarn-Signature", vector.signature}};
    Result<Actor> actor = (*authenticator)->Authenticate(head, vector.body);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(actor.has_value()) << actor.error().message();
  }
}

}  // namespace
}  // namespace zarn::auth
