/*
 * Reaches into a running guest by handing JSON commands to its agent through virsh. Everything
 * goes through GuestAgentCommand, which returns the answer's "return" member or an error. File
 * access is a sequence of open, read or write, and close, tied together by the handle that the
 * agent gives out; the contents travel as base64. ParseGuestReport is separate from this and works
 * on text alone, such as what ReadGuestFile returns.
 */
#include "testing/guest/guest_agent.h"

#include <chrono>
#include <thread>

#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "base/encoding/base64url.h"

namespace zarn::testing {
namespace {

using hypervisor::testing::ShellQuote;
using hypervisor::testing::Virsh;

// Standard base64 (the agent's buf-b64) through the one base64 decoder of
// base/: the URL-safe alphabet, without padding.
Result<std::string> DecodeStandardBase64(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return Base64UrlDecode(text);
}

// Standard base64 with padding (what guest-file-write takes).
std::string EncodeStandardBase64(std::string_view bytes) {
  // Padding fills the last group to four characters: one byte encodes to two characters and gets
  // "==".
  std::string text = Base64UrlEncode(bytes);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

// Opens `path` in the guest with `mode`; the handle as text.
Result<std::string> OpenGuestFile(const std::string& domain, const std::string& path, const std::string& mode) {
  // Path and mode go into the JSON as they are, so they must not contain characters that need
  // escaping there.
  Result<json::Value> opened = GuestAgentCommand(
      domain, R"({"execute":"guest-file-open","arguments":{"path":")" + path + R"(","mode":")" + mode + R"("}})");
  if (!opened) return Fail(opened.error());
  const std::optional<double> handle_number = opened->AsNumber();
  if (!handle_number) return Fail(NewError("guest-file-open of " + path + " returned no handle"));
  // The JSON number arrives as a double; the cast keeps decimals out of the text, so that handle
  // 1000 is sent back as "1000" and not "1000.000000".
  return std::to_string(static_cast<int64_t>(*handle_number));
}

Result<json::Value> CloseGuestFile(const std::string& domain, const std::string& handle) {
  return GuestAgentCommand(domain, R"({"execute":"guest-file-close","arguments":{"handle":)" + handle + "}}");
}

// Reads the open file `handle` to its end, chunk by chunk.
Result<std::string> ReadOpenGuestFile(const std::string& domain, const std::string& handle, const std::string& path) {
  std::string content;
  for (;;) {
    // The agent keeps the position in the file, so repeating the same command moves forward:
    // 100000 bytes come as 65536 and then 34464.
    Result<json::Value> chunk = GuestAgentCommand(
        domain, R"({"execute":"guest-file-read","arguments":{"handle":)" + handle + R"(,"count":65536}})");
    if (!chunk) return Fail(chunk.error());
    const json::Value* encoded = chunk->Find("buf-b64");
    const json::Value* at_end = chunk->Find("eof");
    // AsBool is tested here for being present, not for being true: an "eof" of false is a valid
    // answer.
    if (encoded == nullptr || encoded->AsString() == nullptr || at_end == nullptr || !at_end->AsBool()) {
      return Fail(NewError("guest-file-read of " + path + " answered without buf-b64 or eof"));
    }
    Result<std::string> bytes = DecodeStandardBase64(*encoded->AsString());
    if (!bytes) return Fail(Wrap("guest-file-read of " + path, bytes.error()));
    content += *bytes;
    // An empty chunk also ends the loop, so an agent that sends no data and no end cannot keep it
    // running.
    if (*at_end->AsBool() || bytes->empty()) return content;
  }
}

}  // namespace

Result<json::Value> GuestAgentCommand(const std::string& domain, const std::string& command) {
  // The command is full of double quotes and passes through a shell, so it is quoted as one
  // argument, as is the domain.
  Result<std::string> answer = Virsh("qemu-agent-command " + ShellQuote(domain) + " --timeout " +
                                     std::to_string(kGuestAgentCommandSeconds) + " " + ShellQuote(command));
  if (!answer) return Fail(answer.error());
  Result<json::Value> parsed = json::ParseValue(*answer);
  if (!parsed) return Fail(Wrap("guest agent answer to " + command + " is not JSON: " + *answer, parsed.error()));
  const json::Value* returned = parsed->Find("return");
  // An agent that refuses a command answers with "error" instead of "return", and that becomes a
  // failure here. An empty object, as guest-ping returns, is a success.
  if (returned == nullptr) return Fail(NewError("guest agent answer to " + command + " has no return: " + *answer));
  return *returned;
}

Result<double> WaitForGuestAgent(const std::string& domain, double limit_seconds) {
  const auto started = std::chrono::steady_clock::now();
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  // The first ping goes out before the limit is looked at, so even a limit of 0 tries once.
  Result<json::Value> answer = GuestAgentCommand(domain, R"({"execute":"guest-ping"})");
  while (!answer) {
    // The limit is checked between pings and does not cut one short, so the wait can exceed it by
    // about one command. Every kind of failure is retried, and the last one is reported.
    if (seconds_since_start() >= limit_seconds) {
      return Fail(Wrap("the guest agent did not answer guest-ping within " + std::to_string(limit_seconds) + " s",
                       answer.error()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer = GuestAgentCommand(domain, R"({"execute":"guest-ping"})");
  }
  return seconds_since_start();
}

Result<std::string> ReadGuestFile(const std::string& domain, const std::string& path) {
  Result<std::string> handle = OpenGuestFile(domain, path, "r");
  if (!handle) return Fail(handle.error());
  Result<std::string> content = ReadOpenGuestFile(domain, *handle, path);
  // Closing comes before either result is examined, so a failed read does not leave the handle
  // open in the guest. The read's error is reported ahead of the close's.
  Result<json::Value> closed = CloseGuestFile(domain, *handle);
  if (!content) return Fail(content.error());
  if (!closed) return Fail(closed.error());
  return content;
}

Result<void> WriteGuestFile(const std::string& domain, const std::string& path, std::string_view content) {
  Result<std::string> handle = OpenGuestFile(domain, path, "w");
  if (!handle) return Fail(handle.error());
  // The whole content goes out in a single command, with no splitting as there is for reading.
  Result<json::Value> written = GuestAgentCommand(
      domain, R"({"execute":"guest-file-write","arguments":{"handle":)" + *handle + R"(,"buf-b64":")" +
                  EncodeStandardBase64(content) + R"("}})");
  Result<json::Value> closed = CloseGuestFile(domain, *handle);
  if (!written) return Fail(written.error());
  if (!closed) return Fail(closed.error());
  const json::Value* count = written->Find("count");
  // The agent may write less than it was given, so its count must equal the size before encoding.
  // A missing number becomes -1, which no size equals.
  if (count == nullptr || count->AsNumber().value_or(-1) != static_cast<double>(content.size())) {
    return Fail(NewError("guest-file-write of " + path + " did not write every byte"));
  }
  return {};
}

// A key with nothing after its "=" yields an empty string, while an absent key yields nullopt.
std::optional<std::string> GuestReport::Value(std::string_view key) const {
  for (const auto& [name, value] : lines) {
    if (name == key) return value;
  }
  return std::nullopt;
}

std::vector<std::string> GuestReport::Values(std::string_view key) const {
  std::vector<std::string> values;
  for (const auto& [name, value] : lines) {
    if (name == key) values.push_back(value);
  }
  return values;
}

GuestReport ParseGuestReport(std::string_view text) {
  GuestReport report;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The text moves on before the line is examined; otherwise the continue below would meet the
    // same line forever. A last line without a line break is still handled.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    // Only the first "=" separates, so "a=b=c" gives key "a" and value "b=c".
    report.lines.emplace_back(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
  }
  return report;
}

}  // namespace zarn::testing
