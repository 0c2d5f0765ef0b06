/*
 * Recognises the element that marks a domain as managed and makes a fresh one for writing. Lookups
 * go from <domain> to <metadata> to its first element child and end with nullopt at the first step
 * that fails.
 */
#include "agent/hypervisor/domain/managed_element.h"

namespace zarn::hypervisor {

bool IsManagedElement(const xml::Element& element) {
  return element.Is(kManagedElementName, kManagedMetadataNamespace);
}

std::optional<xml::Element> FindManagedElement(const xml::Element& metadata) {
  std::optional<xml::Element> first = metadata.FirstElementChild();
  if (!first || !IsManagedElement(*first)) return std::nullopt;
  return first;
}

std::optional<xml::Element> FindDomainManagedElement(const xml::Element& domain) {
  std::optional<xml::Element> metadata = domain.FirstChild("metadata");
  if (!metadata) return std::nullopt;
  return FindManagedElement(*metadata);
}

xml::Element ReplaceManagedElement(xml::Element metadata) {
  // Clearing first makes the appended element the first child, the only place where
  // FindManagedElement looks.
  metadata.RemoveChildren();
  return metadata.AppendChild(kManagedElementName, kManagedMetadataNamespace, kManagedElementPrefix);
}

}  // namespace zarn::hypervisor
