/*
 * Turns a JSON file into a checked Config. Load reads the file under a size cap, decodes one
 * strict JSON value through the key table, refuses anything but white space after it, fills
 * defaults and then validates. That order matters because Validate judges the record as it stands.
 * Reading and decoding stop at the first error, while validation collects all failing checks in a
 * Problems list and reports them as one error.
 */
#include "agent/config/config.h"

#include <set>
#include <string_view>

#include "agent/config/panel_origin.h"
#include "base/files/files.h"
#include "base/files/path.h"
#include "base/json/binding.h"
#include "wire/agent_credentials.h"

namespace zarn::config {
namespace {

// The messages of the failing checks, in the order the checks run.
class Problems {
 public:
  // Copies the text, so a view into a short-lived error, such as the one from validatePanelOrigin,
  // may be passed in.
  void Add(std::string_view message) { messages_.emplace_back(message); }

  // No messages means success. The separator goes in before each message but the first, so "a" and
  // "b" give "a; b".
  Result<void> AsResult() const {
    if (messages_.empty()) return {};
    std::string joined;
    for (const std::string& message : messages_) {
      if (!joined.empty()) joined.append("; ");
      joined.append(message);
    }
    return Fail(NewError(std::move(joined)));
  }

 private:
  std::vector<std::string> messages_;
};

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// With a skew of 300 the lowest accepted ttl is 600. A skew of 20 fails here whatever the ttl is,
// so Validate then reports both the skew and the ttl.
bool ValidNonceTtl(int64_t skew, int64_t ttl) {
  // The skew is checked first so that doubling it cannot overflow.
  return InRange(skew, 30, 3600) && ttl >= 2 * skew && ttl <= 86400;
}

void CheckStoragePathRoots(const std::vector<std::string>& roots, Problems& problems) {
  // A wrong count does not end the check: 17 roots with one bad path among them give both
  // messages.
  if (roots.empty() || roots.size() > 16) problems.Add("storage_path_roots must contain between 1 and 16 paths");
  // The views point into the strings of `roots`, which stay unchanged for as long as the set
  // exists.
  std::set<std::string_view> seen;
  for (const std::string& root : roots) {
    // "/" passes the clean path check, so it has to be refused separately here. Only entries that
    // pass reach the set, and each repeat adds its own message.
    if (!cleanAbsolutePath(root) || root == "/") {
      problems.Add("storage_path_roots must contain only clean absolute non-root paths");
    } else if (!seen.insert(root).second) {
      problems.Add("storage_path_roots must not contain duplicates");
    }
  }
}

void DefaultIfZero(std::string& value, std::string_view fallback) {
  if (value.empty()) value = fallback;
}

void DefaultIfZero(int64_t& value, int64_t fallback) {
  if (value == 0) value = fallback;
}

}  // namespace

// Ties each JSON key to its member; the two names differ for the timeouts, as in
// operation_timeout_seconds and operation_timeout_sec. A new setting needs a row here, or strict
// decoding refuses its key. The table is built on the first call and shared afterwards.
const json::Table<Config>& Config::JsonTable() {
  static const json::Table<Config> table{
      json::Field("panel_url", &Config::panel_url),
      json::Field("agent_id", &Config::agent_id),
      json::Field("agent_secret", &Config::agent_secret),
      json::Field("journal_path", &Config::journal_path),
      json::Field("libvirt_uri", &Config::libvirt_uri),
      json::Field("max_body_bytes", &Config::max_body_bytes),
      json::Field("clock_skew_seconds", &Config::clock_skew_seconds),
      json::Field("nonce_ttl_seconds", &Config::nonce_ttl_seconds),
      json::Field("operation_timeout_seconds", &Config::operation_timeout_sec),
      json::Field("guest_agent_timeout_seconds", &Config::guest_agent_timeout_sec),
      json::Field("heavy_io_concurrency", &Config::heavy_io_concurrency),
      json::Field("storage_path_roots", &Config::storage_path_roots),
      json::Field("firmware_loader", &Config::firmware_loader),
      json::Field("firmware_nvram_template", &Config::firmware_nvram_template),
      json::Field("nvram_directory", &Config::nvram_directory),
  };
  return table;
}

Result<void> Config::Validate() const {
  Problems problems;
  // The origin check supplies its own text, since it tells several kinds of failure apart.
  if (Result<void> origin = validatePanelOrigin(panel_url); !origin) problems.Add(origin.error().message());
  if (!wire::ValidAgentId(agent_id)) problems.Add("agent_id must be a positive decimal host ID");
  if (!wire::ValidAgentSecret(agent_secret)) {
    problems.Add("agent_secret must contain 32-256 non-space printable ASCII bytes");
  }
  if (!cleanAbsolutePath(journal_path)) problems.Add("journal_path must be a clean absolute path");
  if (libvirt_uri != kDefaultLibvirtUri) problems.Add("libvirt_uri must be qemu:///system");
  if (!InRange(max_body_bytes, 1024, 1048576)) problems.Add("max_body_bytes must be between 1024 and 1048576");
  if (!InRange(clock_skew_seconds, 30, 3600)) problems.Add("clock_skew_seconds must be between 30 and 3600");
  if (!ValidNonceTtl(clock_skew_seconds, nonce_ttl_seconds)) {
    problems.Add("nonce_ttl_seconds must be at least twice clock_skew_seconds and at most 86400");
  }
  if (!InRange(operation_timeout_sec, 5, 840)) problems.Add("operation_timeout_seconds must be between 5 and 840");
  if (!InRange(guest_agent_timeout_sec, 5, 120)) {
    problems.Add("guest_agent_timeout_seconds must be between 5 and 120");
  }
  if (!InRange(heavy_io_concurrency, 2, 4)) problems.Add("heavy_io_concurrency must be between 2 and 4");
  CheckStoragePathRoots(storage_path_roots, problems);
  if (!cleanAbsolutePath(firmware_loader)) problems.Add("firmware_loader must be a clean absolute path");
  if (!cleanAbsolutePath(firmware_nvram_template)) {
    problems.Add("firmware_nvram_template must be a clean absolute path");
  }
  if (!cleanAbsolutePath(nvram_directory)) problems.Add("nvram_directory must be a clean absolute path");
  return problems.AsResult();
}

void Config::applyDefaults() {
  DefaultIfZero(libvirt_uri, kDefaultLibvirtUri);
  DefaultIfZero(max_body_bytes, kDefaultMaxBodyBytes);
  DefaultIfZero(clock_skew_seconds, kDefaultClockSkewSeconds);
  // The default ttl is fixed and does not follow the skew. A file that sets a skew of 400 and no
  // ttl gets 600, which is below 800 and fails validation.
  DefaultIfZero(nonce_ttl_seconds, kDefaultNonceTtlSeconds);
  DefaultIfZero(operation_timeout_sec, kDefaultOperationTimeoutSeconds);
  DefaultIfZero(guest_agent_timeout_sec, kDefaultGuestAgentTimeoutSeconds);
  DefaultIfZero(heavy_io_concurrency, kDefaultHeavyIoConcurrency);
}

Result<Config> Load(const std::string& path) {
  Result<UniqueFd> file = OpenForReading(path);
  if (!file) return Fail(Wrap("open agent config", file.error()));
  Result<std::string> text = ReadAllBounded(file->get(), kMaxConfigFileBytes);
  if (!text) return Fail(Wrap("read agent config", text.error()));

  Config loaded;
  // `end` is the offset just past the first value, where the trailer check takes over.
  Result<size_t> end = json::DecodeFirstValue(*text, loaded, json::DecodeOptions{.mode = json::Mode::kStrict});
  if (!end) return Fail(Wrap("decode agent config", end.error()));
  if (Result<void> trailer = json::CheckTrailer(*text, *end); !trailer) {
    if (Is(trailer.error(), json::MultipleValues())) return Fail(Wrap("decode agent config", json::MultipleValues()));
    return Fail(Wrap("decode agent config trailer", trailer.error()));
  }

  // Must run before Validate: an omitted heavy_io_concurrency is still 0 here and would fail its
  // 2..4 range instead of becoming 4.
  loaded.applyDefaults();
  if (Result<void> valid = loaded.Validate(); !valid) return Fail(Wrap("validate agent config", valid.error()));
  return loaded;
}

}  // namespace zarn::config
