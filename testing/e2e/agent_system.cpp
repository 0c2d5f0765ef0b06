#include "testing/e2e/agent_system.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/crypto/random.h"
#include "base/encoding/base64url.h"
#include "base/encoding/hex.h"
#include "base/json/writer.h"
#include "testing/agent/holdable_configuration.h"
#include "testing/agent/signed_requests.h"
#include "testing/agent/worker_processes.h"
#include "testing/e2e/answers.h"

namespace zarn::testing {
namespace {

using namespace std::chrono_literals;

// Each role names a directory under storage/ and, with "_directory" added, a key in the request of
// ConfigureStorage.
constexpr std::string_view kStorageRoles[] = {"managed", "template", "seed", "user_iso", "rescue"};
constexpr std::string_view kGatewayTarget = "/internal/agent/request";
constexpr auto kReadyWait = 60s;
constexpr auto kAgentStopWait = 40s;

Result<void> MakeDirectory(const std::string& path, mode_t mode) {
  // A directory that exists already is accepted, as StartAll passes the one mkdtemp has made.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(NewError("mkdir " + path));
  // mkdir's mode is cut by the umask: under 027 a 0755 directory would come out as 0750. chmod
  // sets it exactly.
  if (chmod(path.c_str(), mode) != 0) return Fail(NewError("chmod " + path));
  return {};
}

Result<void> WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(NewError("open " + path));
  // A short write counts as a failure; the rest is not retried.
  const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!written) return Fail(NewError("write " + path));
  return {};
}

// The test CA alone, or <directory>/trusted-ca.pem holding it and every
// file of `extra` one after the other.
Result<std::string> TrustedCaBundle(const std::string& directory, const std::string& test_ca,
                                    const std::vector<std::string>& extra) {
  if (extra.empty()) return test_ca;
  std::string bundle;
  for (const std::string& file : extra) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail(NewError("read CA file " + file));
    bundle += std::string(std::istreambuf_iterator<char>(in), {});
    // Without this newline the END line of one certificate and the BEGIN line of the next would
    // run together in the bundle.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  }
  std::ifstream in(test_ca, std::ios::binary);
  if (!in) return Fail(NewError("read CA file " + test_ca));
  bundle += std::string(std::istreambuf_iterator<char>(in), {});
  const std::string path = directory + "/trusted-ca.pem";
  if (Result<void> written = WriteFile(path, bundle, 0644); !written) return Fail(written.error());
  return path;
}

// The space at the end closes the id, so a search for "op-1" does not match the line of "op-10".
std::string AckLine(std::string_view operation_id) {
  return "completion_delivery phase=agent_ack_received operation_id=" + std::string(operation_id) + " ";
}

}  // namespace

Result<std::unique_ptr<AgentSystem>> AgentSystem::Start(const AgentSystemOptions& options) {
  std::unique_ptr<AgentSystem> system(new AgentSystem());
  // When a step fails, the half-built system is destroyed on return, which stops whatever had been
  // started and removes the directory.
  if (Result<void> started = system->StartAll(options); !started) return Fail(started.error());
  return system;
}

Result<void> AgentSystem::StartAll(const AgentSystemOptions& options) {
  // Kept for later: Send signs with these secrets, and a restart uses the same agent binary.
  options_ = options;
  std::string pattern = "/var/tmp/" + options.directory_prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return Fail(NewError("mkdtemp " + pattern));
  // mkdtemp has put the real name in place of the X characters. Set only after success, because
  // the destructor deletes whatever directory_ names.
  directory_ = pattern;
  journal_path_ = directory_ + "/agent/journal.db";
  // Parents come before their children. The list starts with the directory itself because mkdtemp
  // creates it as 0700, which would keep other users out of everything below.
  for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{{directory_, 0755},
                                                                              {directory_ + "/agent", 0750},
                                                                              {directory_ + "/storage", 0755},
                                                                              {directory_ + "/firmware", 0755},
                                                                              {directory_ + "/nvram", 0755}}) {
    if (Result<void> made = MakeDirectory(path, mode); !made) return made;
  }
  for (std::string_view role : kStorageRoles) {
    if (Result<void> made = MakeDirectory(StorageDirectory(role), 0755); !made) return made;
  }
  const std::string vars_template = directory_ + "/firmware/vars-template.bin";
  if (Result<void> written = WriteFile(vars_template, std::string(256 * 1024, '\0'), 0644); !written) return written;

  Result<TestCertificates> certificates = MakeTestCertificates();
  if (!certificates) return Fail(Wrap("certificates", certificates.error()));
  certificates_ = std::make_unique<TestCertificates>(std::move(*certificates));
  // The agent, a child of this process, trusts the test CA through it.
  Result<std::string> bundle = TrustedCaBundle(directory_, certificates_->ca_file, options.extra_trusted_ca_files);
  if (!bundle) return Fail(bundle.error());
  trusted_ca_bundle_ = *bundle;
  // A child gets its environment when it starts, so this has to be set before the agent is
  // launched. It changes this whole process until the destructor unsets it.
  setenv("SSL_CERT_FILE", trusted_ca_bundle_.c_str(), 1);

  Result<std::unique_ptr<StandInPanel>> panel = StandInPanel::Start({.secret = options.panel_secret});
  if (!panel) return Fail(Wrap("stand-in panel", panel.error()));
  panel_ = std::move(*panel);
  // Gives the panel the agent's id and secret before the agent exists, so they are known by its
  // first connection.
  if (Result<void> set =
          panel_->Configure(R"({"agents":{)" + Quote(options.agent_id) + ":" + Quote(options.agent_secret) + "}}");
      !set) {
    return Fail(Wrap("configure the panel", set.error()));
  }
  Result<std::unique_ptr<ChildProcess>> gateway = StartGatewayBinary({.binary = options.gateway_binary,
                                                                      .directory = directory_,
                                                                      .panel_base_url = panel_->Url(""),
                                                                      .panel_secret = options.panel_secret});
  if (!gateway) return Fail(Wrap("gateway", gateway.error()));
  gateway_ = std::move(*gateway);
  Result<std::unique_ptr<TlsFrontEnd>> front = TlsFrontEnd::Start(directory_, *certificates_, options.static_files);
  if (!front) return Fail(Wrap("nginx", front.error()));
  front_ = std::move(*front);

  config_path_ = directory_ + "/agent.json";
  // operation_timeout_seconds is written only when positive; otherwise the key is left out
  // altogether.
  const std::string config_text =
      R"({"panel_url":)" + Quote(front_->Origin()) + R"(,"agent_id":)" + Quote(options.agent_id) +
      R"(,"agent_secret":)" + Quote(options.agent_secret) + R"(,"journal_path":)" + Quote(journal_path_) +
      R"(,"storage_path_roots":[)" + Quote(directory_ + "/storage") +
      R"(],"firmware_loader":"/usr/share/seabios/bios-256k.bin","firmware_nvram_template":)" + Quote(vars_template) +
      R"(,"nvram_directory":)" + Quote(directory_ + "/nvram") +
      (options.operation_timeout_seconds > 0
           ? R"(,"operation_timeout_seconds":)" + std::to_string(options.operation_timeout_seconds)
           : std::string()) +
      "}";
  // Both branches provide agent.json in the test directory, the path the agent is started with.
  // The plain file is 0600 because it holds the agent's secret.
  if (options.configuration_fifo) {
    Result<std::unique_ptr<HoldableConfiguration>> configuration =
        HoldableConfiguration::Create(directory_, "agent.json", config_text);
    if (!configuration) return Fail(Wrap("agent configuration", configuration.error()));
    configuration_ = std::move(*configuration);
  } else if (Result<void> written = WriteFile(config_path_, config_text, 0600); !written) {
    return written;
  }
  return StartAgent();
}

// Also the second half of a restart: the configuration path is unchanged, so the new process gets
// the same journal and the same front end.
Result<void> AgentSystem::StartAgent() {
  Result<std::unique_ptr<ChildProcess>> agent =
      ChildProcess::Start({options_.agent_binary, "--config", config_path_});
  if (!agent) return Fail(Wrap("agent", agent.error()));
  agent_ = std::move(*agent);

  // Ready once the gateway dispatches to the agent's session and the agent
  // answers.
  const auto give_up = std::chrono::steady_clock::now() + kReadyWait;
  // The latest refusal is kept, so a timeout can say why the agent was not ready.
  std::string last;
  while (std::chrono::steady_clock::now() < give_up) {
    Result<AgentAnswer> health = Send(AgentRequest{}, 10s);
    if (health && health->status == 200) return {};
    last = health ? std::to_string(health->status) + " " + health->body : health.error().message();
    // WaitExit gives -1 while the process runs. An agent that has died ends the wait here, not
    // after the full 60 s.
    if (agent_->WaitExit(0ms) != -1) break;
    std::this_thread::sleep_for(200ms);
  }
  return Fail(NewError("the agent did not answer health: " + last + "\n--- agent output\n" + AgentLog()));
}

// Returns nothing; a failure is stored and reported by the next WaitForHeldWorker or RestartAgent.
// Each call forgets the failure before it. Releasing without a fifo does nothing, which lets the
// destructor call this for any setup.
void AgentSystem::HoldWorkers(bool hold) {
  hold_failure_.reset();
  if (configuration_ == nullptr) {
    if (hold) hold_failure_ = NewError("workers are held only with configuration_fifo");
    return;
  }
  if (Result<void> changed = hold ? configuration_->Hold() : configuration_->Release(); !changed) {
    hold_failure_ = Wrap(hold ? "hold workers" : "release workers", changed.error());
  }
}

Result<pid_t> AgentSystem::WaitForHeldWorker(std::chrono::milliseconds timeout) {
  if (hold_failure_) return Fail(*hold_failure_);
  const pid_t worker = WaitForWorkerOf(agent_->pid(), timeout);
  if (worker <= 0) return Fail(NewError("the agent started no worker\n--- agent output\n" + AgentLog()));
  // Opening a fifo for reading blocks until a writer appears, so a worker found in that state is
  // stopped before it has read its configuration.
  if (!WaitUntilWaitingForFifoWriter(worker, timeout)) {
    return Fail(NewError("the worker never opened its configuration"));
  }
  return worker;
}

Result<void> AgentSystem::KillAgent() {
  agent_->Signal(SIGKILL);
  const int status = agent_->WaitExit(kAgentStopWait);
  // Death by signal shows as 128 plus its number, here 128 + 9 = 137. Another status means the
  // agent ended on its own before the signal, and agent_ is then kept.
  if (status != 128 + SIGKILL) return Fail(NewError("the agent ended with status " + std::to_string(status)));
  // Saved before the process object goes, as AgentLog must still show what was printed before the
  // kill.
  earlier_agent_output_ += agent_->Output();
  agent_.reset();
  return {};
}

Result<void> AgentSystem::RestartAgent() {
  // KillAgent has to come first: two agents would share one journal and one identity.
  if (agent_ != nullptr) return Fail(NewError("the agent still runs"));
  if (hold_failure_) return Fail(*hold_failure_);
  return StartAgent();
}

// Joins the output of killed agents and the current one, so an acknowledgement logged before a
// restart is still found after it.
std::string AgentSystem::AgentLog() { return earlier_agent_output_ + (agent_ != nullptr ? agent_->Output() : ""); }

AgentSystem::~AgentSystem() {
  // Comes first, because a worker still waiting for its configuration could keep the agent from
  // stopping in time.
  HoldWorkers(false);
  if (agent_ != nullptr) {
    agent_->Signal(SIGTERM);
    (void)agent_->WaitExit(kAgentStopWait);
    agent_.reset();  // kills it if it still runs
  }
  configuration_.reset();
  // The reverse of the start order, so each process goes before the one it forwards to.
  front_.reset();
  gateway_.reset();
  panel_.reset();
  certificates_.reset();
  unsetenv("SSL_CERT_FILE");
  // Empty when mkdtemp failed; nothing was created then. The error code overload keeps remove_all
  // from throwing out of a destructor.
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

std::string AgentSystem::StorageDirectory(std::string_view role) const {
  return directory_ + "/storage/" + std::string(role);
}

Result<AgentAnswer> AgentSystem::Send(const AgentRequest& request, std::chrono::milliseconds timeout) const {
  std::string header_object = "{";
  // Every request is signed twice. These inner headers use the agent's secret and name the acting
  // user; they travel inside the envelope. The outer HTTP request below is signed with the panel's
  // secret, as a call from the panel.
  for (const auto& [name, value] : SignedHeaders(request.method, request.target, request.body, options_.agent_secret,
                                                 auth::EncodeActorHeader(request.actor))) {
    // A length over 1 means a header already follows the opening brace, so a comma is due.
    if (header_object.size() > 1) header_object += ",";
    header_object += Quote(name) + ":" + Quote(value);
  }
  header_object += "}";
  // 12 random bytes give 24 hex digits, so requests get distinct ids of 28 characters.
  const std::string id = "e2e-" + HexLower(RandomBytes(12).value());
  const std::string envelope = R"({"agent_id":)" + Quote(options_.agent_id) + R"(,"type":"request","id":)" + Quote(id) +
                               R"(,"method":)" + Quote(request.method) + R"(,"request_target":)" +
                               Quote(request.target) + R"(,"body":)" + Quote(request.body) + R"(,"headers":)" +
                               header_object + "}";

  static const std::string panel_actor = Base64UrlEncode(R"({"service":"php-panel"})");
  std::string raw = std::string("POST ") + std::string(kGatewayTarget) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:8001\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nAccept: application/json\r\n";
  // The signature is made over the envelope, which must not change after this point.
  for (const auto& [name, value] :
       SignedHeaders("POST", kGatewayTarget, envelope, options_.panel_secret, panel_actor)) {
    raw += name + ": " + value + "\r\n";
  }
  raw += "Content-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
  const std::string answer = HttpExchange(kGatewayPort, raw, timeout);
  const int status = HttpStatus(answer);
  // Status 0 stands for no usable HTTP answer. Other statuses, errors included, go back to the
  // caller as an answer.
  if (status == 0) return Fail(NewError("no answer from the gateway to " + request.method + " " + request.target));
  return AgentAnswer{status, HttpBody(answer)};
}

// Has three outcomes: the completion, an empty optional when none has arrived yet, and an error
// when the wait is pointless. WaitCompletionAcknowledged keeps asking only after the second.
Result<std::optional<json::Value>> AgentSystem::FindCompletion(std::string_view operation_id) const {
  Result<std::vector<PanelCall>> calls = panel_->Calls();
  if (!calls) return Fail(Wrap("the panel's calls", calls.error()));
  for (const PanelCall& call : *calls) {
    if (call.endpoint != "operation-completion") continue;
    Result<json::Value> document = json::ParseValue(call.document.text);
    if (!document || Text(*document, "operation_id") != operation_id) continue;
    // Tested after the id, so a refused completion of another operation does no harm here. For
    // this one it is an error, which ends a wait at once.
    if (!call.verified) return Fail(NewError("the panel refused the completion's signature: " + call.reason));
    return std::optional<json::Value>(std::move(*document));
  }
  return std::optional<json::Value>();
}

bool AgentSystem::AgentAcknowledged(std::string_view operation_id) {
  return AgentLog().find(AckLine(operation_id)) != std::string::npos;
}

Result<json::Value> AgentSystem::WaitCompletionAcknowledged(std::string_view operation_id,
                                                            std::chrono::milliseconds timeout) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  std::optional<json::Value> completion;
  while (std::chrono::steady_clock::now() < give_up) {
    // A completion once found is kept, and the panel is not asked again while the log line is
    // awaited.
    if (!completion) {
      Result<std::optional<json::Value>> found = FindCompletion(operation_id);
      if (!found) return Fail(found.error());
      completion = std::move(*found);
    }
    // Both are needed: the panel can have recorded the completion before the agent has read and
    // logged the reply.
    if (completion && AgentAcknowledged(operation_id)) return std::move(*completion);
    std::this_thread::sleep_for(20ms);
  }
  return Fail(NewError(
      std::string(completion ? "the agent logged no acknowledgement of " : "no completion reached the panel for ") +
      std::string(operation_id) + "\n--- agent output\n" + AgentLog()));
}

// The operation id should be new for each call: FindCompletion takes the first match, so a
// repeated id would find the earlier outcome.
Result<void> AgentSystem::ConfigureStorage(const std::string& operation_id) {
  std::string body = "{";
  for (std::string_view role : kStorageRoles) {
    if (body.size() > 1) body += ",";
    // Gives pairs such as "managed_directory" with the path ending in /storage/managed.
    body += Quote(std::string(role) + "_directory") + ":" + Quote(StorageDirectory(role));
  }
  body += "}";
  Result<AgentAnswer> answer = Send(
      {.method = "POST",
       .target = "/v1/storage/configuration",
       .body = body,
       .actor = {
           .user_id = 1, .is_admin = true, .is_super_admin = true, .can_manage = true, .operation_id = operation_id}});
  if (!answer) return Fail(answer.error());
  // This status only says that the request was taken. Whether the directories were configured is
  // told by the completion awaited next.
  if (answer->status != 202 && answer->status != 200) {
    return Fail(NewError("storage configuration answered " + std::to_string(answer->status) + ": " + answer->body));
  }
  Result<json::Value> completion = WaitCompletionAcknowledged(operation_id, 3min);
  if (!completion) return Fail(completion.error());
  if (Text(*completion, "status") != "succeeded") {
    Result<std::string> text = json::ToJson(*completion);
    return Fail(NewError("storage configuration did not succeed: " + (text ? *text : "")));
  }
  return {};
}

Result<ConsoleSession> AgentSystem::OpenConsoleSession(const std::string& uuid, const auth::Actor& actor) {
  Result<AgentAnswer> answer =
      Send({.method = "POST", .target = "/v1/vms/" + uuid + "/console-ticket", .body = "", .actor = actor});
  if (!answer) return Fail(answer.error());
  Result<json::Value> ticket = json::ParseValue(answer->body);
  // The ticket is tested for presence before its text is read, because the body of an error answer
  // need not be JSON.
  if (answer->status != 201 || !ticket || Text(*ticket, "ticket").empty()) {
    return Fail(NewError("console ticket answered " + std::to_string(answer->status) + ": " + answer->body));
  }
  ConsoleSession session{.agent_ticket = Text(*ticket, "ticket"),
                         .agent_expires_at = Text(*ticket, "expires_at"),
                         .browser_ticket = HexLower(RandomBytes(22).value()).substr(0, 43)};
  // Links the browser's ticket to the agent's ticket in the panel. This must be in place before a
  // browser presents its ticket, so the session is returned only afterwards.
  Result<void> configured = panel_->Configure(
      R"({"sessions":{)" + Quote(session.browser_ticket) + R"(:{"connection_id":)" + Quote(std::string(40, 'c')) +
      R"(,"agent_id":)" + Quote(options_.agent_id) + R"(,"agent_ticket":)" + Quote(session.agent_ticket) +
      R"(,"agent_expires_at":)" + Quote(session.agent_expires_at) + "}}}");
  if (!configured) return Fail(Wrap("the panel's console session", configured.error()));
  return session;
}

// ---- host helpers ----

const std::vector<std::string>& FixedPoolNames() {
  static const std::vector<std::string> names = {"zarn-cloud-managed", "zarn-cloud-templates", "zarn-cloud-seeds",
                                                 "zarn-cloud-user-isos", "zarn-cloud-rescue-isos"};
  return names;
}

bool AnyFixedPoolDefined() {
  for (const std::string& pool : FixedPoolNames()) {
    // A failing virsh counts as "not defined", whatever the reason for the failure.
    if (Virsh("pool-info " + ShellQuote(pool))) return true;
  }
  return false;
}

void RemoveFixedPoolsUnder(const std::string& directory) {
  for (const std::string& pool : FixedPoolNames()) {
    Result<std::string> definition = Virsh("pool-dumpxml " + ShellQuote(pool));
    // Pools of the same name that belong to a real installation are left alone: only a path inside
    // `directory` matches. The slash keeps /var/tmp/a from matching /var/tmp/ab.
    if (!definition || definition->find("<path>" + directory + "/") == std::string::npos) continue;
    (void)Virsh("pool-destroy " + ShellQuote(pool));
    (void)Virsh("pool-undefine " + ShellQuote(pool));
  }
}

Result<std::string> RunShell(const std::string& command) {
  // The parentheses make the redirection cover the whole command: for "a; b" the error output of
  // both is captured. The text is run by the shell as it stands, so callers quote their arguments.
  FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
  if (pipe == nullptr) return Fail(NewError("popen failed: " + command));
  std::string output;
  char buffer[4096];
  size_t count = 0;
  while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  const int status = pclose(pipe);
  if (status != 0) {
    // A shell ended by a signal has no exit code and is reported as -1.
    return Fail(NewError("command failed (status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                         "): " + command + ": " + output));
  }
  return output;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The arguments pass through the shell, so names and paths in them must have gone through
// ShellQuote.
Result<std::string> Virsh(const std::string& arguments) { return RunShell("virsh -q -c qemu:///system " + arguments); }

}  // namespace zarn::testing
