// The five fixed storage pools on libvirt: configuring them, and reading
// back which directory each serves and whether it is ready.
//
// Each role (storage_pools.h) has one persistent libvirt pool of type "dir"
// whose target is the directory chosen for the role. ConfigureStorage
// checks the directories (storage/configuration.h), takes the host-wide
// storage configuration lock without waiting, and then, role by role,
// defines the pool when it does not exist, starts it, marks it for
// autostart, refreshes it and checks that it ended ready. Pools only move
// forward (undefined, defined, active, active and autostarted): an existing
// pool is never redefined, stopped or moved, so a role whose pool serves
// another directory fails with "storage_pool_path_conflict".
//
// A pool is ready when it is persistent, active and autostarted and its
// definition is a "dir" pool whose target path is a clean absolute path
// equal to the wanted directory.
//
// All libvirt calls go to the connection passed in; read failures are
// translated (TranslateLibvirtError), change failures are mutation errors
// (MutationLibvirtError: a lost connection leaves the outcome uncertain).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/operation_evidence.h"
#include "agent/hypervisor/records.h"
#include "agent/operation/expected_state.h"
#include "base/context/context.h"
#include "base/error.h"
#include "base/files/fd.h"

namespace zarn::operation {
struct Record;
}  // namespace zarn::operation

namespace zarn::hypervisor {

// ---- the storage configuration lock ----

// An exclusive advisory lock (flock) on the storage configuration lock
// file, held until destruction. The file stays on disk.
class StorageConfigurationLock {
 public:
  explicit StorageConfigurationLock(UniqueFd file) : file_(std::move(file)) {}
  StorageConfigurationLock(StorageConfigurationLock&&) = default;
  StorageConfigurationLock& operator=(StorageConfigurationLock&&) = default;
  // Unlocks and closes.
  ~StorageConfigurationLock();

 private:
  UniqueFd file_;
};

// Takes the lock at `path` without waiting. The file is created with mode
// 0600 when missing and opened close-on-exec. Fails with ErrConflict
// "storage_configuration_busy" while another holder has it, and with
// ErrUnavailable "storage_configuration_lock_unavailable" for an invalid
// path (not clean and absolute; nothing is opened), a file that cannot be
// opened or a lock that fails otherwise.
Result<StorageConfigurationLock> AcquireStorageConfigurationLock(const std::string& path);

// ---- pool documents ----

// The pool document this agent defines: <pool type='dir'> with <name> and
// <target><path>. Text is escaped by the XML writer. Fails with
// ErrInvalidRequest "storage_pool_definition_invalid" ("storage pool
// definition could not be generated") for text XML cannot carry.
Result<std::string> StoragePoolDefinitionXml(std::string_view pool_name, std::string_view directory);

// What this agent reads of a pool document.
struct StoragePoolDefinition {
  std::string type;
  bool has_target = false;
  std::string target_path;  // as written, when has_target
};

// Parses a pool document (root element "pool"); a failure is the parse
// error or "document is not a storage pool".
Result<StoragePoolDefinition> ParseStoragePoolDefinition(std::string_view pool_xml);

// True when the definition is a "dir" pool with a target whose path is a
// clean absolute path equal to `wanted_directory`.
bool StoragePoolTargetMatches(std::string_view wanted_directory, const StoragePoolDefinition& definition);

// ---- reading a pool ----

// The reads made of one pool, so tests can stand in for libvirt.
class StoragePoolReader {
 public:
  virtual ~StoragePoolReader() = default;
  virtual Result<bool> IsPersistent() const = 0;
  virtual Result<bool> IsActive() const = 0;
  virtual Result<bool> GetAutostart() const = 0;
  virtual Result<std::string> GetXMLDesc() const = 0;
};

// A libvirt pool handle as a StoragePoolReader; failures are the captured
// libvirt errors (untranslated).
class LibvirtStoragePoolReader : public StoragePoolReader {
 public:
  LibvirtStoragePoolReader(const LibvirtApi& api, virStoragePoolPtr pool) : api_(api), pool_(pool) {}
  Result<bool> IsPersistent() const override;
  Result<bool> IsActive() const override;
  Result<bool> GetAutostart() const override;
  Result<std::string> GetXMLDesc() const override;

 private:
  const LibvirtApi& api_;
  virStoragePoolPtr pool_;
};

// Which directory a role's fixed pool serves.
struct StoragePoolBinding {
  std::string role;
  std::string directory;
  std::string pool_name;
};

// The pool's document, parsed: "read storage pool definition" translated,
// or ErrConflict "storage_pool_definition_invalid" ("storage pool
// definition is invalid") around a parse failure.
Result<StoragePoolDefinition> ReadStoragePoolDefinition(const StoragePoolReader& pool);

// Active and autostarted.
Result<bool> StoragePoolActiveAutostart(const StoragePoolReader& pool);

// Persistent, active, autostarted and targeting `directory`.
Result<bool> StoragePoolHandleReady(const StoragePoolReader& pool, std::string_view directory);

// False (no error) when `directory` is not a real directory
// (ValidateRealDirectory); otherwise StoragePoolActiveAutostart.
Result<bool> StoragePoolReady(const StoragePoolReader& pool, const std::string& directory);

// The binding of a pool that is persistent, a "dir" pool with a target,
// and whose target path is clean and absolute; otherwise ErrConflict
// "storage_pool_path_conflict".
Result<StoragePoolBinding> StoragePoolBindingFromHandle(const StoragePoolReader& pool, std::string_view role,
                                                        std::string_view pool_name);

// The role's fixed pool, when defined, with its binding and open handle.
struct FixedStoragePool {
  StoragePoolBinding binding;
  StoragePool handle;
};

// std::nullopt (no error) when the role's fixed pool is not defined.
Result<std::optional<FixedStoragePool>> FixedStoragePoolBinding(const LibvirtApi& api, virConnectPtr conn,
                                                                std::string_view role);

// ---- configuring ----

// Brings an existing pool to ready for `directory` (start, autostart,
// refresh), or fails; never redefines it.
Result<void> EnsureStoragePoolReady(const LibvirtApi& api, virStoragePoolPtr pool, std::string_view directory);

// Defines the role's fixed pool when missing, then EnsureStoragePoolReady.
Result<StoragePoolBinding> ResolveStoragePool(const LibvirtApi& api, virConnectPtr conn, std::string_view role,
                                              const std::string& directory);

// The whole storage configuration: the directory policy against
// `storage_path_roots`, the lock at `lock_path` (both failures not applied,
// StorageConfigurationNotApplied), then each role in order. Role failures
// come back unwrapped: earlier roles keep their pools.
Result<StorageConfigurationResult> ConfigureStoragePools(const Context& ctx, const LibvirtApi& api,
                                                         virConnectPtr conn,
                                                         std::span<const std::string> storage_path_roots,
                                                         const std::string& lock_path,
                                                         const StorageConfigurationRequest& request);

// ---- reconciliation ----

struct StorageReconciliation {
  bool handled = false;
  OperationEvidence evidence;
};

// Whether a stored "configure-storage" operation, given by its action and
// expected state, took effect on the host (other actions are not handled).
// An operation without its storage expected state is handled with
// ErrConflict "storage_reconciliation_descriptor_missing" in evidence.error.
StorageReconciliation ReconcileStorageConfiguration(const LibvirtApi& api, virConnectPtr conn,
                                                    std::span<const std::string> storage_path_roots,
                                                    std::string_view action,
                                                    const std::optional<operation::ExpectedState>& expected_state);

}  // namespace zarn::hypervisor
