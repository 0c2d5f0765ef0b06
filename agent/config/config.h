// Config: the agent's settings, read from one JSON file (--config). The agent
// process loads it once at start; every worker process loads the same file
// again. A file that fails any check stops the process before anything else
// is opened.
//
//   Result<config::Config> loaded = config::Load("/etc/zarn-agent/config.json");
//   if (!loaded) { Logf("load configuration: {}", loaded.error().message()); ... }
//
// The file is one JSON object with the keys below (exact keys; a key that
// matches none of them even without regard to letter case is refused):
//
//   key                          default          accepted
//   panel_url                    -                a bare HTTPS origin (panel_origin.h)
//   agent_id                     -                a JSON string of 1-19 digits, first not "0"
//   agent_secret                 -                32-256 bytes, each 0x21..0x7E
//   journal_path                 -                a clean absolute path
//   libvirt_uri                  qemu:///system   exactly that
//   max_body_bytes               1048576          1024..1048576
//   clock_skew_seconds           300              30..3600
//   nonce_ttl_seconds            600              2 * clock_skew_seconds..86400
//   operation_timeout_seconds    840              5..840
//   guest_agent_timeout_seconds  15               5..120
//   heavy_io_concurrency         4                2..4
//   storage_path_roots           -                1-16 distinct clean absolute paths, not "/"
//   firmware_loader              -                a clean absolute path
//   firmware_nvram_template      -                a clean absolute path
//   nvram_directory              -                a clean absolute path
//
// A default replaces a value that is absent or zero (an empty text, the
// number 0). Negative numbers are kept and fail their range check. A clean
// absolute path is non-empty, starts with "/", is unchanged by lexical
// cleaning and holds no NUL byte.
//
// No error text ever quotes the file's contents: the file holds agent_secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zarn::json {
template <class Record>
class Table;
}  // namespace zarn::json

namespace zarn::config {

// The largest configuration file accepted, in bytes.
inline constexpr size_t kMaxConfigFileBytes = 1048576;

inline constexpr std::string_view kDefaultLibvirtUri = "qemu:///system";
inline constexpr int64_t kDefaultMaxBodyBytes = 1048576;
inline constexpr int64_t kDefaultClockSkewSeconds = 300;
inline constexpr int64_t kDefaultNonceTtlSeconds = 600;
inline constexpr int64_t kDefaultOperationTimeoutSeconds = 840;
inline constexpr int64_t kDefaultGuestAgentTimeoutSeconds = 15;
inline constexpr int64_t kDefaultHeavyIoConcurrency = 4;

struct Config {
  std::string panel_url;                  // "panel_url"
  std::string agent_id;                   // "agent_id"
  std::string agent_secret;               // "agent_secret"
  std::string journal_path;               // "journal_path"
  std::string libvirt_uri;                // "libvirt_uri"
  int64_t max_body_bytes = 0;             // "max_body_bytes"
  int64_t clock_skew_seconds = 0;         // "clock_skew_seconds"
  int64_t nonce_ttl_seconds = 0;          // "nonce_ttl_seconds"
  int64_t operation_timeout_sec = 0;      // "operation_timeout_seconds"
  int64_t guest_agent_timeout_sec = 0;    // "guest_agent_timeout_seconds"
  int64_t heavy_io_concurrency = 0;       // "heavy_io_concurrency" (a platform int)
  std::vector<std::string> storage_path_roots;  // "storage_path_roots"
  std::string firmware_loader;            // "firmware_loader"
  std::string firmware_nvram_template;    // "firmware_nvram_template"
  std::string nvram_directory;            // "nvram_directory"

  // Runs every check on the record as it is (no defaults applied), in the
  // order of the table above, and fails with one error whose text is the
  // messages of all failing checks joined by "; ". The three firmware path
  // checks come last.
  Result<void> Validate() const;

  // Fills the seven defaults of the table where the value is absent or zero.
  void applyDefaults();

  std::chrono::seconds ClockSkew() const { return std::chrono::seconds(clock_skew_seconds); }
  std::chrono::seconds NonceTTL() const { return std::chrono::seconds(nonce_ttl_seconds); }
  std::chrono::seconds OperationTimeout() const { return std::chrono::seconds(operation_timeout_sec); }

  static const json::Table<Config>& JsonTable();

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads, decodes, fills defaults and validates the file at `path`:
//   open:      "open agent config: <cause>"
//   read:      "read agent config: <cause>"
//              ("read agent config: file exceeds 1048576 bytes" past the limit)
//   decode:    "decode agent config: <reader message>" (one JSON object,
//              unknown keys and wrong JSON types refused)
//   trailer:   "decode agent config: multiple JSON values are not allowed"
//              when a second value follows, else
//              "decode agent config trailer: <reader message>"; white space
//              alone may follow the object
//   validate:  "validate agent config: <joined messages>"
Result<Config> Load(const std::string& path);

}  // namespace zarn::config
