/*
 * Format checks that look at the length first and then at each byte; nothing is converted or
 * changed.
 */
#include "wire/agent_credentials.h"

#include "base/text/ascii.h"

namespace zarn::wire {

bool ValidAgentId(std::string_view agent_id) {
  // The limit counts digits, not value: 9999999999999999999 passes although it is above the int64
  // maximum.
  if (agent_id.empty() || agent_id.size() > 19 || agent_id.front() < '1' || agent_id.front() > '9') return false;
  for (char c : agent_id) {
    if (!IsAsciiDigit(c)) return false;
  }
  return true;
}

bool ValidAgentSecret(std::string_view secret) {
  if (secret.size() < kMinAgentSecretBytes || secret.size() > kMaxAgentSecretBytes) return false;
  for (char c : secret) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) return false;
  }
  return true;
}

}  // namespace zarn::wire
