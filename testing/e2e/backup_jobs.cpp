/*
 * Drives qemu-io and virsh as shell commands and reads their printed text to learn how a guest's
 * disk and jobs stand. The two image functions build on one qemu-io command line. The throttle
 * polls the QEMU monitor until a backup job appears, then sends that job a speed limit, while the
 * wait for an idle domain polls the parsed domjobinfo output. A failed command ends either poll at
 * once instead of being retried, and no state is kept between calls.
 */
#include "testing/e2e/backup_jobs.h"

#include <fmt/format.h>

#include <string_view>
#include <thread>

#include "base/json/tree.h"
#include "base/text/space.h"
#include "testing/e2e/agent_system.h"

namespace zarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;

// Both arguments are quoted for the shell, so the qemu-io command with its spaces arrives as one
// word. With `shared`, -r opens the image read-only and -U accepts that another process has it
// open.
std::string QemuIoCommand(const std::string& command, const std::string& path, bool shared) {
  return "qemu-io -f qcow2 " + std::string(shared ? "-r -U " : "") + "-c " + ShellQuote(command) + " " +
         ShellQuote(path);
}

// The id of the first QEMU job of type "backup" in a query-block-jobs
// answer; empty when there is none.
std::string BackupJobIn(std::string_view answer) {
  // An answer that does not parse or has no "return" array, such as a QEMU error reply, counts as
  // no job, so the caller keeps polling until its deadline.
  Result<json::Value> parsed = json::ParseValue(answer);
  if (!parsed) return "";
  const json::Value* jobs = parsed->Find("return");
  if (jobs == nullptr || jobs->AsArray() == nullptr) return "";
  for (const json::Value& job : *jobs->AsArray()) {
    const json::Value* type = job.Find("type");
    const json::Value* device = job.Find("device");
    if (type == nullptr || device == nullptr || type->AsString() == nullptr || device->AsString() == nullptr) continue;
    if (*type->AsString() == "backup") return *device->AsString();
  }
  return "";
}

// The value after "<label>:" on a line of `text`; empty when absent.
std::string LabelledValue(std::string_view text, std::string_view label) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // The colon must follow the label directly: "Job type:   None" gives "None" for "Job type",
    // while a longer label that merely starts the same is passed over.
    if (line.starts_with(label) && line.size() > label.size() && line[label.size()] == ':') {
      return std::string(TrimSpace(line.substr(label.size() + 1)));
    }
    start = end + 1;
  }
  return "";
}

}  // namespace

Result<void> FillImage(const std::string& path, uint8_t pattern, uint64_t length) {
  // The width of 4 counts the 0x prefix, so pattern 5 is written as 0x05.
  Result<std::string> written =
      RunShell(QemuIoCommand(fmt::format("write -P {:#04x} 0 {}", pattern, length), path, false));
  if (!written) return Fail(written.error());
  return {};
}

Result<bool> ImageHoldsPattern(const std::string& path, uint8_t pattern, uint64_t length) {
  Result<std::string> read = RunShell(QemuIoCommand(fmt::format("read -P {:#04x} 0 {}", pattern, length), path, true));
  if (!read) return Fail(read.error());
  // qemu-io exits 0 after a pattern mismatch too; it says so.
  return read->find("Pattern verification failed") == std::string::npos;
}

Result<std::string> ThrottleBackupOnceRunning(const std::string& uuid, uint64_t bytes_per_second,
                                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string job;
  while (job.empty()) {
    Result<std::string> answer = Virsh("qemu-monitor-command " + uuid + R"( '{"execute":"query-block-jobs"}')");
    if (!answer) return Fail(answer.error());
    job = BackupJobIn(*answer);
    if (!job.empty()) break;
    // Checked after the look, so even a zero timeout queries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(NewError("no backup job of " + uuid + " showed within the wait"));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Doubled braces are fmt's escape for single ones in the JSON.
  const std::string command = fmt::format(
      R"({{"execute":"block-job-set-speed","arguments":{{"device":"{}","speed":{}}}}})", job, bytes_per_second);
  Result<std::string> set = Virsh("qemu-monitor-command " + uuid + " " + ShellQuote(command));
  if (!set) return Fail(set.error());
  // QEMU's refusal is looked for in the printed reply, apart from virsh's own exit status.
  if (set->find("\"error\"") != std::string::npos) {
    return Fail(NewError("the backup job " + job + " could not be slowed down: " + *set));
  }
  return job;
}

Result<void> WaitForNoDomainJob(const std::string& uuid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Result<DomainJobInfo> info = ReadDomainJobInfo(uuid, DomainJobView::kCurrent);
    if (!info) return Fail(info.error());
    // Any other type, even a finished one, keeps the loop waiting.
    if (info->type == "None") return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(NewError("the " + info->type + " job of " + uuid + " did not end within the wait"));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

Result<DomainJobInfo> ReadDomainJobInfo(const std::string& uuid, DomainJobView view) {
  Result<std::string> text =
      Virsh("domjobinfo " + uuid + (view == DomainJobView::kLastCompletedKept ? " --completed --keep-completed" : ""));
  if (!text) return Fail(text.error());
  DomainJobInfo info{.type = LabelledValue(*text, "Job type"), .operation = LabelledValue(*text, "Operation")};
  // The type is required, so an empty one never reaches a caller; a missing operation is let
  // through.
  if (info.type.empty()) return Fail(NewError("domjobinfo printed no job type: " + *text));
  return info;
}

}  // namespace zarn::testing
