/*
 * Fetches a small volume's content into a string once its reported capacity has been checked, and
 * builds the XML that defines a new volume. The two functions share no state: the first asks
 * libvirt for the size and then leaves the transfer to DownloadStorageVolume, the second works on
 * text alone.
 */
#include "agent/hypervisor/storage/volumes.h"

#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/storage/stream.h"

namespace zarn::hypervisor {

Result<std::string> DownloadSmallVolume(const Context& ctx, const LibvirtApi& api, virConnectPtr conn,
                                        virStorageVolPtr volume, uint64_t limit) {
  virStorageVolInfo info{};
  if (api.virStorageVolGetInfo(volume, &info) < 0) {
    return Fail(TranslateLibvirtError("read storage volume size", CaptureLibvirtError(api, "virStorageVolGetInfo")));
  }
  // Zero is refused as well as anything above the limit, and the limit itself is allowed: with
  // 65536, a capacity of 65536 passes and 65537 fails. The length requested below is therefore at
  // most the limit.
  if (info.capacity < 1 || info.capacity > limit) {
    return Fail(NewError(ErrConflict(), "invalid_volume_size", "managed volume has an invalid size"));
  }
  Result<std::string> bytes = DownloadStorageVolume(ctx, api, conn, volume, 0, info.capacity);
  if (!bytes) return Fail(TranslateLibvirtError("download storage volume", bytes.error()));
  return bytes;
}

Result<std::string> StorageVolumeXML(std::string_view name, uint64_t capacity_bytes, std::string_view format) {
  // Text that XML cannot carry, such as the control character 0x02, is refused before the document
  // is built. Characters such as < and & pass here and come out escaped.
  if (!xml::IsXmlText(name) || !xml::IsXmlText(format)) {
    return Fail(NewError("marshal storage volume XML: name or format is not valid XML text"));
  }
  xml::Document document = xml::Document::Create("volume");
  xml::Element volume = document.Root();
  volume.AppendChild("name").SetText(name);
  xml::Element capacity = volume.AppendChild("capacity");
  capacity.SetAttribute("unit", "bytes");
  capacity.SetText(std::to_string(capacity_bytes));
  volume.AppendChild("target").AppendChild("format").SetAttribute("type", format);
  Result<std::string> text = document.Serialize();
  if (!text) return Fail(Wrap("marshal storage volume XML", text.error()));
  return text;
}

}  // namespace zarn::hypervisor
