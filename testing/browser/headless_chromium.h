// Debian's Chromium, headless, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: the browser reads commands on its descriptor 3
// and writes answers and events on 4, each a JSON object ended by a NUL),
// for tests that open pages in a real browser. No port is opened.
//
//   Result<std::unique_ptr<HeadlessChromium>> browser = HeadlessChromium::Start({.profile_directory = dir});
//   (*browser)->Open("https://127.0.0.1:PORT/page.html", 30s);
//   Result<json::Value> status = (*browser)->Evaluate("window.pageStatus", 5s);
//   Result<std::string> png = (*browser)->Screenshot(10s);
//
// Every call waits at most its timeout. The browser runs in a process group
// of its own; the destructor asks it to close, waits up to 10 s, then kills
// the group and reaps it. The profile directory is the caller's to remove.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/tree.h"

namespace zarn::testing {

inline constexpr const char* kChromiumBinary = "/usr/bin/chromium";

struct HeadlessChromiumOptions {
  std::string binary = kChromiumBinary;
  // Holds the browser's profile and its log (chromium.log); must exist.
  std::string profile_directory;
  int window_width = 1024;
  int window_height = 768;
  // Added to the browser's command line, e.g. a certificate to trust.
  std::vector<std::string> extra_flags{};
};

class HeadlessChromium {
 public:
  // Starts the browser and waits up to 30 s for it to answer.
  static Result<std::unique_ptr<HeadlessChromium>> Start(const HeadlessChromiumOptions& options);
  ~HeadlessChromium();

  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens `url` in a new tab, on which Evaluate and Screenshot act, and
  // waits for its load event.
  Result<void> Open(const std::string& url, std::chrono::milliseconds timeout);
  // The value of `expression` evaluated in the page (a promise is awaited),
  // as JSON; an exception thrown by it is an error.
  Result<json::Value> Evaluate(const std::string& expression, std::chrono::milliseconds timeout);
  // The visible part of the page as PNG bytes.
  Result<std::string> Screenshot(std::chrono::milliseconds timeout);

  // What the page logged (its console, its errors, failed loads), one line
  // each, as far as the calls above have read the browser's events.
  const std::vector<std::string>& PageLog() const { return page_log_; }
  // The browser's own log so far.
  std::string BrowserLog() const;

 private:
  HeadlessChromium() = default;
  // Sends one command (to the tab when `to_tab`) and waits for its answer:
  // its "result" object, or an error with the browser's message.
  Result<json::Value> Call(const std::string& method, const std::string& params_json, bool to_tab,
                           std::chrono::milliseconds timeout);
  // Reads messages until the answer to command `id` arrives; events read on
  // the way are noted.
  Result<json::Value> ReadAnswer(double id, std::chrono::steady_clock::time_point deadline);
  // Reads messages until event `method` of the tab has arrived (since the
  // last ForgetEvents).
  Result<void> AwaitEvent(const std::string& method, std::chrono::steady_clock::time_point deadline);
  // The next whole message from the browser.
  Result<json::Value> ReadMessage(std::chrono::steady_clock::time_point deadline);
  void NoteEvent(const json::Value& message);

  pid_t pid_ = -1;
  int command_fd_ = -1;  // the browser's descriptor 3
  int event_fd_ = -1;    // the browser's descriptor 4
  std::string log_path_;
  std::string pending_;  // bytes read after the last whole message
  double next_id_ = 1;
  std::string session_id_;  // the tab's, once Open attached to it
  std::vector<std::string> events_seen_;  // the methods of the tab's events
  std::vector<std::string> page_log_;
};

}  // namespace zarn::testing
