/*
 * Tests Config in two layers. The ConfigTest cases build records in memory, starting mostly from
 * ValidConfig, and compare the joined text from Validate, so both the wording and the order of
 * messages are pinned. The LoadTest cases write a file into a fresh temporary directory and run
 * the whole path from opening to validation, telling the stages apart by the prefix of the error.
 * In both layers a helper turns the result into a string in which "" means success.
 */
#include "agent/config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarn::config {
namespace {

// Its 39 bytes satisfy the 32-256 rule, and the text is distinctive enough for LoadError to search
// for it in error messages.
constexpr std::string_view kSecret = "s3cr3t-s3cr3t-s3cr3t-s3cr3t-s3cr3t-0123";

// The baseline that passes all checks. Tests change a field or two of it, so any message they see
// comes from that change. Without the applyDefaults call the numeric fields would stay 0 and fail
// their ranges.
Config ValidConfig() {
  Config config;
  config.panel_url = "https://panel.example.com";
  config.agent_id = "42";
  config.agent_secret = std::string(kSecret);
  config.journal_path = "/var/lib/zarn-agent/journal.db";
  config.storage_path_roots = {"/srv/zarn/images", "/srv/zarn/disks"};
  config.firmware_loader = "/usr/share/OVMF/OVMF_CODE.fd";
  config.firmware_nvram_template = "/usr/share/OVMF/OVMF_VARS.fd";
  config.nvram_directory = "/var/lib/zarn-agent/nvram";
  config.applyDefaults();
  return config;
}

// Maps success to the empty string, which lets the case tables hold valid and failing inputs in
// the same column.
std::string ValidationMessage(const Config& config) {
  Result<void> result = config.Validate();
  return result ? std::string() : result.error().message();
}

// Sets one negative and one non-zero value, which must survive, and leaves the rest zero. The ttl
// becomes 600 even though the skew is 60, because defaults do not depend on other fields.
TEST(ConfigTest, DefaultsFillZeroValuesOnly) {
  Config config;
  config.max_body_bytes = -1;
  config.clock_skew_seconds = 60;
  config.applyDefaults();
  EXPECT_EQ(config.libvirt_uri, "qemu:///system");
  EXPECT_EQ(config.max_body_bytes, -1);  // negative values are kept
  EXPECT_EQ(config.clock_skew_seconds, 60);
  EXPECT_EQ(config.nonce_ttl_seconds, 600);
  EXPECT_EQ(config.operation_timeout_sec, 840);
  EXPECT_EQ(config.guest_agent_timeout_sec, 15);
  EXPECT_EQ(config.heavy_io_concurrency, 4);
  EXPECT_EQ(config.ClockSkew(), std::chrono::seconds(60));
  EXPECT_EQ(config.NonceTTL(), std::chrono::seconds(600));
  EXPECT_EQ(config.OperationTimeout(), std::chrono::seconds(840));
}

TEST(ConfigTest, ValidConfigPasses) { EXPECT_EQ(ValidationMessage(ValidConfig()), ""); }

// Puts two fields back to their absent state after the defaults were filled. Both must be
// reported, which shows that Validate does not repair the record, and they appear in check order.
TEST(ConfigTest, ValidateAppliesNoDefaults) {
  Config config = ValidConfig();
  config.libvirt_uri.clear();
  config.heavy_io_concurrency = 0;
  EXPECT_EQ(ValidationMessage(config),
            "libvirt_uri must be qemu:///system; heavy_io_concurrency must be between 2 and 4");
}

// Gives all fifteen fields a failing value and pins the complete text, so moving a check or
// rewording a message in Validate breaks this test.
TEST(ConfigTest, EveryKeyWrongGivesEveryMessageInOrder) {
  Config config;
  config.panel_url = "http://panel.example.com";
  config.agent_id = "0";
  config.agent_secret = "short";
  config.journal_path = "relative/journal.db";
  config.libvirt_uri = "qemu:///session";
  config.max_body_bytes = 1023;
  config.clock_skew_seconds = 20;
  // 600 is more than twice 20, yet the ttl message is still expected, because the ttl check
  // refuses any skew outside 30..3600.
  config.nonce_ttl_seconds = 600;
  config.operation_timeout_sec = 841;
  config.guest_agent_timeout_sec = 4;
  config.heavy_io_concurrency = 5;
  config.storage_path_roots = {};
  // This path and the next are absolute but not clean: one holds a ".." step, the other a trailing
  // slash. The last one is empty.
  config.firmware_loader = "/a/../b";
  config.firmware_nvram_template = "/a/";
  config.nvram_directory = "";
  EXPECT_EQ(ValidationMessage(config),
            "panel_url must be an HTTPS origin without credentials, path, query, or fragment; "
            "agent_id must be a positive decimal host ID; "
            "agent_secret must contain 32-256 non-space printable ASCII bytes; "
            "journal_path must be a clean absolute path; "
            "libvirt_uri must be qemu:///system; "
            "max_body_bytes must be between 1024 and 1048576; "
            "clock_skew_seconds must be between 30 and 3600; "
            "nonce_ttl_seconds must be at least twice clock_skew_seconds and at most 86400; "
            "operation_timeout_seconds must be between 5 and 840; "
            "guest_agent_timeout_seconds must be between 5 and 120; "
            "heavy_io_concurrency must be between 2 and 4; "
            "storage_path_roots must contain between 1 and 16 paths; "
            "firmware_loader must be a clean absolute path; "
            "firmware_nvram_template must be a clean absolute path; "
            "nvram_directory must be a clean absolute path");
}

struct FieldCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*change)(Config&);
  std::string_view want;  // "" when the change is valid
};

// Probes the edges of the accepted ranges, mostly with one value on the limit and one just past
// it. The secrets made of '!' and '~' use the lowest and highest allowed bytes, 0x21 and 0x7E.
// Where the skew is raised to 3600 the ttl must rise to 7200 too, as the default 600 would fail.
// The INT64_MAX case relies on the skew being range-checked before it is doubled; otherwise the
// multiplication would be signed overflow.
TEST(ConfigTest, SingleFieldChecks) {
  constexpr std::string_view kAgentId = "agent_id must be a positive decimal host ID";
  constexpr std::string_view kSecretMessage = "agent_secret must contain 32-256 non-space printable ASCII bytes";
  constexpr std::string_view kTtl = "nonce_ttl_seconds must be at least twice clock_skew_seconds and at most 86400";
  const FieldCase cases[] = {
      {"agent id 1", [](Config& c) { c.agent_id = "1"; }, ""},
      {"agent id of 19 digits", [](Config& c) { c.agent_id = "9223372036854775807"; }, ""},
      {"agent id of 20 digits", [](Config& c) { c.agent_id = "12345678901234567890"; }, kAgentId},
      {"agent id 0", [](Config& c) { c.agent_id = "0"; }, kAgentId},
      {"agent id with leading zero", [](Config& c) { c.agent_id = "042"; }, kAgentId},
      {"agent id negative", [](Config& c) { c.agent_id = "-1"; }, kAgentId},
      {"agent id with trailing newline", [](Config& c) { c.agent_id = "42\n"; }, kAgentId},
      {"agent id empty", [](Config& c) { c.agent_id = ""; }, kAgentId},
      {"secret of 32 bytes", [](Config& c) { c.agent_secret = std::string(32, '!'); }, ""},
      {"secret of 256 bytes", [](Config& c) { c.agent_secret = std::string(256, '~'); }, ""},
      {"secret of 31 bytes", [](Config& c) { c.agent_secret = std::string(31, 'x'); }, kSecretMessage},
      {"secret of 257 bytes", [](Config& c) { c.agent_secret = std::string(257, 'x'); }, kSecretMessage},
      {"secret with a blank", [](Config& c) { c.agent_secret = std::string(20, 'x') + " " + std::string(20, 'x'); },
       kSecretMessage},
      {"secret with DEL", [](Config& c) { c.agent_secret = std::string(40, 'x') + "\x7f"; }, kSecretMessage},
      {"secret with UTF-8", [](Config& c) { c.agent_secret = std::string(40, 'x') + "\xC3\xA9"; }, kSecretMessage},
      {"journal path root", [](Config& c) { c.journal_path = "/"; }, ""},
      {"journal path with trailing slash", [](Config& c) { c.journal_path = "/var/lib/"; },
       "journal_path must be a clean absolute path"},
      {"max body 1024", [](Config& c) { c.max_body_bytes = 1024; }, ""},
      {"max body -1", [](Config& c) { c.max_body_bytes = -1; }, "max_body_bytes must be between 1024 and 1048576"},
      {"max body 1048577", [](Config& c) { c.max_body_bytes = 1048577; },
       "max_body_bytes must be between 1024 and 1048576"},
      {"ttl exactly twice skew", [](Config& c) { c.clock_skew_seconds = 300; c.nonce_ttl_seconds = 600; }, ""},
      {"ttl below twice skew", [](Config& c) { c.clock_skew_seconds = 300; c.nonce_ttl_seconds = 599; }, kTtl},
      {"ttl 86400", [](Config& c) { c.nonce_ttl_seconds = 86400; }, ""},
      {"ttl 86401", [](Config& c) { c.nonce_ttl_seconds = 86401; }, kTtl},
      {"skew 3600", [](Config& c) { c.clock_skew_seconds = 3600; c.nonce_ttl_seconds = 7200; }, ""},
      {"skew 20 with the default ttl", [](Config& c) { c.clock_skew_seconds = 20; },
       "clock_skew_seconds must be between 30 and 3600; nonce_ttl_seconds must be at least twice "
       "clock_skew_seconds and at most 86400"},
      {"huge skew cannot overflow the ttl check",
       [](Config& c) { c.clock_skew_seconds = INT64_MAX; c.nonce_ttl_seconds = INT64_MAX; },
       "clock_skew_seconds must be between 30 and 3600; nonce_ttl_seconds must be at least twice "
       "clock_skew_seconds and at most 86400"},
      {"operation timeout 5", [](Config& c) { c.operation_timeout_sec = 5; }, ""},
      {"operation timeout 4", [](Config& c) { c.operation_timeout_sec = 4; },
       "operation_timeout_seconds must be between 5 and 840"},
      {"guest agent timeout 121", [](Config& c) { c.guest_agent_timeout_sec = 121; },
       "guest_agent_timeout_seconds must be between 5 and 120"},
      {"heavy io 1", [](Config& c) { c.heavy_io_concurrency = 1; }, "heavy_io_concurrency must be between 2 and 4"},
      {"firmware paths may be the root", [](Config& c) { c.firmware_loader = c.nvram_directory = "/"; }, ""},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new baseline, so changes do not pile up from one case to the next.
    Config config = ValidConfig();
    c.change(config);
    EXPECT_EQ(ValidationMessage(config), c.want);
  }
}

// Covers the count limit, bad entries and duplicates, including how their messages combine. The
// count message comes first; the others follow the position of the entries in the list.
TEST(ConfigTest, StoragePathRoots) {
  constexpr std::string_view kCount = "storage_path_roots must contain between 1 and 16 paths";
  constexpr std::string_view kNonRoot = "storage_path_roots must contain only clean absolute non-root paths";
  constexpr std::string_view kDuplicate = "storage_path_roots must not contain duplicates";
  struct RootsCase {
    std::vector<std::string> roots;
    // Owns its text, unlike FieldCase, because many expected values are joined at run time.
    std::string want;
  };
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("/srv/" + std::to_string(i));
  // Drops the last of the seventeen distinct paths, leaving exactly the largest accepted count.
  std::vector<std::string> sixteen(seventeen.begin(), seventeen.end() - 1);
  std::vector<std::string> seventeen_with_bad = seventeen;
  // Replaces the last path with a relative one, so the list breaks the count rule and the path
  // rule at once.
  seventeen_with_bad.back() = "srv";

  // One message is expected per offending entry: three equal paths give two duplicate messages, as
  // the first copy is accepted. "/srv/a" and "/srv/a/" are not duplicates, since the second is
  // refused as unclean before any comparison.
  const RootsCase cases[] = {
      {{"/srv/a"}, ""},
      {sixteen, ""},
      {{}, std::string(kCount)},
      {seventeen, std::string(kCount)},
      {seventeen_with_bad, std::string(kCount) + "; " + std::string(kNonRoot)},
      {{"/srv/a", "/", "/srv/a"}, std::string(kNonRoot) + "; " + std::string(kDuplicate)},
      {{"/srv/a", "/srv/a", "/"}, std::string(kDuplicate) + "; " + std::string(kNonRoot)},
      {{"/srv/a", "/srv/a", "/srv/a"}, std::string(kDuplicate) + "; " + std::string(kDuplicate)},
      // A bad entry is not remembered, so a later copy of it is not a duplicate.
      {{"/srv/a/", "/srv/a/"}, std::string(kNonRoot) + "; " + std::string(kNonRoot)},
      {{"/srv/a", "/srv/a/"}, std::string(kNonRoot)},
  };
  for (const RootsCase& c : cases) {
    // The cases have no names, so a failure is identified by printing its roots.
    SCOPED_TRACE(testing::Message() << "roots=" << testing::PrintToString(c.roots));
    Config config = ValidConfig();
    config.storage_path_roots = c.roots;
    EXPECT_EQ(ValidationMessage(config), c.want);
  }
}

// ---- Load ----

class LoadTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array is needed because mkdtemp replaces the X characters in place; the result is
    // then copied into directory_.
    char pattern[] = "/tmp/zarn-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/config.json";
  }

  // The file goes first because rmdir removes only an empty directory. In tests that wrote no file
  // unlink simply fails, and the result is ignored.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }

  // Truncation matters because several tests write the same path repeatedly, and a shorter
  // document must not keep the tail of a longer one. The stream is closed on return, before Load
  // opens the file.
  void WriteFile(std::string_view contents) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    ASSERT_TRUE(out.good());
  }

  // A valid document with `extra` spliced in before the closing brace.
  static std::string Document(std::string_view extra = "") {
    // Leaves out the seven keys that have defaults, so a successful load also depends on
    // applyDefaults.
    std::string text =
        R"({"panel_url":"https://panel.example.com","agent_id":"42","agent_secret":")" + std::string(kSecret) +
        R"(","journal_path":"/var/lib/zarn-agent/journal.db","storage_path_roots":["/srv/zarn"],)"
        R"("firmware_loader":"/usr/share/OVMF/OVMF_CODE.fd","firmware_nvram_template":"/usr/share/OVMF/OVMF_VARS.fd",)"
        R"("nvram_directory":"/var/lib/zarn-agent/nvram")";
    // `extra` must bring its own leading comma, as the text so far ends right after a value. An
    // empty `extra` leaves a complete object.
    text.append(extra);
    text.push_back('}');
    return text;
  }

  // Writes the contents, loads them and returns the error text, or "" on success. Each failure
  // passing through here is also checked for leaking the secret, so new failure cases should use
  // this helper rather than call Load directly.
  std::string LoadError(std::string_view contents) {
    WriteFile(contents);
    Result<Config> loaded = Load(path_);
    if (loaded) return "";
    // EXPECT is used because the ASSERT macros return without a value, which does not compile in a
    // function that returns a string.
    EXPECT_EQ(loaded.error().message().find(kSecret), std::string::npos) << loaded.error().message();
    return loaded.error().message();
  }

  std::string directory_;
  std::string path_;
};

// An explicit 0 counts as absent and becomes 1048576, while the given skew of 60 is kept and the
// omitted ttl becomes 600.
TEST_F(LoadTest, LoadsAndFillsDefaults) {
  WriteFile(Document(R"(,"max_body_bytes":0,"clock_skew_seconds":60)"));
  Result<Config> loaded = Load(path_);
  // Has to be an ASSERT: the lines below read through `loaded`, which holds no Config after a
  // failure.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->panel_url, "https://panel.example.com");
  EXPECT_EQ(loaded->agent_id, "42");
  EXPECT_EQ(loaded->agent_secret, kSecret);
  EXPECT_EQ(loaded->libvirt_uri, "qemu:///system");
  EXPECT_EQ(loaded->max_body_bytes, 1048576);
  EXPECT_EQ(loaded->clock_skew_seconds, 60);
  EXPECT_EQ(loaded->nonce_ttl_seconds, 600);
  EXPECT_EQ(loaded->storage_path_roots, std::vector<std::string>{"/srv/zarn"});
  EXPECT_EQ(loaded->nvram_directory, "/var/lib/zarn-agent/nvram");
}

// Strict mode refuses unknown keys but still accepts a known key in another letter case.
TEST_F(LoadTest, KeysMatchWithoutRegardToCase) {
  WriteFile(Document(R"(,"HEAVY_IO_CONCURRENCY":2)"));
  Result<Config> loaded = Load(path_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->heavy_io_concurrency, 2);
}

TEST_F(LoadTest, SizeLimit) {
  std::string exact = Document();
  // Pads with blanks, which may follow the object, so the document stays valid and its size alone
  // decides the outcome. One more blank crosses the limit and fails in the read stage, before
  // decoding.
  exact.append(kMaxConfigFileBytes - exact.size(), ' ');
  ASSERT_EQ(exact.size(), kMaxConfigFileBytes);
  EXPECT_EQ(LoadError(exact), "");
  EXPECT_EQ(LoadError(exact + " "), "read agent config: file exceeds 1048576 bytes");
}

TEST_F(LoadTest, DecodeFailures) {
  EXPECT_EQ(LoadError(Document() + " \n\t"), "");
  EXPECT_EQ(LoadError(Document() + " {}"), "decode agent config: multiple JSON values are not allowed");
  // No separator is needed for a second value to be recognised: the digit directly after the
  // closing brace already counts.
  EXPECT_EQ(LoadError(Document() + "1"), "decode agent config: multiple JSON values are not allowed");

  // "x" cannot start a JSON value, so this is a malformed trailer and not a second value.
  const std::string bad_trailer = LoadError(Document() + " x");
  EXPECT_TRUE(bad_trailer.starts_with("decode agent config trailer: json: ")) << bad_trailer;
  // An array that is opened but not finished does not count as a second value either, and gets the
  // trailer prefix.
  const std::string open_trailer = LoadError(Document() + " [");
  EXPECT_TRUE(open_trailer.starts_with("decode agent config trailer: json: ")) << open_trailer;

  // Unknown keys, wrong types and malformed text fail in decoding, and the
  // message quotes neither the key nor any value.
  const std::string unknown = LoadError(Document(R"(,"agent_secrett":")" + std::string(kSecret) + "\""));
  // The misspelled key carries the real secret as its value, so LoadError checks the value and the
  // next check covers the key.
  EXPECT_TRUE(unknown.starts_with("decode agent config: json: unknown field")) << unknown;
  EXPECT_EQ(unknown.find("agent_secrett"), std::string::npos) << unknown;

  // Covers a number for a string, a string and a fraction for an integer, a string for a list, an
  // array in place of the object, a string cut off inside the secret, and an empty file. Only the
  // common prefix is compared, as the rest of the message differs by case.
  for (std::string_view text : {
           std::string_view(R"({"agent_id":42})"),
           std::string_view(R"({"max_body_bytes":"1024"})"),
           std::string_view(R"({"max_body_bytes":1024.5})"),
           std::string_view(R"({"storage_path_roots":"/srv"})"),
           std::string_view(R"([])"),
           std::string_view(R"({"agent_secret":"s3cr3t-s3cr3t-s3cr3t-s3cr3t-s3cr3t-0123)"),
           std::string_view(""),
       }) {
    SCOPED_TRACE(text);
    const std::string message = LoadError(text);
    EXPECT_TRUE(message.starts_with("decode agent config: json: ")) << message;
  }
}

TEST_F(LoadTest, ValidationFailure) {
  // A negative number is not replaced by the default, so it reaches validation through Load as
  // well.
  EXPECT_EQ(LoadError(Document(R"(,"max_body_bytes":-1)")),
            "validate agent config: max_body_bytes must be between 1024 and 1048576");
  // The ttl is absent and becomes 600, but the skew of 20 still fails both checks. The stage
  // prefix appears once, ahead of the joined messages.
  EXPECT_EQ(LoadError(Document(R"(,"clock_skew_seconds":20)")),
            "validate agent config: clock_skew_seconds must be between 30 and 3600; nonce_ttl_seconds must be at "
            "least twice clock_skew_seconds and at most 86400");
}

// The directory is new and empty, so the name cannot exist. The cause after the prefix is left
// unchecked.
TEST_F(LoadTest, MissingFile) {
  Result<Config> loaded = Load(directory_ + "/absent.json");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("open agent config: ")) << loaded.error().message();
}

// A directory can be opened for reading on Linux and fails at the first read, so the error carries
// the read prefix instead of the open one.
TEST_F(LoadTest, DirectoryFailsToRead) {
  Result<Config> loaded = Load(directory_);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().message().starts_with("read agent config: ")) << loaded.error().message();
}

}  // namespace
}  // namespace zarn::config
