/*
 * Starts a headless Chromium as a child process and drives it with JSON commands over two socket
 * pairs, one for commands and one for answers and events. Start forks the browser and sends a
 * first command to learn that it works; Open must attach to a tab before Evaluate or Screenshot,
 * whose commands carry the tab's session id. Call writes a command, then ReadAnswer takes messages
 * from ReadMessage until the id matches. Messages passed over on the way go to NoteEvent, which
 * fills the page log and the event list that AwaitEvent searches. No thread reads in the
 * background, so events arrive only during a command or a wait.
 */
#include "testing/browser/headless_chromium.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/encoding/base64url.h"
#include "base/json/writer.h"

namespace zarn::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartWait = 30s;
constexpr auto kCloseWait = 10s;
constexpr int kBrowserCommandFd = 3;
constexpr int kBrowserEventFd = 4;

std::string Quote(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// Goes one object deeper per name and stops with null at the first one missing, so callers can
// name a deep member without testing each level. The result points into `value` and must not
// outlive it.
const json::Value* Path(const json::Value& value, std::initializer_list<std::string_view> names) {
  const json::Value* at = &value;
  for (std::string_view name : names) {
    at = at->Find(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A missing member and one that is not a string both give "", which callers use as "absent": Open
// takes an empty errorText as success, and NoteEvent an empty method as "not an event".
std::string TextAt(const json::Value& value, std::initializer_list<std::string_view> names) {
  const json::Value* at = Path(value, names);
  const std::string* text = at != nullptr ? at->AsString() : nullptr;
  return text != nullptr ? *text : "";
}

// A console call's arguments as one line: strings as they are, other
// values by their description.
std::string ConsoleLine(const json::Value& params) {
  std::string line = "console." + TextAt(params, {"type"}) + ":";
  const json::Value* args = params.Find("args");
  if (args == nullptr || args->AsArray() == nullptr) return line;
  for (const json::Value& arg : *args->AsArray()) {
    // TextAt yields only strings, so other values go on to their description and, without one, to
    // their JSON: a bare true is shown as true, and an empty string as two quotes.
    std::string shown = TextAt(arg, {"value"});
    if (shown.empty()) shown = TextAt(arg, {"description"});
    if (shown.empty()) {
      const json::Value* value = arg.Find("value");
      Result<std::string> written = value != nullptr ? json::ToJson(*value) : Result<std::string>(std::string());
      shown = written ? *written : "";
    }
    line += " " + shown;
  }
  return line;
}

// Standard base64 (the protocol's binary data) through the URL-safe
// decoder: the alphabets differ only in two characters and the padding.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string url_safe;
  url_safe.reserve(text.size());
  for (char c : text) {
    // Padding ends the data, so "+/8=" reaches the decoder as "-_8".
    if (c == '=') break;
    url_safe += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return Base64UrlDecode(url_safe);
}

// The child's side: the two sockets become descriptors 3 and 4, output
// goes to the log, and the browser leads a process group of its own.
[[noreturn]] void ExecBrowser(std::vector<std::string>& argv, int command_end, int event_end,
                              const std::string& log_path) {
  setpgid(0, 0);
  // The socket ends may themselves be numbered 3 or 4, and a dup2 onto 3 could then close the one
  // still needed. Copies numbered 10 or higher are out of the way. The later dup2 results also
  // lack the close-on-exec flag, so 3 and 4 stay open across execv.
  const int command = fcntl(command_end, F_DUPFD, 10);
  const int event = fcntl(event_end, F_DUPFD, 10);
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // _exit skips the exit handlers and stream buffers that fork copied from the test process.
  if (command < 0 || event < 0 || log < 0) _exit(126);
  dup2(command, kBrowserCommandFd);
  dup2(event, kBrowserEventFd);
  dup2(log, STDOUT_FILENO);
  dup2(log, STDERR_FILENO);
  const int null_input = open("/dev/null", O_RDONLY);
  if (null_input >= 0) dup2(null_input, STDIN_FILENO);
  std::vector<char*> args;
  // The pointers borrow the strings' own buffers, so argv must stay unchanged until execv, which
  // also needs the null at the end.
  for (std::string& argument : argv) args.push_back(argument.data());
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv failed. The parent notices it as a closed pipe during its first
  // command.
  _exit(127);
}

}  // namespace

Result<std::unique_ptr<HeadlessChromium>> HeadlessChromium::Start(const HeadlessChromiumOptions& options) {
  // Tested before the fork, because a failure in the child could only be seen as a closed pipe,
  // without this clear message.
  if (access(options.binary.c_str(), X_OK) != 0) return Fail(NewError(options.binary + " is not installed"));
  std::vector<std::string> argv = {options.binary,
                                   "--headless",
                                   "--no-sandbox",  // tests run as root
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--disable-extensions",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + options.profile_directory,
                                   "--window-size=" + std::to_string(options.window_width) + "," +
                                       std::to_string(options.window_height)};
  argv.insert(argv.end(), options.extra_flags.begin(), options.extra_flags.end());
  argv.push_back("about:blank");

  int commands[2];  // [0] ours, [1] the browser's descriptor 3
  int events[2];    // [0] ours, [1] the browser's descriptor 4
  // Close-on-exec keeps our own ends out of the browser, and out of other programs this process
  // starts.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) return Fail(NewError("socketpair"));
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, events) != 0) {
    close(commands[0]);
    close(commands[1]);
    return Fail(NewError("socketpair"));
  }
  // The object owns our two ends before the fork, so each later return closes them through the
  // destructor. pid_ is still -1 then, which makes the destructor skip the shutdown.
  std::unique_ptr<HeadlessChromium> browser(new HeadlessChromium());
  browser->log_path_ = options.profile_directory + "/chromium.log";
  browser->command_fd_ = commands[0];
  browser->event_fd_ = events[0];
  const pid_t pid = fork();
  if (pid == 0) ExecBrowser(argv, commands[1], events[1], browser->log_path_);
  // While this process held the browser's ends too, reading event_fd_ would never report the end
  // of the stream after the browser died.
  close(commands[1]);
  close(events[1]);
  if (pid < 0) return Fail(NewError("fork"));
  setpgid(pid, pid);  // as the child does: whichever runs first
  // From here on the destructor stops the child, so a browser that fails the first command is not
  // left running.
  browser->pid_ = pid;

  Result<json::Value> version = browser->Call("Browser.getVersion", "{}", false, kStartWait);
  if (!version) {
    return Fail(NewError("the browser did not answer: " + version.error().message() + "\n--- its log\n" +
                         browser->BrowserLog()));
  }
  return browser;
}

HeadlessChromium::~HeadlessChromium() {
  if (pid_ > 0) {
    (void)Call("Browser.close", "{}", false, 2s);
    // The answer to the close command is ignored, since a browser that hangs is killed below.
    // waitpid with WNOHANG gives 0 while the child runs and its pid once it is reaped, so the loop
    // looks about 200 times in 10 s.
    const auto give_up = std::chrono::steady_clock::now() + kCloseWait;
    bool exited = false;
    while (!exited && std::chrono::steady_clock::now() < give_up) {
      exited = waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(50ms);
    }
    kill(-pid_, SIGKILL);  // what is left of the group: renderers, the zygote
    // A leader that outlasted the wait has just been killed with its group, so this blocking call
    // only collects it. One already reaped must not be waited for again.
    if (!exited) waitpid(pid_, nullptr, 0);
  }
  if (command_fd_ >= 0) close(command_fd_);
  if (event_fd_ >= 0) close(event_fd_);
}

std::string HeadlessChromium::BrowserLog() const {
  std::ifstream log(log_path_);
  return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
}

Result<void> HeadlessChromium::Open(const std::string& url, std::chrono::milliseconds timeout) {
  // All steps share one deadline: with 30 s given and 4 s spent on the tab, attaching gets at most
  // 26 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  Result<json::Value> target = Call("Target.createTarget", R"({"url":"about:blank"})", false, left());
  if (!target) return Fail(Wrap("create a tab", target.error()));
  // With flatten the tab's messages travel on the same pipe, marked by a sessionId at their top
  // level. Call and NoteEvent depend on that form.
  Result<json::Value> attached = Call("Target.attachToTarget",
                                      R"({"targetId":)" + Quote(TextAt(*target, {"targetId"})) + R"(,"flatten":true})",
                                      false, left());
  if (!attached) return Fail(Wrap("attach to the tab", attached.error()));
  // Replaces the session of an earlier Open. That tab is not closed, but its events no longer
  // match in NoteEvent.
  session_id_ = TextAt(*attached, {"sessionId"});
  // A domain reports events only once enabled, so this precedes the navigation: Page gives the
  // load event, Runtime the console calls and exceptions, Log the browser's entries about the
  // page.
  for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable"}) {
    if (Result<json::Value> enabled = Call(domain, "{}", true, left()); !enabled) return Fail(enabled.error());
  }
  // A load event of about:blank may be noted already and would end the wait below at once. It has
  // to be cleared before navigating, since the new page's event can arrive while the answer to
  // Page.navigate is being read.
  events_seen_.clear();
  Result<json::Value> navigated = Call("Page.navigate", R"({"url":)" + Quote(url) + "}", true, left());
  if (!navigated) return Fail(Wrap("navigate to " + url, navigated.error()));
  // A page that cannot be reached still gets a normal answer from the protocol, with the reason in
  // errorText.
  if (std::string failure = TextAt(*navigated, {"errorText"}); !failure.empty()) {
    return Fail(NewError("navigate to " + url + ": " + failure));
  }
  return AwaitEvent("Page.loadEventFired", deadline);
}

Result<json::Value> HeadlessChromium::Evaluate(const std::string& expression, std::chrono::milliseconds timeout) {
  Result<json::Value> evaluated =
      Call("Runtime.evaluate", R"({"expression":)" + Quote(expression) + R"(,"returnByValue":true,"awaitPromise":true})",
           true, timeout);
  if (!evaluated) return Fail(evaluated.error());
  // An exception in the page is also a successful command for the protocol, so Call does not
  // report it.
  if (const json::Value* exception = evaluated->Find("exceptionDetails"); exception != nullptr) {
    return Fail(NewError("the page threw: " + TextAt(*exception, {"text"}) + " " +
                         TextAt(*exception, {"exception", "description"})));
  }
  // An expression that gives undefined has no value member; the caller then gets a default
  // json::Value.
  const json::Value* value = Path(*evaluated, {"result", "value"});
  return value != nullptr ? *value : json::Value();
}

Result<std::string> HeadlessChromium::Screenshot(std::chrono::milliseconds timeout) {
  Result<json::Value> captured = Call("Page.captureScreenshot", R"({"format":"png"})", true, timeout);
  if (!captured) return Fail(captured.error());
  Result<std::string> png = DecodeBase64(TextAt(*captured, {"data"}));
  // A missing data member reads as empty text and ends here too.
  if (!png || png->empty()) return Fail(NewError("the screenshot is not base64 PNG data"));
  return png;
}

Result<json::Value> HeadlessChromium::Call(const std::string& method, const std::string& params_json, bool to_tab,
                                           std::chrono::milliseconds timeout) {
  if (to_tab && session_id_.empty()) return Fail(NewError(method + ": no tab is open"));
  // Ids are doubles because ReadAnswer compares them with the parsed JSON number. The cast below
  // makes the text 1 and not 1.000000.
  const double id = next_id_++;
  // params_json goes in unquoted and must already be valid JSON; the method and session id are
  // quoted here.
  std::string message = R"({"id":)" + std::to_string(static_cast<int64_t>(id)) + R"(,"method":)" + Quote(method) +
                        R"(,"params":)" + params_json;
  if (to_tab) message += R"(,"sessionId":)" + Quote(session_id_);
  message += "}";
  message.push_back('\0');
  size_t sent = 0;
  while (sent < message.size()) {
    // send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a write to a
    // browser that has gone into an error, where SIGPIPE would end the test process.
    const ssize_t count = send(command_fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return Fail(NewError(method + ": the browser's command pipe is closed"));
    sent += static_cast<size_t>(count);
  }
  Result<json::Value> answer = ReadAnswer(id, std::chrono::steady_clock::now() + timeout);
  if (!answer) return Fail(Wrap(method, answer.error()));
  if (const json::Value* error = answer->Find("error"); error != nullptr) {
    return Fail(NewError(method + ": " + TextAt(*error, {"message"})));
  }
  const json::Value* result = answer->Find("result");
  return result != nullptr ? *result : json::Value();
}

Result<json::Value> HeadlessChromium::ReadAnswer(double id, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    Result<json::Value> message = ReadMessage(deadline);
    if (!message) return Fail(message.error());
    const json::Value* answered = message->Find("id");
    // The answer to an earlier command that timed out can still arrive here. Its id differs, and
    // NoteEvent drops it because it has no method.
    if (answered != nullptr && answered->AsNumber() == id) return std::move(*message);
    NoteEvent(*message);
  }
}

Result<void> HeadlessChromium::AwaitEvent(const std::string& method, std::chrono::steady_clock::time_point deadline) {
  // The list is searched before anything is read, because the event may have come in while Call
  // waited for an answer. It stays in the list afterwards.
  while (std::find(events_seen_.begin(), events_seen_.end(), method) == events_seen_.end()) {
    Result<json::Value> message = ReadMessage(deadline);
    if (!message) return Fail(Wrap("waiting for " + method, message.error()));
    NoteEvent(*message);
  }
  return {};
}

Result<json::Value> HeadlessChromium::ReadMessage(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Buffered messages are handed out first, even past the deadline.
    if (const size_t end = pending_.find('\0'); end != std::string::npos) {
      Result<json::Value> message = json::ParseValue(std::string_view(pending_).substr(0, end));
      // Removed before the parse result is checked, so a malformed message is reported once and
      // the next call goes on behind it.
      pending_.erase(0, end + 1);
      if (!message) return Fail(Wrap("a message from the browser", message.error()));
      return message;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{event_fd_, POLLIN, 0};
    // The remaining time is tested first because poll takes a negative timeout as "wait forever".
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
      return Fail(NewError("timed out waiting for the browser"));
    }
    char buffer[65536];
    const ssize_t count = read(event_fd_, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return Fail(NewError("the browser closed its pipe"));
    // One read can bring half a message or several; what follows the first NUL stays in pending_
    // for later calls.
    pending_.append(buffer, static_cast<size_t>(count));
  }
}

void HeadlessChromium::NoteEvent(const json::Value& message) {
  const std::string method = TextAt(message, {"method"});
  // Events of other sessions are dropped. Before a tab is attached both ids are empty, so
  // browser-wide events match; Open clears them from the list before it navigates.
  if (method.empty() || TextAt(message, {"sessionId"}) != session_id_) return;
  events_seen_.push_back(method);
  const json::Value* params = message.Find("params");
  if (params == nullptr) return;
  if (method == "Runtime.consoleAPICalled") {
    page_log_.push_back(ConsoleLine(*params));
  } else if (method == "Runtime.exceptionThrown") {
    page_log_.push_back("exception: " + TextAt(*params, {"exceptionDetails", "text"}) + " " +
                        TextAt(*params, {"exceptionDetails", "exception", "description"}));
  } else if (method == "Log.entryAdded") {
    page_log_.push_back("log." + TextAt(*params, {"entry", "level"}) + ": " + TextAt(*params, {"entry", "text"}) +
                        " " + TextAt(*params, {"entry", "url"}));
  }
}

}  // namespace zarn::testing
