/*
 * Turns fixed storage roles into persistent, active, autostarting libvirt directory pools, and
 * later judges from libvirt's state whether that work was completed. Configuring validates the
 * directories, takes a file lock, and then finds or defines each role's pool and brings it to the
 * ready state. Reconciling goes the other way: it reads each pool back, compares its directory
 * with an expected digest and reports evidence without changing a pool. Both paths share the
 * StoragePoolReader checks, which return raw libvirt failures that the callers translate with the
 * name of the step. An error means the state could not be read, while false means it was read and
 * does not fit.
 */
#include "agent/hypervisor/storage/pool_configuration.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <map>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/storage/configuration.h"
#include "agent/hypervisor/storage_pools.h"
#include "base/files/path.h"
#include "base/files/system_error.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kLockUnavailable = "storage_configuration_lock_unavailable";
constexpr std::string_view kPathConflict = "storage_pool_path_conflict";
// Used under two categories: an invalid request when a document cannot be generated, and a
// conflict when an existing pool's document cannot be parsed. The code alone does not tell them
// apart.
constexpr std::string_view kDefinitionInvalid = "storage_pool_definition_invalid";

Error LockUnavailable(std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrUnavailable(), std::string(kLockUnavailable), std::move(message), std::move(cause));
}

// A libvirt flag query: 1 true, 0 false, -1 the captured failure.
Result<bool> LibvirtFlag(const LibvirtApi& api, int answer, std::string_view call) {
  // The capture has to come before another libvirt call on this thread, since libvirt keeps only
  // the last error per thread.
  if (answer < 0) return Fail(CaptureLibvirtError(api, call));
  return answer == 1;
}

Result<bool> TranslatedRead(const Result<bool>& answer, std::string_view step) {
  if (!answer) return Fail(TranslateLibvirtError(step, answer.error()));
  return *answer;
}

// A path that cleaning would alter is refused, not repaired, so later comparisons can work on the
// exact text.
bool CleanAbsoluteTarget(std::string_view path) { return path.starts_with('/') && CleanPath(path) == path; }

// The directories kept by the reconciliation, as a request for the policy.
StorageConfigurationRequest RequestFromDirectories(const std::map<std::string, std::string>& directories) {
  auto directory = [&](const char* role) {
    auto found = directories.find(role);
    // A role without an entry becomes an empty string, which leaves the decision to the directory
    // policy.
    return found == directories.end() ? std::string() : found->second;
  };
  StorageConfigurationRequest request;
  request.managed_directory = directory("managed");
  request.template_directory = directory("template");
  request.seed_directory = directory("seed");
  request.user_iso_directory = directory("user_iso");
  request.rescue_directory = directory("rescue");
  return request;
}

std::map<std::string, std::string> ExpectedDigests(const operation::ExpectedState& state) {
  // The keys must cover each name StorageRoles() yields, because reconciliation looks them up with
  // at(), which throws on a missing key.
  return {{"managed", state.managed_path_digest},
          {"template", state.template_path_digest},
          {"seed", state.seed_path_digest},
          {"user_iso", state.user_iso_path_digest},
          {"rescue", state.rescue_path_digest}};
}

}  // namespace

// ---- the storage configuration lock ----

StorageConfigurationLock::~StorageConfigurationLock() {
  // A flock belongs to the open file description, so a duplicate descriptor in a forked child
  // could keep it alive after a plain close. The explicit unlock releases it for all duplicates.
  if (file_) (void)flock(file_.get(), LOCK_UN);
}

// The lock lasts as long as the returned object. The file is created when missing and is left in
// place afterwards; its content is neither read nor written.
Result<StorageConfigurationLock> AcquireStorageConfigurationLock(const std::string& path) {
  if (!cleanAbsolutePath(path)) return Fail(LockUnavailable("storage configuration lock path is invalid"));
  // O_CLOEXEC keeps programs started while the lock is held from inheriting the descriptor, and
  // with it the lock.
  UniqueFd file(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) {
    return Fail(
        LockUnavailable("storage configuration lock could not be opened", SystemCallFailure("open " + path, errno)));
  }
  // LOCK_NB makes a held lock fail at once instead of waiting. Each call opens the file anew, so a
  // second acquisition in the same process is refused as well.
  if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because building the error strings may overwrite errno.
    int error_number = errno;
    // A held lock is a conflict, which tells the caller that another helper is at work; other
    // flock failures mean the lock itself is unavailable.
    if (error_number == EWOULDBLOCK) {
      return Fail(NewError(ErrConflict(), "storage_configuration_busy",
                           "another storage configuration helper is still active"));
    }
    return Fail(LockUnavailable("storage configuration lock could not be acquired",
                                SystemCallFailure("flock " + path, error_number)));
  }
  return StorageConfigurationLock(std::move(file));
}

// ---- pool documents ----

Result<std::string> StoragePoolDefinitionXml(std::string_view pool_name, std::string_view directory) {
  auto invalid = [](const Error& cause) {
    return NewError(ErrInvalidRequest(), std::string(kDefinitionInvalid),
                    "storage pool definition could not be generated", cause);
  };
  // Some characters, such as most control characters, have no valid form in XML 1.0 even when
  // escaped, so they are refused before the document is built.
  if (!xml::IsXmlText(pool_name) || !xml::IsXmlText(directory)) {
    return Fail(invalid(zarn::NewError("storage pool name or directory holds text XML cannot carry")));
  }
  xml::Document document = xml::Document::Create("pool");
  xml::Element pool = document.Root();
  pool.SetAttribute("type", "dir");
  pool.AppendChild("name").SetText(pool_name);
  pool.AppendChild("target").AppendChild("path").SetText(directory);
  Result<std::string> text = document.Serialize();
  if (!text) return Fail(invalid(text.error()));
  return text;
}

Result<StoragePoolDefinition> ParseStoragePoolDefinition(std::string_view pool_xml) {
  Result<xml::Document> document = xml::Document::Parse(pool_xml);
  if (!document) return Fail(document.error());
  xml::Element root = document->Root();
  if (!root.Is("pool")) return Fail(zarn::NewError("document is not a storage pool"));
  StoragePoolDefinition definition;
  definition.type = root.AttributeOr("type");
  // A missing target or path is not a parse error. An empty target element still sets has_target
  // and leaves target_path unset, and the callers decide what such a pool is worth.
  if (std::optional<xml::Element> target = root.FirstChild("target")) {
    definition.has_target = true;
    if (std::optional<xml::Element> path = target->FirstChild("path")) definition.target_path = path->Text();
  }
  return definition;
}

// The wanted directory is compared byte for byte and is not cleaned here: "/srv/a/" does not match
// a pool at "/srv/a".
bool StoragePoolTargetMatches(std::string_view wanted_directory, const StoragePoolDefinition& definition) {
  return definition.type == "dir" && definition.has_target && CleanAbsoluteTarget(definition.target_path) &&
         definition.target_path == wanted_directory;
}

// ---- reading a pool ----

Result<bool> LibvirtStoragePoolReader::IsPersistent() const {
  return LibvirtFlag(api_, api_.virStoragePoolIsPersistent(pool_), "virStoragePoolIsPersistent");
}

Result<bool> LibvirtStoragePoolReader::IsActive() const {
  return LibvirtFlag(api_, api_.virStoragePoolIsActive(pool_), "virStoragePoolIsActive");
}

Result<bool> LibvirtStoragePoolReader::GetAutostart() const {
  int autostart = 0;
  if (api_.virStoragePoolGetAutostart(pool_, &autostart) < 0) {
    return Fail(CaptureLibvirtError(api_, "virStoragePoolGetAutostart"));
  }
  return autostart != 0;
}

Result<std::string> LibvirtStoragePoolReader::GetXMLDesc() const {
  std::optional<std::string> text = TakeLibvirtString(api_.virStoragePoolGetXMLDesc(pool_, 0));
  if (!text) return Fail(CaptureLibvirtError(api_, "virStoragePoolGetXMLDesc"));
  return *text;
}

Result<StoragePoolDefinition> ReadStoragePoolDefinition(const StoragePoolReader& pool) {
  Result<std::string> text = pool.GetXMLDesc();
  if (!text) return Fail(TranslateLibvirtError("read storage pool definition", text.error()));
  Result<StoragePoolDefinition> definition = ParseStoragePoolDefinition(*text);
  if (!definition) {
    // The conflict category matters to reconciliation, which reports conflicts as a failed
    // configuration and keeps other errors as undecided.
    return Fail(NewError(ErrConflict(), std::string(kDefinitionInvalid), "storage pool definition is invalid",
                         definition.error()));
  }
  return definition;
}

Result<bool> StoragePoolActiveAutostart(const StoragePoolReader& pool) {
  Result<bool> active = TranslatedRead(pool.IsActive(), "inspect storage pool activity");
  if (!active) return active;
  // Autostart is queried even for an inactive pool, so a failing query gives an error where
  // stopping early would have given false.
  Result<bool> autostart = TranslatedRead(pool.GetAutostart(), "inspect storage pool autostart");
  if (!autostart) return autostart;
  return *active && *autostart;
}

// All reads finish before anything is judged. A transient pool whose definition cannot be read
// therefore yields an error, not false.
Result<bool> StoragePoolHandleReady(const StoragePoolReader& pool, std::string_view directory) {
  Result<bool> persistent = TranslatedRead(pool.IsPersistent(), "inspect storage pool persistence");
  if (!persistent) return persistent;
  Result<bool> active_autostart = StoragePoolActiveAutostart(pool);
  if (!active_autostart) return active_autostart;
  Result<StoragePoolDefinition> definition = ReadStoragePoolDefinition(pool);
  if (!definition) return Fail(definition.error());
  return *persistent && *active_autostart && StoragePoolTargetMatches(directory, *definition);
}

Result<bool> StoragePoolReady(const StoragePoolReader& pool, const std::string& directory) {
  // A directory that fails validation counts as "not ready" and the reason is dropped. Persistence
  // and the definition are not checked here; reconciliation has already covered them through
  // StoragePoolBindingFromHandle.
  if (!ValidateRealDirectory(directory)) return false;
  return StoragePoolActiveAutostart(pool);
}

Result<StoragePoolBinding> StoragePoolBindingFromHandle(const StoragePoolReader& pool, std::string_view role,
                                                        std::string_view pool_name) {
  Result<bool> persistent = TranslatedRead(pool.IsPersistent(), "inspect storage pool persistence");
  if (!persistent) return Fail(persistent.error());
  Result<StoragePoolDefinition> definition = ReadStoragePoolDefinition(pool);
  if (!definition) return Fail(definition.error());
  if (!*persistent || definition->type != "dir" || !definition->has_target) {
    return Fail(
        NewError(ErrConflict(), std::string(kPathConflict), "fixed storage pool is not a persistent directory pool"));
  }
  if (!CleanAbsoluteTarget(definition->target_path)) {
    return Fail(NewError(ErrConflict(), std::string(kPathConflict),
                         "fixed storage pool target is not a clean absolute directory"));
  }
  // The directory comes from the pool's own document, not from a request, so callers can compare
  // it with what they expected.
  return StoragePoolBinding{std::string(role), definition->target_path, std::string(pool_name)};
}

// Has three outcomes: an empty optional when libvirt says there is no such pool, an error when the
// lookup or the pool's checks fail, and otherwise the binding with an owned handle for further
// reads.
Result<std::optional<FixedStoragePool>> FixedStoragePoolBinding(const LibvirtApi& api, virConnectPtr conn,
                                                                std::string_view role) {
  const std::string pool_name(StoragePoolName(role));
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, pool_name.c_str()));
  if (!pool) {
    Error failure = CaptureLibvirtError(api, "virStoragePoolLookupByName");
    if (LibvirtErrorCode(failure) == kLibvirtNoStoragePool) return std::optional<FixedStoragePool>();
    return Fail(TranslateLibvirtError("lookup fixed storage pool", failure));
  }
  Result<StoragePoolBinding> binding =
      StoragePoolBindingFromHandle(LibvirtStoragePoolReader(api, pool.get()), role, pool_name);
  if (!binding) return Fail(binding.error());
  return std::optional<FixedStoragePool>(FixedStoragePool{std::move(*binding), std::move(pool)});
}

// ---- configuring ----

Result<void> EnsureStoragePoolReady(const LibvirtApi& api, virStoragePoolPtr pool, std::string_view directory) {
  LibvirtStoragePoolReader reader(api, pool);
  Result<bool> persistent = TranslatedRead(reader.IsPersistent(), "inspect storage pool persistence");
  if (!persistent) return Fail(persistent.error());
  Result<StoragePoolDefinition> definition = ReadStoragePoolDefinition(reader);
  if (!definition) return Fail(definition.error());
  // Checked before the first change, so a pool that is transient or points at another directory is
  // refused without being started or altered.
  if (!*persistent || !StoragePoolTargetMatches(directory, *definition)) {
    return Fail(NewError(ErrConflict(), std::string(kPathConflict),
                         "fixed storage pool does not match its requested persistent directory"));
  }
  Result<bool> active = TranslatedRead(reader.IsActive(), "inspect storage pool activity");
  if (!active) return Fail(active.error());
  // virStoragePoolCreate starts a pool that is already defined, and it fails on a running one,
  // hence the activity check. Autostart and refresh below are applied on each run, so repeating
  // the call on a ready pool is fine.
  if (!*active && api.virStoragePoolCreate(pool, 0) < 0) {
    return Fail(MutationLibvirtError("start storage pool", CaptureLibvirtError(api, "virStoragePoolCreate")));
  }
  if (api.virStoragePoolSetAutostart(pool, 1) < 0) {
    return Fail(
        MutationLibvirtError("enable storage pool autostart", CaptureLibvirtError(api, "virStoragePoolSetAutostart")));
  }
  // Refreshing needs an active pool, so it follows the start. If it fails, the pool stays started
  // with autostart on; nothing is rolled back.
  if (api.virStoragePoolRefresh(pool, 0) < 0) {
    return Fail(MutationLibvirtError("refresh storage pool", CaptureLibvirtError(api, "virStoragePoolRefresh")));
  }
  // Reads the state back from libvirt instead of relying on the return codes, and so notices a
  // pool that was stopped or redefined in the meantime.
  Result<bool> ready = StoragePoolHandleReady(reader, directory);
  if (!ready) return Fail(ready.error());
  if (!*ready) {
    return Fail(NewError(ErrUnavailable(), "storage_pool_configuration_failed",
                         "storage pool did not reach the required persistent active autostart state"));
  }
  return {};
}

Result<StoragePoolBinding> ResolveStoragePool(const LibvirtApi& api, virConnectPtr conn, std::string_view role,
                                              const std::string& directory) {
  const std::string pool_name(StoragePoolName(role));
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, pool_name.c_str()));
  if (!pool) {
    Error failure = CaptureLibvirtError(api, "virStoragePoolLookupByName");
    // Only a definite "no such pool" leads to a definition. After any other lookup failure the
    // pool may exist, so nothing is defined.
    if (LibvirtErrorCode(failure) != kLibvirtNoStoragePool) {
      return Fail(TranslateLibvirtError("lookup fixed storage pool", failure));
    }
    Result<std::string> definition = StoragePoolDefinitionXml(pool_name, directory);
    if (!definition) return Fail(definition.error());
    // The new pool is persistent but not yet running; EnsureStoragePoolReady starts it. If that
    // fails the definition remains, and the next attempt finds it by name and carries on from
    // there.
    pool = OwnStoragePool(api, api.virStoragePoolDefineXML(conn, definition->c_str(), 0));
    if (!pool) {
      return Fail(MutationLibvirtError("define storage pool", CaptureLibvirtError(api, "virStoragePoolDefineXML")));
    }
  }
  // Existing pools take this path too and are not redefined: if "managed" asks for /srv/b and its
  // pool targets /srv/a, the result is storage_pool_path_conflict.
  if (Result<void> ready = EnsureStoragePoolReady(api, pool.get(), directory); !ready) return Fail(ready.error());
  return StoragePoolBinding{std::string(role), directory, pool_name};
}

Result<StorageConfigurationResult> ConfigureStoragePools(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                                         std::span<const std::string> storage_path_roots,
                                                         const std::string& lock_path,
                                                         const StorageConfigurationRequest& request) {
  // Validation and locking come before any libvirt call, so their failures can be marked as not
  // applied.
  if (Result<void> safe = ValidateStorageDirectories(storage_path_roots, request); !safe) {
    return Fail(StorageConfigurationNotApplied(safe.error()));
  }
  // The named local holds the lock until the function returns, which covers the configuration of
  // all roles.
  Result<StorageConfigurationLock> lock = AcquireStorageConfigurationLock(lock_path);
  if (!lock) return Fail(StorageConfigurationNotApplied(lock.error()));
  auto configure_role = [&](std::string_view role, const std::string& directory) -> Result<void> {
    Result<StoragePoolBinding> binding = ResolveStoragePool(api, conn, role, directory);
    if (!binding) return Fail(binding.error());
    return {};
  };
  if (Result<void> configured = ConfigureStorageRoles(ctx, configure_role, request); !configured) {
    // Returned without the not-applied mark added here, since pools of earlier roles may already
    // have been changed when a later one fails.
    return Fail(configured.error());
  }
  return StorageConfigurationResult{.configured = true};
}

// ---- reconciliation ----

StorageReconciliation ReconcileStorageConfiguration(const LibvirtApi& api, virConnectPtr conn,
                                                    std::span<const std::string> storage_path_roots,
                                                    std::string_view action,
                                                    const std::optional<operation::ExpectedState>& expected_state) {
  // Ends in one of three ways: handled stays false for other actions, evidence.error is set when
  // the state could not be decided, or evidence carries a verdict of success or failure. The roles
  // are checked in turn and the first that does not fit ends the run.
  StorageReconciliation reconciliation;
  if (action != "configure-storage") return reconciliation;
  reconciliation.handled = true;
  OperationEvidence& evidence = reconciliation.evidence;
  // Without the expected digests there is nothing to compare with, so this is reported as an error
  // and not as a failed configuration.
  if (!expected_state || expected_state->kind != "storage-configuration") {
    evidence.error = NewError(ErrConflict(), "storage_reconciliation_descriptor_missing",
                              "storage reconciliation evidence is missing");
    return reconciliation;
  }
  const std::map<std::string, std::string> expected_digests = ExpectedDigests(*expected_state);
  std::map<std::string, std::string> directories;
  for (std::string_view role : StorageRoles()) {
    Result<std::optional<FixedStoragePool>> pool = FixedStoragePoolBinding(api, conn, role);
    if (!pool) {
      // A conflict is a firm finding about the pool: one of type "logical", for example, gives
      // storage_pool_path_conflict and is reported as storage_configuration_mismatch. Other errors
      // are passed on undecided.
      if (Is(pool.error(), ErrConflict())) {
        evidence = OperationEvidence::Failed("storage_configuration_mismatch",
                                             "fixed storage pool conflicts with the requested configuration");
      } else {
        evidence.error = pool.error();
      }
      return reconciliation;
    }
    if (!*pool) {
      evidence = OperationEvidence::Failed("storage_configuration_incomplete",
                                           "host storage pool registration did not complete");
      return reconciliation;
    }
    const StoragePoolBinding& binding = (*pool)->binding;
    // The expected state carries digests instead of paths, so the pool's directory is digested the
    // same way. The target was already required to be clean, which keeps one directory from
    // appearing under several spellings.
    if (StoragePathDigest(binding.directory) != expected_digests.at(std::string(role))) {
      evidence = OperationEvidence::Failed("storage_configuration_mismatch",
                                           "fixed storage pool targets a different directory");
      return reconciliation;
    }
    // Uses the handle kept with the binding, so the directory and the activity are read through
    // the same pool object without a second lookup.
    Result<bool> ready = StoragePoolReady(LibvirtStoragePoolReader(api, (*pool)->handle.get()), binding.directory);
    if (!ready) {
      evidence.error = ready.error();
      return reconciliation;
    }
    if (!*ready) {
      evidence = OperationEvidence::Failed("storage_configuration_incomplete",
                                           "host storage pool registration did not complete");
      return reconciliation;
    }
    directories[std::string(role)] = binding.directory;
  }
  // The policy needs the directories of all roles at once, so it runs after the loop. It is
  // applied to what libvirt reports, and matching digests alone are not enough to pass.
  if (!ValidateStorageDirectories(storage_path_roots, RequestFromDirectories(directories))) {
    evidence = OperationEvidence::Failed("storage_configuration_mismatch",
                                         "configured storage directories do not satisfy the Agent safety policy");
    return reconciliation;
  }
  // Encodes the same result that ConfigureStoragePools returns on success, so the evidence carries
  // what a completed run would have answered.
  Result<std::string> result = json::Encode(StorageConfigurationResult{.configured = true});
  if (!result) {
    evidence.error = result.error();
    return reconciliation;
  }
  evidence = OperationEvidence::Succeeded(std::move(*result));
  return reconciliation;
}

}  // namespace zarn::hypervisor
