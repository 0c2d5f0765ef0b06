/*
 * Builds the libvirt XML for a new storage volume and for a push backup as element trees and
 * returns each one serialized.
 */
#include "agent/hypervisor/snapshot/documents.h"

#include "agent/hypervisor/domain/xml_document.h"

namespace zarn::hypervisor {

Result<std::string> StorageVolumeXMLAllocated(std::string_view name, uint64_t size_bytes, std::string_view format) {
  xml::Document document = xml::Document::Create("volume");
  xml::Element volume = document.Root();
  volume.AppendTextChild("name", name);
  const std::string bytes = std::to_string(size_bytes);
  volume.AppendTextChild("capacity", bytes).SetAttribute("unit", "bytes");
  // Allocation equals capacity, which asks for the full size up front: for 4096 bytes both
  // elements say 4096.
  volume.AppendTextChild("allocation", bytes).SetAttribute("unit", "bytes");
  volume.AppendChild("target").AppendChild("format").SetAttribute("type", format);
  return document.Serialize();
}

Result<std::string> PushBackupXML(std::string_view target_path) {
  xml::Document document = xml::Document::Create("domainbackup");
  document.Root().SetAttribute("mode", "push");
  xml::Element disk = document.Root().AppendChild("disks").AppendChild("disk");
  // The backup covers the disk with target name vda, and the driver type below sets the format of
  // the file that libvirt writes.
  disk.SetAttribute("name", "vda");
  disk.SetAttribute("backup", "yes");
  disk.SetAttribute("type", "file");
  disk.AppendChild("driver").SetAttribute("type", "qcow2");
  disk.AppendChild("target").SetAttribute("file", target_path);
  return document.Serialize();
}

}  // namespace zarn::hypervisor
