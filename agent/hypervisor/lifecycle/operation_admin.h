// Host evidence that the deletion of a virtual machine and the inspection of
// a stored deletion share: whether a network filter is the one the agent
// defines for a VM, the VM's firmware variables files, and the job state of
// a domain that decides whether its artifacts may be cleaned up.
//
//   if (!ManagedFilterDocument(filter_xml, NetworkFilterName(uuid))) ... refuse ...
//   Result<void> idle = EnsureNoCleanupBlockingJobs(LibvirtCleanupJobDomain(api, domain));
//   if (!idle) return Fail(idle.error());                 // "cleanup_job_not_idle"
//
// Contract:
//   - Everything here reads, except RemoveManagedNVRAMArtifacts, which
//     removes regular files only and never follows a symbolic link.
//   - Evidence texts are hashed by the operation inspection: their order and
//     form never change. A digest is the lower-case hexadecimal SHA-256 of
//     the exact XML text libvirt returned.
//   - InspectCleanupJobEvidence reports no error: anything it cannot read
//     is the answer "not idle", so an unreadable job state never passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hypervisor/libvirt/api.h"
#include "base/error.h"

namespace zarn::hypervisor {

// ---- network filter ----

// True when `filter_xml` parses as a network filter document whose root
// <filter> has name `expected_name` and chain "root", and whose entries hold
// exactly one <filterref filter="clean-traffic">, no reference to any other
// filter (rules beside it are allowed). Names compare byte for byte.
bool ManagedFilterDocument(std::string_view filter_xml, std::string_view expected_name);

// ---- firmware variables files ----

// "<lower-case uuid>_VARS.fd", then, only when `uuid` as passed differs from
// its lower-case form, "<uuid>_VARS.fd".
std::vector<std::string> ManagedNVRAMArtifactNames(std::string_view uuid);

// "managed NVRAM artifact is not a regular file"
const Error& NVRAMArtifactNotRegularFile();

// True when no file of ManagedNVRAMArtifactNames exists in `directory`
// (lstat: a symbolic link, a directory or any other kind counts as
// present); a failed lstat other than "does not exist" is an error.
Result<bool> ManagedNVRAMArtifactAbsent(std::string_view directory, std::string_view uuid);

// Removes each firmware variables file of the VM in `directory`, in name
// order. A missing file is skipped; anything but a regular file stops the
// removal with NVRAMArtifactNotRegularFile() and stays; a failed lstat or
// unlink (other than "does not exist") is an error.
Result<void> RemoveManagedNVRAMArtifacts(std::string_view directory, std::string_view uuid);

// ---- job state of a domain ----

// The view of a libvirt domain that the job checks need. Each call returns
// libvirt's own (untranslated) failure.
class CleanupJobDomain {
 public:
  virtual ~CleanupJobDomain() = default;
  // virDomainGetBlockJobInfo: a zeroed record when libvirt reports no job.
  virtual Result<virDomainBlockJobInfo> GetBlockJobInfo(const std::string& disk, unsigned int flags) = 0;
  // virDomainGetJobStats: the job type (virDomainJobType).
  virtual Result<int> GetJobStats(unsigned int flags) = 0;
  virtual Result<std::string> GetXMLDesc(unsigned int flags) = 0;
  virtual Result<bool> IsActive() = 0;
};

// CleanupJobDomain over a libvirt domain handle, which stays the caller's.
class LibvirtCleanupJobDomain : public CleanupJobDomain {
 public:
  LibvirtCleanupJobDomain(const LibvirtApi& api, virDomainPtr domain) : api_(api), domain_(domain) {}

  Result<virDomainBlockJobInfo> GetBlockJobInfo(const std::string& disk, unsigned int flags) override;
  Result<int> GetJobStats(unsigned int flags) override;
  Result<std::string> GetXMLDesc(unsigned int flags) override;
  Result<bool> IsActive() override;

 private:
  const LibvirtApi& api_;
  virDomainPtr domain_;
};

// The plain errors of CleanupDiskTargets, compared by identity.
const Error& DomainDiskEvidenceInvalid();           // "domain disk evidence is invalid"
const Error& DomainDiskTargetEvidenceIncomplete();  // "domain disk target evidence is incomplete"

// The distinct <target dev> names of the document's disks, sorted. A text
// that does not parse, or has no <devices>, is DomainDiskEvidenceInvalid();
// a disk without a target or with an empty dev is
// DomainDiskTargetEvidenceIncomplete().
Result<std::vector<std::string>> CleanupDiskTargets(std::string_view domain_xml);

// True when the query succeeded and its record shows no job: type,
// bandwidth, current and end position all 0.
bool BlockJobInfoAbsent(const Result<virDomainBlockJobInfo>& query);

// The job evidence of a domain, or std::nullopt when the domain is busy or
// anything could not be read:
//   "domain-runtime:inactive" or "domain-runtime:active:job-none" (an
//       active domain must report job type VIR_DOMAIN_JOB_NONE)
//   "domain-xml:<digest>" of the inactive XML (inactive domain) or the live
//       XML (active domain)
//   "persistent-domain-xml:<digest>" (active domain only)
//   "disk-target:<dev>" per distinct disk target, ascending; an active
//       domain's targets must each have no block job.
std::optional<std::vector<std::string>> InspectCleanupJobEvidence(CleanupJobDomain& domain);

// ErrConflict "cleanup_job_not_idle" when InspectCleanupJobEvidence gives
// no list; nothing otherwise.
Result<void> EnsureNoCleanupBlockingJobs(CleanupJobDomain& domain);

}  // namespace zarn::hypervisor
