/*
 * Gathers the host-side evidence needed before a virtual machine's leftovers may be removed. The
 * network filter and firmware file functions are free-standing and take the VM's name, directory
 * or uuid directly. The job check runs through the CleanupJobDomain interface:
 * InspectCleanupJobEvidence asks for activity, job type, XML and block jobs in that order, and
 * EnsureNoCleanupBlockingJobs reduces the answer to pass or conflict. LibvirtCleanupJobDomain
 * supplies those answers from a real libvirt handle. No state is kept between calls, so each check
 * describes only the moment it ran.
 */
#include "agent/hypervisor/lifecycle/operation_admin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "base/crypto/sha256.h"
#include "base/files/path.h"
#include "base/text/ascii.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kCleanTrafficFilter = "clean-traffic";

// An empty directory gives the bare relative name; joining it with "/" would point at the file
// system root instead.
std::string JoinPath(std::string_view directory, std::string_view name) {
  if (directory.empty()) return CleanPath(name);
  return CleanPath(std::string(directory) + "/" + std::string(name));
}

// Takes the errno value as a parameter because building the text may itself change errno.
Error ErrnoError(std::string_view step, const std::string& path, int error_number) {
  return NewError(std::string(step) + " " + path + ": " + std::strerror(error_number));
}

}  // namespace

// ---- network filter ----

bool ManagedFilterDocument(std::string_view filter_xml, std::string_view expected_name) {
  Result<xml::Document> document = xml::Document::Parse(filter_xml);
  if (!document) return false;
  const xml::Element root = document->Root();
  if (!root.Is("filter")) return false;
  // A missing attribute is an empty optional, which equals no string, so it is refused like a
  // wrong value.
  if (root.Attribute("name") != std::optional<std::string>(std::string(expected_name))) return false;
  if (root.Attribute("chain") != std::optional<std::string>("root")) return false;
  int clean_traffic_references = 0;
  // Only filterref entries are visited, so plain rules neither count nor cause a refusal.
  for (const xml::Element& reference : root.Children("filterref")) {
    if (reference.Attribute("filter") != std::optional<std::string>(std::string(kCleanTrafficFilter))) return false;
    ++clean_traffic_references;
  }
  // The loop also passes with no reference at all, so the count is what refuses 0, as well as 2 or
  // more.
  return clean_traffic_references == 1;
}

// ---- firmware variables files ----

std::vector<std::string> ManagedNVRAMArtifactNames(std::string_view uuid) {
  const std::string lower = AsciiLower(uuid);
  std::vector<std::string> names{lower + "_VARS.fd"};
  // Without this test a lower-case uuid would yield the same name twice, and each file would be
  // inspected twice.
  if (lower != uuid) names.push_back(std::string(uuid) + "_VARS.fd");
  return names;
}

const Error& NVRAMArtifactNotRegularFile() {
  static const Error error = NewError("managed NVRAM artifact is not a regular file");
  return error;
}

Result<bool> ManagedNVRAMArtifactAbsent(std::string_view directory, std::string_view uuid) {
  for (const std::string& name : ManagedNVRAMArtifactNames(uuid)) {
    const std::string path = JoinPath(directory, name);
    struct stat info {};
    // Success of lstat means something has the name, even a dangling link. The first hit decides,
    // so later names are not looked at.
    if (lstat(path.c_str(), &info) == 0) return false;
    if (errno != ENOENT) return Fail(ErrnoError("inspect managed NVRAM artifact", path, errno));
  }
  return true;
}

// Not atomic over the names: when the second one fails, a file under the first is already gone.
// Calling again is fine, since missing names are skipped.
Result<void> RemoveManagedNVRAMArtifacts(std::string_view directory, std::string_view uuid) {
  for (const std::string& name : ManagedNVRAMArtifactNames(uuid)) {
    const std::string path = JoinPath(directory, name);
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) continue;
      return Fail(ErrnoError("inspect managed NVRAM artifact", path, errno));
    }
    // lstat describes a link itself rather than its target, so a link fails this test before
    // unlink is reached.
    if (!S_ISREG(info.st_mode)) return Fail(NVRAMArtifactNotRegularFile());
    // ENOENT here means the file vanished after lstat, which is the wanted end state and no error.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("remove managed NVRAM artifact", path, errno));
    }
  }
  return {};
}

// ---- job state of a domain ----

Result<virDomainBlockJobInfo> LibvirtCleanupJobDomain::GetBlockJobInfo(const std::string& disk, unsigned int flags) {
  virDomainBlockJobInfo info{};
  // Only a negative result is a failure. Libvirt returns 0 when there is no job, and the record
  // then stays all zero, which BlockJobInfoAbsent relies on.
  if (api_.virDomainGetBlockJobInfo(domain_, disk.c_str(), &info, flags) < 0) {
    return Fail(CaptureLibvirtError(api_, "virDomainGetBlockJobInfo"));
  }
  return info;
}

Result<int> LibvirtCleanupJobDomain::GetJobStats(unsigned int flags) {
  int type = 0;
  // Only the type is returned, but libvirt allocates the parameters as well, so they have to be
  // released here.
  virTypedParameterPtr params = nullptr;
  int count = 0;
  if (api_.virDomainGetJobStats(domain_, &type, &params, &count, flags) < 0) {
    return Fail(CaptureLibvirtError(api_, "virDomainGetJobStats"));
  }
  // What virTypedParamsFree does: string values and the array are the
  // caller's.
  for (int i = 0; i < count && params != nullptr; ++i) {
    if (params[i].type == VIR_TYPED_PARAM_STRING) std::free(params[i].value.s);
  }
  std::free(params);
  return type;
}

Result<std::string> LibvirtCleanupJobDomain::GetXMLDesc(unsigned int flags) {
  char* text = api_.virDomainGetXMLDesc(domain_, flags);
  if (text == nullptr) return Fail(CaptureLibvirtError(api_, "virDomainGetXMLDesc"));
  return *TakeLibvirtString(text);
}

Result<bool> LibvirtCleanupJobDomain::IsActive() {
  const int active = api_.virDomainIsActive(domain_);
  if (active < 0) return Fail(CaptureLibvirtError(api_, "virDomainIsActive"));
  return active == 1;
}

const Error& DomainDiskEvidenceInvalid() {
  static const Error error = NewError("domain disk evidence is invalid");
  return error;
}

const Error& DomainDiskTargetEvidenceIncomplete() {
  static const Error error = NewError("domain disk target evidence is incomplete");
  return error;
}

Result<std::vector<std::string>> CleanupDiskTargets(std::string_view domain_xml) {
  Result<xml::Document> document = xml::Document::Parse(domain_xml);
  if (!document || !document->Root().Is("domain")) return Fail(DomainDiskEvidenceInvalid());
  const std::optional<xml::Element> devices = document->Root().FirstChild("devices");
  if (!devices) return Fail(DomainDiskEvidenceInvalid());
  // The set both drops duplicates and sorts: vdb, sda, vdb becomes sda, vdb.
  std::set<std::string> targets;
  for (const xml::Element& disk : devices->Children("disk")) {
    const std::optional<xml::Element> target = disk.FirstChild("target");
    // A missing target, a missing dev and an empty dev all end up as the empty string and share
    // one error.
    const std::string dev = target ? target->AttributeOr("dev") : "";
    if (dev.empty()) return Fail(DomainDiskTargetEvidenceIncomplete());
    targets.insert(dev);
  }
  return std::vector<std::string>(targets.begin(), targets.end());
}

bool BlockJobInfoAbsent(const Result<virDomainBlockJobInfo>& query) {
  // A failed query proves nothing about the job, so it must not count as absent.
  if (!query) return false;
  return query->type == 0 && query->bandwidth == 0 && query->cur == 0 && query->end == 0;
}

std::optional<std::vector<std::string>> InspectCleanupJobEvidence(CleanupJobDomain& domain) {
  Result<bool> active = domain.IsActive();
  if (!active) return std::nullopt;

  std::vector<std::string> evidence;
  // For an active domain this becomes 0, so the first XML is the live one.
  unsigned int xml_flags = VIR_DOMAIN_XML_INACTIVE;
  if (*active) {
    Result<int> job_type = domain.GetJobStats(0);
    if (!job_type || *job_type != VIR_DOMAIN_JOB_NONE) return std::nullopt;
    evidence.push_back("domain-runtime:active:job-none");
    xml_flags = 0;
  } else {
    evidence.push_back("domain-runtime:inactive");
  }

  Result<std::string> xml = domain.GetXMLDesc(xml_flags);
  if (!xml) return std::nullopt;
  evidence.push_back("domain-xml:" + Sha256Hex(*xml));

  if (*active) {
    Result<std::string> persistent = domain.GetXMLDesc(VIR_DOMAIN_XML_INACTIVE);
    if (!persistent) return std::nullopt;
    evidence.push_back("persistent-domain-xml:" + Sha256Hex(*persistent));
  }

  // Targets come from the first XML, so for an active domain a disk found only in the persistent
  // definition is hashed but not listed.
  Result<std::vector<std::string>> targets = CleanupDiskTargets(*xml);
  if (!targets) return std::nullopt;
  for (const std::string& target : *targets) {
    evidence.push_back("disk-target:" + target);
    // An inactive domain skips the query through the short circuit. On a running job the whole
    // list is dropped, including the target just added.
    if (*active && !BlockJobInfoAbsent(domain.GetBlockJobInfo(target, 0))) return std::nullopt;
  }
  return evidence;
}

Result<void> EnsureNoCleanupBlockingJobs(CleanupJobDomain& domain) {
  if (!InspectCleanupJobEvidence(domain)) {
    return Fail(
        NewError(ErrConflict(), "cleanup_job_not_idle", "domain cleanup is blocked by active or unreadable job state"));
  }
  return {};
}

}  // namespace zarn::hypervisor
