/*
 * Turns a cleanup plan into fixed text and hashes that text, together with a record's identity,
 * into a hexadecimal token. The evidence is sorted when the plan is built, then encoded as JSON,
 * then digested, so the same evidence gathered in another order gives the same token, while
 * reordered steps change it. The check on result documents stands apart from this path and screens
 * text before it is decoded.
 */
#include "agent/hypervisor/inspection/token.h"

#include <algorithm>

#include "base/crypto/sha256.h"

namespace zarn::hypervisor {
namespace {

struct TokenEvidenceDocument {
  std::vector<std::string> steps;
  std::vector<std::string> evidence;

  static const json::Table<TokenEvidenceDocument>& JsonTable() {
    using R = TokenEvidenceDocument;
    static const json::Table<R> table{
        json::Field("steps", &R::steps),
        json::Field("evidence", &R::evidence),
    };
    return table;
  }
};

bool JsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

CleanupInspection NewOperationCleanupInspection(std::vector<std::string> steps, std::vector<std::string> evidence) {
  if (evidence.empty()) return {};
  std::sort(evidence.begin(), evidence.end());
  return CleanupInspection{.steps = std::move(steps), .evidence = std::move(evidence)};
}

std::string TokenEvidence(const CleanupInspection& cleanup) {
  const TokenEvidenceDocument document{.steps = cleanup.steps, .evidence = cleanup.evidence};
  // Lists of strings always encode.
  return json::Encode(document).value_or("");
}

std::string OperationInspectionToken(std::string_view kind, std::string_view evidence_text,
                                     const operation::Record& record) {
  Sha256Stream stream;
  for (std::string_view part : {kInspectionTokenDomain, std::string_view(record.operation_id),
                                std::string_view(record.resource_id), std::string_view(record.action),
                                std::string_view(record.fingerprint), kind, evidence_text}) {
    stream.Update(part);
    // The length is explicit because a view of the bare literal would stop at the NUL and hash
    // nothing; "ab","c" and "a","bc" would then feed identical bytes.
    stream.Update(std::string_view("\0", 1));
  }
  return DigestHex(stream.Finish());
}

bool EffectResultShapeAccepted(std::string_view result) {
  if (result.empty() || result.size() > kEffectResultMaxBytes) return false;
  while (!result.empty() && JsonBlank(result.front())) result.remove_prefix(1);
  while (!result.empty() && JsonBlank(result.back())) result.remove_suffix(1);
  // Trimming may leave nothing, as for "  \n", so the size test comes first: front() and back()
  // are undefined on an empty view.
  return result.size() >= 2 && result.front() == '{' && result.back() == '}';
}

}  // namespace zarn::hypervisor
