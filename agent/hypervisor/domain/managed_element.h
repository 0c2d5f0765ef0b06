// The managed metadata element: the agent's own element inside libvirt's
// <metadata> of a domain, which marks the domain as managed by this agent.
//
// The element is "zarn-cloud" in the namespace kManagedMetadataNamespace.
// It is recognised by local name and namespace URI together, whatever
// prefix a writer used (<zarn-cloud xmlns="..."> and <z:zarn-cloud
// xmlns:z="..."> are the same element), and only as the first element child
// of <metadata>: a domain whose <metadata> starts with anything else is not
// managed. The agent always writes it as the only child of <metadata>.
#pragma once

#include <optional>
#include <string_view>

#include "agent/hypervisor/domain/xml_document.h"

namespace zarn::hypervisor {

// The host name that owns the metadata namespace.
inline constexpr std::string_view kMetadataNamespaceHost = "zarn.cloud";
// "https://" + kMetadataNamespaceHost + "/schema/domain/1".
inline constexpr std::string_view kManagedMetadataNamespace = "https://zarn.cloud/schema/domain/1";
inline constexpr std::string_view kManagedElementName = "zarn-cloud";
// The prefix the agent writes; readers never depend on it.
inline constexpr std::string_view kManagedElementPrefix = "zarn";

// True when `element` is the managed element (name and namespace).
bool IsManagedElement(const xml::Element& element);

// The managed element of a <metadata> element: its first element child,
// when that is the managed element.
std::optional<xml::Element> FindManagedElement(const xml::Element& metadata);

// The managed element of a <domain> element, through its <metadata>.
std::optional<xml::Element> FindDomainManagedElement(const xml::Element& domain);

// Makes a new, empty managed element the only child of `metadata` (any
// previous children are removed) and returns it.
xml::Element ReplaceManagedElement(xml::Element metadata);

}  // namespace zarn::hypervisor
