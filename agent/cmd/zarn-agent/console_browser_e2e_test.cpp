// A VM's console in a real browser, end to end: headless Chromium opens a
// page on the panel origin that runs Debian's noVNC, which reaches a running
// blank guest's VNC server through nginx, the gateway's /engine-console and
// the agent's reverse console connection.
//
//   host: the whole system, a transient network, the fixed pools, a blank template
//   POST /v1/vms                     a blank guest (SeaBIOS draws on its VGA screen)
//   POST .../console-ticket          the agent's ticket; the panel's browser session carries it
//   /browser-test/console.html       noVNC's RFB with the subprotocol cloud-ticket.<ticket>
//   the page's status                noVNC's "connect" event, the framebuffer's size, lit pixels
//   test-artifacts/console.png       the page as the browser drew it
//
// The page and noVNC come from the same nginx server as /engine-console, so
// the browser sends the panel origin as Origin. Chromium trusts the test's
// server certificate by its key. Every wait is bounded; the guest, the pools,
// the network and the processes are removed in TearDown, also after a failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "agent/hypervisor/records.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/files/files.h"
#include "base/json/tree.h"
#include "base/json/writer.h"
#include "base/text/space.h"
#include "testing/browser/headless_chromium.h"
#include "testing/e2e/agent_system.h"
#include "testing/e2e/answers.h"
#include "testing/e2e/vm_host.h"

namespace zarn::agent {
namespace {

using namespace std::chrono_literals;
using zarn::testing::Text;
using zarn::testing::AgentSystem;
using zarn::testing::BlankGuestHost;
using zarn::testing::HeadlessChromium;

// Credentials of this test only (port 8001 is shared with other tests).
const std::string kPanelSecret = "console-browser-panel-secret-5d19c8e2a7b0";
const std::string kAgentSecret = "console-browser-agent-secret-93fa06d4e1c2";
const std::string kAgentId = "48";
constexpr int64_t kOwner = 7;
constexpr auto kPageWait = 30s;
constexpr auto kScreenWait = 60s;
constexpr const char* kNoVncDirectory = "/usr/share/novnc/";

// What the page recorded (window.consoleStatus, see pages/console.html).
struct PageStatus {
  bool connected = false;
  bool disconnected = false;
  std::string security_failure;
  std::string desktop_name;
  double width = 0;
  double height = 0;
  double lit_pixels = 0;
  std::string errors;  // the page's errors, as JSON
  std::string shown;   // the whole status, for failure messages
};

double Number(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  return member != nullptr ? member->AsNumber().value_or(0) : 0;
}

std::string Show(const json::Value* value) {
  if (value == nullptr) return "";
  Result<std::string> text = json::ToJson(*value);
  return text ? *text : "?";
}

PageStatus ReadStatus(const json::Value& status) {
  const json::Value* connected = status.Find("connected");
  const json::Value* disconnected = status.Find("disconnected");
  return {.connected = connected != nullptr && connected->AsBool().value_or(false),
          .disconnected = disconnected != nullptr && !disconnected->is_null(),
          .security_failure = Text(status, "securityFailure"),
          .desktop_name = Text(status, "desktopName"),
          .width = Number(status, "width"),
          .height = Number(status, "height"),
          .lit_pixels = Number(status, "litPixels"),
          .errors = Show(status.Find("errors")),
          .shown = Show(&status)};
}

// The base64 SHA-256 of the certificate's public key, as Chromium's
// --ignore-certificate-errors-spki-list takes it.
Result<std::string> PublicKeyPin(const std::string& certificate) {
  Result<std::string> pin = zarn::testing::RunShell(
      "openssl x509 -in " + zarn::testing::ShellQuote(certificate) +
      " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64 -w0");
  if (!pin) return Fail(pin.error());
  return *pin;
}

class ConsoleInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = zarn::testing::BlankGuestHostUnavailable(); !why.empty()) GTEST_SKIP() << why;
    // scripts/setup installs both.
    ASSERT_EQ(access(zarn::testing::kChromiumBinary, X_OK), 0) << "chromium is not installed";
    ASSERT_TRUE(std::filesystem::exists(std::string(kNoVncDirectory) + "core/rfb.js")) << "novnc is not installed";
    suffix_ = HexLower(RandomBytes(5).value());
    Result<std::unique_ptr<BlankGuestHost>> host = BlankGuestHost::Start(
        {.agent_binary = ZARN_AGENT_BINARY,
         .gateway_binary = ZARN_GATEWAY_BINARY,
         .agent_id = kAgentId,
         .agent_secret = kAgentSecret,
         .panel_secret = kPanelSecret,
         .directory_prefix = "zarn-console-e2e",
         .static_files = {{.url_prefix = "/novnc/", .directory = kNoVncDirectory},
                          {.url_prefix = "/browser-test/", .directory = ZARN_BROWSER_PAGES}}},
        suffix_);
    ASSERT_TRUE(host.has_value()) << host.error().message();
    host_ = std::move(*host);
  }

  void TearDown() override {
    browser_.reset();  // its profile lies in the system's directory
    if (host_ == nullptr) return;
    const std::string log = host_->system().AgentLog();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    host_.reset();
  }

  static auth::Actor Manager(std::string operation_id) {
    return {.user_id = kOwner, .can_manage = true, .operation_id = std::move(operation_id)};
  }

  AgentSystem& system() { return host_->system(); }

  Result<std::unique_ptr<HeadlessChromium>> StartBrowser() {
    Result<std::string> pin = PublicKeyPin(system().certificates().server_certificate);
    if (!pin) return Fail(pin.error());
    const std::string profile = system().directory() + "/chromium";
    if (Result<void> made = MakeDirectories(profile, 0700); !made) return Fail(made.error());
    return HeadlessChromium::Start(
        {.profile_directory = profile,
         .extra_flags = {"--ignore-certificate-errors-spki-list=" + *pin,
                         // The page and the console are both on the loopback origin.
                         "--disable-features=LocalNetworkAccessChecks"}});
  }

  // Reads the page's status until the console shows the firmware's text
  // screen, the connection ended, or `timeout` passed; the last status read.
  PageStatus WaitForScreen(std::chrono::milliseconds timeout) {
    const auto give_up = std::chrono::steady_clock::now() + timeout;
    PageStatus status;
    while (std::chrono::steady_clock::now() < give_up) {
      Result<json::Value> read = browser_->Evaluate("window.consoleStatus", 5s);
      if (!read) {
        ADD_FAILURE() << "reading the page's status: " << read.error().message();
        return status;
      }
      status = ReadStatus(*read);
      // The guest's display passes through VGA's 640 x 480 before the
      // firmware settles on its 720 x 400 text screen: a fast connection can
      // see the first one, so wait for the screen the firmware ends on.
      const bool text_screen = status.width == 720 && status.height == 400;
      if ((status.connected && status.lit_pixels > 0 && text_screen) || status.disconnected) return status;
      std::this_thread::sleep_for(200ms);
    }
    return status;
  }

  // Writes the screenshot to test-artifacts/console.png of the build
  // directory; its path.
  Result<std::string> KeepScreenshot(const std::string& png) {
    const std::string directory = ZARN_TEST_ARTIFACTS;
    if (Result<void> made = MakeDirectories(directory, 0755); !made) return Fail(made.error());
    if (Result<void> written = PublishFile(directory, "console.png", png, ".console-", PublishMode::kRenameReplace);
        !written) {
      return Fail(written.error());
    }
    return directory + "/console.png";
  }

  std::string PageLog() const {
    std::string lines;
    for (const std::string& line : browser_->PageLog()) lines += line + "\n";
    return lines;
  }

  std::string suffix_;
  std::unique_ptr<BlankGuestHost> host_;
  std::unique_ptr<HeadlessChromium> browser_;
};

TEST_F(ConsoleInBrowserTest, NoVncOnThePanelOriginShowsTheGuestsScreen) {
  Result<std::string> uuid = host_->CreateRunningGuest(
      zarn::testing::BlankGuestCreation(host_->blank_template(), host_->network().selector(), "console-" + suffix_, 2,
                                        "45.67.89." + std::to_string(10 + getpid() % 200) + "/24"),
      Manager("console-e2e-create-" + suffix_));
  ASSERT_TRUE(uuid.has_value()) << uuid.error().message();

  Result<zarn::testing::ConsoleSession> session = system().OpenConsoleSession(*uuid, Manager(""));
  ASSERT_TRUE(session.has_value()) << session.error().message();

  Result<std::unique_ptr<HeadlessChromium>> browser = StartBrowser();
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  browser_ = std::move(*browser);
  const std::string page = system().Origin() + "/browser-test/console.html#ticket=" + session->browser_ticket;
  Result<void> opened = browser_->Open(page, kPageWait);
  ASSERT_TRUE(opened.has_value()) << opened.error().message() << "\n--- the page's log\n" << PageLog();

  const PageStatus status = WaitForScreen(kScreenWait);
  Result<std::string> png = browser_->Screenshot(10s);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  Result<std::string> kept = KeepScreenshot(*png);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  std::cout << "console screenshot: " << *kept << "\n";

  // noVNC finished the RFB handshake through the whole path and is still
  // connected; the page's log shows why when it is not.
  ASSERT_TRUE(status.connected && !status.disconnected)
      << "status " << status.shown << "\n--- the page's log\n" << PageLog();
  EXPECT_EQ(status.security_failure, "") << status.shown;
  EXPECT_EQ(status.errors, "[]") << status.shown;
  // The console is this guest's: QEMU names the framebuffer "QEMU (<the
  // domain's name>)". SeaBIOS's text screen is 720 x 400 and carries its
  // banner: framebuffer updates lit the canvas.
  Result<std::string> domain_name = zarn::testing::Virsh("domname " + *uuid);
  ASSERT_TRUE(domain_name.has_value()) << domain_name.error().message();
  EXPECT_EQ(status.desktop_name, "QEMU (" + std::string(TrimSpace(*domain_name)) + ")") << status.shown;
  EXPECT_EQ(status.width, 720) << status.shown;
  EXPECT_EQ(status.height, 400) << status.shown;
  EXPECT_GT(status.lit_pixels, 0) << status.shown;
}

}  // namespace
}  // namespace zarn::agent
