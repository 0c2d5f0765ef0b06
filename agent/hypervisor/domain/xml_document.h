// The XML layer of the libvirt backend, over libxml2.
//
// A document libvirt returns (a domain, a network filter, a volume) is
// parsed, edited in place and serialised again, so that everything libvirt
// wrote and this agent does not model (controllers, addresses, seclabels,
// foreign rules, other writers' metadata) is kept. Typed classes elsewhere
// are views over these nodes. Documents the agent generates are built with
// the same classes.
//
//   Result<xml::Document> doc = xml::Document::Parse(text);
//   if (!doc) return Fail(doc.error());
//   xml::Element root = doc->Root();
//   if (std::optional<xml::Element> name = root.FirstChild("name")) name->SetText("vm-1");
//   Result<std::string> out = doc->Serialize();
//
// Contract:
//   - Parsing is namespace-aware and safe for untrusted text: no network
//     access, no entity substitution, no external loading; a DOCTYPE is
//     refused; a text over the size bound is refused before parsing.
//     libxml2 prints nothing: every failure is an error value.
//   - White space between elements is not content: it is dropped at parse
//     time and serialisation indents anew, so a parsed and re-serialised
//     document is stable byte for byte. Text inside leaf elements and mixed
//     content is kept exactly.
//   - Element names are matched by local name and namespace URI together
//     (never by prefix). The one-argument lookups match elements in no
//     namespace, as libvirt writes its own.
//   - Element is a non-owning view: it is valid while its Document lives and
//     until the element (or an ancestor) is removed. A Document is movable,
//     not copyable, and not safe for concurrent use.
//   - Building never fails on the spot: a node, attribute or namespace that
//     libxml2 cannot create or attach (memory exhausted) makes Serialize fail
//     naming the call, so a half-built document is never sent anywhere.
//     Building under an element that could not be created does nothing.
//   - Text given to SetText / SetAttribute is stored literally (no entity
//     references are interpreted) and escaped on output. Text that XML 1.0
//     cannot carry must be refused by the caller first (IsXmlText).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// libxml2's node and document types, declared so users need not include it.
struct _xmlNode;
struct _xmlDoc;

namespace zarn::hypervisor::xml {

// The default bound on a document's size in bytes.
inline constexpr size_t kMaxDocumentBytes = 4 * 1024 * 1024;

// "XML document is too large"
const Error& DocumentTooLarge();
// "XML document must not contain a document type declaration"
const Error& DoctypeRefused();
// "XML document is not well-formed"; the parser's message follows as detail.
const Error& MalformedDocument();

// True when `text` is valid UTF-8 holding only characters XML 1.0 can
// carry: tab, line feed, carriage return, U+0020..U+D7FF, U+E000..U+FFFD
// and U+10000..U+10FFFF (no other control character, no U+FFFE or U+FFFF).
bool IsXmlText(std::string_view text);

class Element {
 public:
  explicit Element(_xmlNode* node) : node_(node) {}

  // The element's local name (without prefix).
  std::string LocalName() const;
  // The namespace URI, empty for an element in no namespace.
  std::string NamespaceUri() const;
  // True when the element has this local name and namespace URI.
  bool Is(std::string_view local_name, std::string_view namespace_uri = {}) const;

  // Attributes in no namespace (all libvirt uses).
  std::optional<std::string> Attribute(std::string_view name) const;
  // The attribute's value, or "" when it is absent.
  std::string AttributeOr(std::string_view name, std::string_view fallback = {}) const;
  void SetAttribute(std::string_view name, std::string_view value);
  void RemoveAttribute(std::string_view name);

  // The concatenated text of the element and its descendants.
  std::string Text() const;
  // Replaces every child by one text node holding `text` (none when empty).
  void SetText(std::string_view text);

  // Element children in document order.
  std::vector<Element> Children() const;
  std::vector<Element> Children(std::string_view local_name, std::string_view namespace_uri = {}) const;
  std::optional<Element> FirstChild(std::string_view local_name, std::string_view namespace_uri = {}) const;
  // The first child that is an element, whatever its name.
  std::optional<Element> FirstElementChild() const;
  std::optional<Element> Parent() const;

  // Appends a new child element. Without a namespace URI it is in no
  // namespace (do not append such a child under a default namespace
  // declaration: on output it would fall into that namespace). With one,
  // a declaration already in scope for that URI is reused; otherwise one
  // is declared on the new element, with `prefix` (empty: the default
  // namespace).
  Element AppendChild(std::string_view local_name);
  Element AppendChild(std::string_view local_name, std::string_view namespace_uri, std::string_view prefix);
  // Appends a child element in the same namespace as this one, holding
  // `text`.
  Element AppendTextChild(std::string_view local_name, std::string_view text);

  // Removes every child node (elements, text, comments).
  void RemoveChildren();
  // Unlinks and frees this element and its subtree; this view (and views of
  // its descendants) must not be used afterwards.
  void Remove();

  _xmlNode* node() const { return node_; }
  friend bool operator==(const Element& a, const Element& b) { return a.node_ == b.node_; }

 private:
  _xmlNode* node_;
};

class Document {
 public:
  // Parses `text`, refusing one longer than `max_bytes`.
  static Result<Document> Parse(std::string_view text, size_t max_bytes = kMaxDocumentBytes);
  // A new document whose root element has this name (in no namespace).
  static Document Create(std::string_view root_name);
  // A new document whose root element is a deep copy of `element` (its
  // attributes, namespaces and whole subtree); `element` is not changed.
  static Document CopyOf(const Element& element);

  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  Element Root() const;

  // The document as UTF-8 text, indented, without an XML declaration,
  // ending with a line feed.
  Result<std::string> Serialize() const;

 private:
  explicit Document(_xmlDoc* doc) : doc_(doc) {}

  _xmlDoc* doc_;
};

}  // namespace zarn::hypervisor::xml
