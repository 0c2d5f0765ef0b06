/*
 * Turns a guest disk image into a registered image template. PlaceTestGuestTemplate runs the path
 * from end to end: the build script names the cached disk, the disk is copied into the template
 * directory under the volume name for the id, and RegisterTemplateImage measures that copy and
 * writes its catalog entry. The order matters, since registration reads the file at its final path
 * and refreshes the pool before the entry is stored. Each step returns its error at once, and
 * files already written stay where they are.
 */
#include "testing/guest/guest_template.h"

#include <sys/stat.h>

#include <filesystem>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "base/context/context.h"
#include "base/json/tree.h"
#include "base/time/time.h"

namespace zarn::testing {
namespace {

using hypervisor::testing::RunShell;
using hypervisor::testing::ShellQuote;
using hypervisor::testing::Virsh;

// The value of line "<key>=" in the script's output, "" when absent.
std::string OutputValue(const std::string& output, const std::string& key) {
  // With the output "disk=/a\niso=/b\n" and the key "iso", the match is the line feed at 7, so the
  // line starts at 8, its end is at 14, and the value has 14 - 8 - 4 = 2 characters: "/b".
  const std::string prefix = key + "=";
  // A key counts only at the start of a line, so a key that is the tail of a longer one does not
  // match.
  size_t at = output.starts_with(prefix) ? 0 : output.find("\n" + prefix);
  if (at == std::string::npos) return "";
  if (at != 0) ++at;
  const size_t end = output.find('\n', at);
  return output.substr(at + prefix.size(), end == std::string::npos ? std::string::npos : end - at - prefix.size());
}

// Asks qemu-img for the size the guest sees, which for a QCOW2 file is usually larger than the
// file itself.
Result<uint64_t> VirtualSize(const std::string& image) {
  Result<std::string> info = RunShell("qemu-img info --output=json " + ShellQuote(image));
  if (!info) return Fail(info.error());
  Result<json::Value> parsed = json::ParseValue(*info);
  if (!parsed) return Fail(Wrap("qemu-img info of " + image, parsed.error()));
  const json::Value* size = parsed->Find("virtual-size");
  if (size == nullptr || !size->AsNumber()) return Fail(NewError("qemu-img info of " + image + " has no virtual-size"));
  return static_cast<uint64_t>(*size->AsNumber());
}

}  // namespace

// Both lines must be present and non-empty, so callers can use the two paths without checking them
// again.
Result<TestGuestImages> BuildTestGuestImages() {
  // The script's own one-line message goes to stderr, into the test's output.
  Result<std::string> printed = RunShell(std::string(ZARN_GUEST_IMAGE_SCRIPT) + " --print");
  if (!printed) {
    return Fail(Wrap("the test guest images cannot be built (scripts/guest-image failed; its message is above)",
                     printed.error()));
  }
  TestGuestImages images{.disk = OutputValue(*printed, "disk"), .iso = OutputValue(*printed, "iso")};
  if (images.disk.empty() || images.iso.empty()) {
    return Fail(NewError("scripts/guest-image --print printed no disk= and iso= lines: " + *printed));
  }
  return images;
}

Result<hypervisor::ImageTemplate> RegisterTemplateImage(const hypervisor::LibvirtApi& api, virConnectPtr conn,
                                                        const std::string& template_directory, const std::string& id,
                                                        const std::string& name) {
  // The file name comes from the id alone, so PlaceTestGuestTemplate and this function arrive at
  // the same path.
  const std::string image = template_directory + "/" + hypervisor::TemplateVolumeName(id);
  if (chmod(image.c_str(), 0644) != 0) return Fail(NewError("chmod " + image));
  Result<uint64_t> virtual_bytes = VirtualSize(image);
  if (!virtual_bytes) return Fail(virtual_bytes.error());
  Result<std::string> digest = RunShell("sha256sum " + ShellQuote(image) + " | cut -d' ' -f1");
  if (!digest) return Fail(digest.error());
  // The pool learns of a file copied in behind libvirt's back only through a refresh.
  if (Result<std::string> refreshed = Virsh("pool-refresh " + std::string(hypervisor::kTemplatePool)); !refreshed) {
    return Fail(refreshed.error());
  }

  hypervisor::ImageTemplate entry;
  entry.id = id;
  entry.name = name;
  entry.os_family = "debian";
  entry.version = "12";
  entry.architecture = "x86_64";
  entry.size_bytes = std::filesystem::file_size(image);
  entry.virtual_size_bytes = *virtual_bytes;
  // A SHA-256 digest is 64 hex digits; the cut drops the line feed that the shell output ends
  // with.
  entry.sha256 = digest->substr(0, 64);
  entry.revision = 1;
  entry.generation_token = "generation-" + id;
  entry.created_at = FormatRfc3339(SystemClock().Now());
  const hypervisor::CatalogEntryStore store(api, conn);
  if (Result<void> written = store.WriteEntry(Background(), std::string(hypervisor::kTemplatePool),
                                              hypervisor::TemplateMetadataVolumeName(id), entry, /*replace=*/false);
      !written) {
    return Fail(Wrap("write the template's catalog entry", written.error()));
  }
  return entry;
}

Result<hypervisor::ImageTemplate> PlaceTestGuestTemplate(const hypervisor::LibvirtApi& api, virConnectPtr conn,
                                                         const std::string& template_directory,
                                                         const std::string& id) {
  Result<TestGuestImages> images = BuildTestGuestImages();
  if (!images) return Fail(images.error());
  const std::string image = template_directory + "/" + hypervisor::TemplateVolumeName(id);
  std::error_code error;
  // Without copy options copy_file reports an error when the target exists, so an id already in
  // use is not overwritten.
  std::filesystem::copy_file(images->disk, image, error);
  if (error) return Fail(NewError("copy " + images->disk + " to " + image + ": " + error.message()));
  return RegisterTemplateImage(api, conn, template_directory, id, "Test guest " + id);
}

}  // namespace zarn::testing
