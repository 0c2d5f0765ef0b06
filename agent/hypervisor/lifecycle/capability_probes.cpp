/*
 * Finds out what the host can do and turns the findings into a feature set. Each probe yields an
 * availability flag with a short reason, so a failed probe marks its own check and the remaining
 * probes still run. ProbeRuntimeCapabilities gathers the checks by name, validates the storage
 * directories once the role pools have been probed, and passes the flags to
 * CapabilityPrerequisites::Features, which combines them. The document predicates work on XML text
 * alone and need no connection.
 */
#include "agent/hypervisor/lifecycle/capability_probes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/storage/configuration.h"
#include "agent/hypervisor/storage/pool_configuration.h"
#include "agent/hypervisor/storage_pools.h"
#include "base/files/fd.h"
#include "base/files/path.h"
#include "base/text/ascii.h"
#include "base/text/space.h"

namespace zarn::hypervisor {
namespace {

CapabilityCheck Available() { return CapabilityCheck{.available = true, .reason = ""}; }

// The reason is a fixed code, not a libvirt message, so the underlying error text is dropped at
// this point.
CapabilityCheck NotAvailable(std::string_view reason) {
  return CapabilityCheck{.available = false, .reason = std::string(reason)};
}

// A setting made only of whitespace counts as not configured, the same as an empty one.
bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

// The text of the first child `name` of `parent`, or nothing.
std::optional<std::string> ChildText(const xml::Element& parent, std::string_view name) {
  std::optional<xml::Element> child = parent.FirstChild(name);
  if (!child) return std::nullopt;
  return child->Text();
}

// Only the exact text "yes" counts as support.
bool SupportedYes(const xml::Element& element) { return element.AttributeOr("supported") == "yes"; }

// Some <enum name='enum_name'> under `parent` lists `value`.
bool DomainCapsEnumSupports(const xml::Element& parent, std::string_view enum_name, std::string_view value) {
  // The search goes on through later enums of the same name when the first one does not list the
  // value.
  for (const xml::Element& entry : parent.Children("enum")) {
    if (entry.AttributeOr("name") != enum_name) continue;
    for (const xml::Element& listed : entry.Children("value")) {
      if (listed.Text() == value) return true;
    }
  }
  return false;
}

// The parsed domain capabilities document, or nothing.
std::optional<xml::Document> ParseDomainCaps(std::string_view domain_caps_xml) {
  Result<xml::Document> document = xml::Document::Parse(domain_caps_xml);
  // The root is checked too, so well-formed XML of another kind is rejected like a document that
  // does not parse.
  if (!document || !document->Root().Is("domainCapabilities")) return std::nullopt;
  return std::move(*document);
}

}  // namespace

// ---- the derived features ----

FeatureSet CapabilityPrerequisites::Features() const {
  // Most features below require this flag, which ProbeRuntimeCapabilities sets only when every
  // role pool is available. A stopped rescue pool therefore turns off create_vm, delete_vm and
  // snapshots as well as rescue.
  const bool storage = storage_configuration;
  FeatureSet features;
  // Computed before create_vm, which reads it. The loader must both exist as a file and be
  // accepted by the hypervisor (q35_uefi).
  features.uefi = firmware_loader && firmware_nvram_template && nvram_directory && q35_uefi;
  features.create_vm =
      storage && features.uefi && managed_pool && template_pool && seed_pool && network_selectors && nwfilter_api;
  features.reinstall = features.create_vm;
  features.delete_vm = storage && managed_pool && seed_pool;
  features.resources = storage && managed_pool;
  features.settings = storage && seed_pool;
  features.network = storage && seed_pool && network_selectors && nwfilter_api;
  // managed_pool and snapshot_pool are both filled from the "managed" pool: the first says it is
  // running with free space, the second that its type and target path suit snapshots.
  features.snapshots = storage && managed_pool && snapshot_pool && live_backup;
  features.firewall = nwfilter_api;
  features.rescue = storage && rescue_pool && seed_pool;
  features.templates = storage && template_pool;
  features.user_iso = storage && user_iso_pool;
  // The next three depend on no probe, so they stay on even when all checks fail.
  features.power = true;
  features.metrics = true;
  features.console = true;
  features.secure_boot = false;
  return features;
}

// ---- file-system probes ----

CapabilityCheck ProbeReadableRegularFile(const std::string& path) {
  if (IsBlank(path)) return NotAvailable("not_configured");
  // O_NONBLOCK: opening a FIFO (or some devices) for reading would
  // otherwise wait for a writer. The type is judged on the opened file.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) return NotAvailable("not_readable");
  // Checking the open descriptor, not the path again, ensures that the type and size belong to the
  // file that was opened.
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return NotAvailable("not_readable");
  // An empty file is refused as well: a zero-length loader or NVRAM template passes the open but
  // is of no use.
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) return NotAvailable("invalid_resource");
  return Available();
}

CapabilityCheck ProbeExistingDirectory(const std::string& path) {
  if (IsBlank(path)) return NotAvailable("not_configured");
  struct stat info {};
  // stat follows symbolic links, so a link to a directory passes.
  if (::stat(path.c_str(), &info) != 0) return NotAvailable("unavailable");
  if (!S_ISDIR(info.st_mode)) return NotAvailable("invalid_resource");
  return Available();
}

// ---- document predicates ----

bool SnapshotStoragePoolXmlSupported(std::string_view pool_xml) {
  Result<StoragePoolDefinition> definition = ParseStoragePoolDefinition(pool_xml);
  if (!definition) return false;
  // These three types expose volumes as files in a mounted or plain directory; other pool types
  // are rejected.
  if (definition->type != "dir" && definition->type != "fs" && definition->type != "netfs") return false;
  if (!definition->has_target) return false;
  const std::string target = CleanPath(TrimSpace(definition->target_path));
  // The target must be absolute and must not be the root directory itself. Both tests run on the
  // trimmed and cleaned path.
  return target.starts_with("/") && target != "/";
}

bool CleanTrafficFilterXmlValid(std::string_view filter_xml) {
  Result<xml::Document> document = xml::Document::Parse(filter_xml);
  if (!document) return false;
  const xml::Element root = document->Root();
  return root.Is("filter") && root.AttributeOr("name") == "clean-traffic";
}

// Every condition must hold within one document: a KVM x86_64 guest on q35, the configured loader
// listed with the needed options, and host CPU passthrough. The first one missing ends the check
// with false.
bool DomainCapsSupportQ35Uefi(std::string_view domain_caps_xml, std::string_view loader_path) {
  std::optional<xml::Document> document = ParseDomainCaps(domain_caps_xml);
  if (!document) return false;
  const xml::Element caps = document->Root();
  // An absent element gives an empty optional, which compares unequal to the text, so it fails
  // without a separate test.
  if (ChildText(caps, "domain") != "kvm" || ChildText(caps, "arch") != "x86_64") return false;
  std::optional<std::string> machine = ChildText(caps, "machine");
  // A substring match, because libvirt may report a versioned machine name such as "pc-q35-8.2"
  // for the requested "q35".
  if (!machine || AsciiLower(*machine).find("q35") == std::string::npos) return false;

  std::optional<xml::Element> os = caps.FirstChild("os");
  if (!os || !SupportedYes(*os)) return false;
  std::optional<xml::Element> loader = os->FirstChild("loader");
  if (!loader || !SupportedYes(*loader)) return false;
  bool loader_listed = false;
  for (const xml::Element& value : loader->Children("value")) {
    // The path must match exactly; another spelling of the same file is not recognised.
    if (value.Text() == loader_path) loader_listed = true;
  }
  if (!loader_listed) return false;
  // The loader must be usable as read-only flash with secure mode off, in line with secure_boot
  // being false in Features.
  if (!DomainCapsEnumSupports(*loader, "type", "pflash") || !DomainCapsEnumSupports(*loader, "readonly", "yes") ||
      !DomainCapsEnumSupports(*loader, "secure", "no")) {
    return false;
  }

  std::optional<xml::Element> cpu = caps.FirstChild("cpu");
  if (!cpu) return false;
  for (const xml::Element& mode : cpu->Children("mode")) {
    if (mode.AttributeOr("name") == "host-passthrough" && SupportedYes(mode)) return true;
  }
  return false;
}

bool DomainCapsSupportLiveBackup(std::string_view domain_caps_xml) {
  std::optional<xml::Document> document = ParseDomainCaps(domain_caps_xml);
  if (!document) return false;
  std::optional<xml::Element> features = document->Root().FirstChild("features");
  if (!features) return false;
  std::optional<xml::Element> backup = features->FirstChild("backup");
  // A document without a backup element gives false, just like one that says "no".
  return backup && SupportedYes(*backup);
}

// ---- libvirt probes ----

DomainCapabilityChecks ProbeDomainCapabilities(const LibvirtApi& api, virConnectPtr conn,
                                               std::string_view loader_path) {
  // Both checks start as unsupported, so a failed libvirt call and a document lacking the feature
  // give the same result.
  DomainCapabilityChecks checks{NotAvailable("unsupported"), NotAvailable("unsupported")};
  // The null emulator path lets libvirt choose the emulator for this architecture, machine and
  // virtualization type.
  std::optional<std::string> caps =
      TakeLibvirtString(api.virConnectGetDomainCapabilities(conn, nullptr, "x86_64", "q35", "kvm", 0));
  if (!caps) return checks;
  if (DomainCapsSupportQ35Uefi(*caps, loader_path)) checks.q35_uefi = Available();
  if (DomainCapsSupportLiveBackup(*caps)) checks.live_backup = Available();
  return checks;
}

// Looks at the pool's definition only. Whether it is running or has free space is judged by
// ProbeStoragePoolHandle.
CapabilityCheck ProbeSnapshotStoragePool(const LibvirtApi& api, virConnectPtr conn, const std::string& pool_name) {
  if (IsBlank(pool_name)) return NotAvailable("not_configured");
  StoragePool pool = OwnStoragePool(api, api.virStoragePoolLookupByName(conn, pool_name.c_str()));
  if (!pool) return NotAvailable("unavailable");
  std::optional<std::string> pool_xml = TakeLibvirtString(api.virStoragePoolGetXMLDesc(pool.get(), 0));
  if (!pool_xml) return NotAvailable("unavailable");
  if (!SnapshotStoragePoolXmlSupported(*pool_xml)) return NotAvailable("unsupported");
  return Available();
}

CapabilityCheck ProbeNWFilterApi(const LibvirtApi& api, virConnectPtr conn) {
  virNWFilterPtr* array = nullptr;
  const int count = api.virConnectListAllNWFilters(conn, &array, 0);
  // On failure there is no array to release, so this return comes before the list is taken over.
  if (count < 0) return NotAvailable("unavailable");
  // Only whether the listing works matters: release the filters at once.
  OwnList(array, count, api.virNWFilterFree).clear();
  // A working listing is not enough: the "clean-traffic" filter must also exist and its document
  // must carry that name.
  NetworkFilter filter = OwnNetworkFilter(api, api.virNWFilterLookupByName(conn, "clean-traffic"));
  if (!filter) return NotAvailable("unavailable");
  std::optional<std::string> filter_xml = TakeLibvirtString(api.virNWFilterGetXMLDesc(filter.get(), 0));
  filter.Reset();
  if (!filter_xml) return NotAvailable("unavailable");
  if (!CleanTrafficFilterXmlValid(*filter_xml)) return NotAvailable("invalid_resource");
  return Available();
}

CapabilityCheck ProbeStoragePoolHandle(const LibvirtApi& api, virStoragePoolPtr pool, const std::string& directory) {
  // Three outcomes: an error gives "unavailable", a pool that is not ready gives "inactive", and a
  // ready one goes on to the state and space checks.
  Result<bool> ready = StoragePoolReady(LibvirtStoragePoolReader(api, pool), directory);
  if (!ready) return NotAvailable("unavailable");
  if (!*ready) return NotAvailable("inactive");
  virStoragePoolInfo info{};
  // The state is read again with the space figures, so a pool that stopped after the readiness
  // check is still caught.
  if (api.virStoragePoolGetInfo(pool, &info) < 0 || info.state != VIR_STORAGE_POOL_RUNNING) {
    return NotAvailable("unavailable");
  }
  if (info.available == 0) return NotAvailable("no_available_capacity");
  return Available();
}

RolePoolCheck ProbeConfiguredStoragePool(const LibvirtApi& api, virConnectPtr conn, std::string_view role) {
  Result<std::optional<FixedStoragePool>> fixed = FixedStoragePoolBinding(api, conn, role);
  // A binding error is kept apart from a role that simply has no pool; both return an empty
  // directory.
  if (!fixed) return RolePoolCheck{NotAvailable("invalid_resource"), ""};
  if (!fixed->has_value()) return RolePoolCheck{NotAvailable("not_configured"), ""};
  FixedStoragePool& pool = **fixed;
  // The probe needs the open handle, so the result is built, with its own copy of the directory,
  // before the handle is reset.
  RolePoolCheck result{ProbeStoragePoolHandle(api, pool.handle.get(), pool.binding.directory),
                       pool.binding.directory};
  pool.handle.Reset();
  return result;
}

// ---- the whole report ----

namespace {

// The request whose directories are the ones the role pools serve.
StorageConfigurationRequest RequestFromDirectories(const std::map<std::string, std::string>& directory_by_role) {
  // at() throws for a missing key, so the map must hold all five roles, even those whose directory
  // is empty.
  StorageConfigurationRequest request;
  request.managed_directory = directory_by_role.at("managed");
  request.template_directory = directory_by_role.at("template");
  request.seed_directory = directory_by_role.at("seed");
  request.user_iso_directory = directory_by_role.at("user_iso");
  request.rescue_directory = directory_by_role.at("rescue");
  return request;
}

}  // namespace

// The order matters: the role pools fill the directory map, that map decides
// storage_configuration, and the features are derived last from the finished checks.
RuntimeCapabilities ProbeRuntimeCapabilities(const LibvirtApi& api, virConnectPtr conn, const LocalConfig& local,
                                             const HostNetworkProbe& networks) {
  const DomainCapabilityChecks domain_caps = ProbeDomainCapabilities(api, conn, local.firmware_loader);
  NetworkSelectorSet selectors = ProbeHostNetworks(networks);

  RuntimeCapabilities report;
  std::map<std::string, CapabilityCheck>& checks = report.checks;
  checks["firmware_loader"] = ProbeReadableRegularFile(local.firmware_loader);
  checks["firmware_nvram_template"] = ProbeReadableRegularFile(local.firmware_nvram_template);
  checks["nvram_directory"] = ProbeExistingDirectory(local.nvram_directory);
  // Snapshots have no pool of their own: this check examines the "managed" pool.
  checks["snapshot_storage_pool"] = ProbeSnapshotStoragePool(api, conn, std::string(StoragePoolName("managed")));
  checks["network_selectors"] = selectors.check;
  checks["nwfilter_api"] = ProbeNWFilterApi(api, conn);
  checks["q35_uefi"] = domain_caps.q35_uefi;
  checks["live_backup"] = domain_caps.live_backup;

  std::map<std::string, std::string> directory_by_role;
  bool all_role_pools_available = true;
  for (std::string_view role : StorageRoles()) {
    RolePoolCheck pool = ProbeConfiguredStoragePool(api, conn, role);
    // The probe has already run by this point, so one unavailable role does not stop the others
    // from being reported.
    all_role_pools_available = all_role_pools_available && pool.check.available;
    checks[std::string(role) + "_storage_pool"] = pool.check;
    directory_by_role[std::string(role)] = pool.directory;
  }

  // Stays "not_configured" unless every role pool is available and the directories then pass
  // validation against the configured roots. Validation is skipped when a pool failed, as its
  // directory may be empty.
  checks["storage_configuration"] = NotAvailable("not_configured");
  if (all_role_pools_available &&
      ValidateStorageDirectories(local.storage_path_roots, RequestFromDirectories(directory_by_role))) {
    checks["storage_configuration"] = Available();
  }

  // The names must match the keys filled above: operator[] would add an unknown name to the report
  // as a new entry instead of failing.
  const CapabilityPrerequisites prerequisites{
      .firmware_loader = checks["firmware_loader"].available,
      .firmware_nvram_template = checks["firmware_nvram_template"].available,
      .nvram_directory = checks["nvram_directory"].available,
      .managed_pool = checks["managed_storage_pool"].available,
      .snapshot_pool = checks["snapshot_storage_pool"].available,
      .template_pool = checks["template_storage_pool"].available,
      .seed_pool = checks["seed_storage_pool"].available,
      .user_iso_pool = checks["user_iso_storage_pool"].available,
      .rescue_pool = checks["rescue_storage_pool"].available,
      .storage_configuration = checks["storage_configuration"].available,
      .network_selectors = checks["network_selectors"].available,
      .nwfilter_api = checks["nwfilter_api"].available,
      .q35_uefi = checks["q35_uefi"].available,
      .live_backup = checks["live_backup"].available,
  };
  // Moved only now; the check belonging to these selectors was copied into the report earlier.
  report.network_selectors = std::move(selectors.selectors);
  report.features = prerequisites.Features();
  return report;
}

// Uses the networks of the connected host; the overload above accepts a different network probe.
// The temporary probe lives until that call returns.
RuntimeCapabilities ProbeRuntimeCapabilities(const LibvirtApi& api, virConnectPtr conn, const LocalConfig& local) {
  return ProbeRuntimeCapabilities(api, conn, local, HostNetworkProbe(api, conn));
}

}  // namespace zarn::hypervisor
