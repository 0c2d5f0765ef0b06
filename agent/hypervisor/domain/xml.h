// The libvirt domain document of a managed machine: rendering a
// DomainDefinition (a q35 UEFI KVM guest with a virtio root disk, an
// optional NoCloud seed CD-ROM, virtio interfaces with bandwidth limits and
// the platform network filter bound to the public address, VNC on
// loopback and the guest-agent channel), the managed metadata written at
// creation, the reverse reading into VMMetadata, and the network-filter
// binding of an interface.
//
// libvirt adds its defaults (emulator, controllers, addresses, ...) when it
// defines the domain; rewriting a definition later edits libvirt's own
// document in place (domain/xml_document.h), so those are kept.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/domain/managed_metadata.h"
#include "agent/hypervisor/domain/xml_document.h"
#include "agent/hypervisor/domain_records.h"
#include "base/error.h"

namespace zarn::hypervisor {

// The domain XML of `definition`. ValidateDomainDefinition runs first and
// its error is returned unchanged.
Result<std::string> BuildDomainXML(const DomainDefinition& definition);

// The managed metadata written at creation: display name, sizes, host
// name, public network, DNS servers, network selector, template id, root
// volume and the platform policy as compact JSON; nothing else.
Result<ManagedMetadata> CreationMetadata(const DomainDefinition& definition);

// The bandwidth limit in libvirt's KiB/s: Mbit/s * 1,000,000 / 8192,
// rounded up.
uint64_t BandwidthKiBPerSecond(uint64_t mbps);

// The description of a domain from its XML. Fails with "parse libvirt
// domain XML: ...", "domain XML is missing OS type" or, when <metadata>
// has content whose first element is not the managed element, "parse
// zarn-cloud domain metadata: ...".
Result<VMMetadata> MetadataFromXML(std::string_view domain_xml);

// Appends to `interface` a <filterref> binding `filter_name` with the one
// parameter IP = the address of `public_ip_cidr` ("invalid_public_ip").
Result<void> AppendManagedInterfaceFilterRef(xml::Element interface, std::string_view filter_name,
                                             std::string_view public_ip_cidr);

// True when `interface` exists and its filter reference names exactly
// `filter_name` with exactly one parameter, IP, equal to the address of
// `public_ip_cidr`.
bool ManagedInterfaceFilterIPMatches(const std::optional<xml::Element>& interface, std::string_view filter_name,
                                     std::string_view public_ip_cidr);

// Moves the binding from the old public address to the new one. Fails
// with ErrConflict "network_filter_binding_changed" (changing nothing)
// when the interface is not bound to the old address.
Result<void> UpdateManagedInterfaceFilterIP(xml::Element interface, std::string_view filter_name,
                                            std::string_view old_public_ip_cidr, std::string_view new_public_ip_cidr);

}  // namespace zarn::hypervisor
