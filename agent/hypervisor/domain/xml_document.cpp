/*
 * Parses, edits, builds and serialises XML trees with libxml2. A Document owns one tree and
 * Elements are bare pointers to its nodes, so a change made through a view shows up when that
 * Document is serialised. Input passes the size and emptiness checks, then a parser whose DOCTYPE
 * hook can stop it, and the finished tree is handed from the parser context to the Document.
 * Building methods return no error: a libxml2 call that cannot create or attach something is noted
 * in the tree's _private field, and Serialize reads that field before it writes.
 */
#include "agent/hypervisor/domain/xml_document.h"

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <climits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/text/utf8.h"

namespace zarn::hypervisor::xml {
namespace {

// The result points into `text`, so callers copy a string_view into a named std::string first;
// that also supplies the terminating NUL libxml2 relies on.
const xmlChar* Chars(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

const char* Chars(const xmlChar* text) { return reinterpret_cast<const char*>(text); }

// Takes ownership of a string libxml2 allocated: it is copied, then released with xmlFree. Null
// becomes "".
std::string TakeString(xmlChar* owned) {
  if (owned == nullptr) return {};
  std::string text(Chars(owned));
  xmlFree(owned);
  return text;
}

// call_once makes concurrent first users wait until xmlInitParser has finished. Parse, Create and
// CopyOf call this before they touch libxml2.
void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Having a structured handler installed keeps libxml2 from falling back to its generic one, which
// writes to stderr. The error is still recorded on the parser context, where ParserMessage finds
// it.
void IgnoreStructuredError(void* /*context*/, xmlErrorPtr /*error*/) {}

// Keeps libxml2 from printing anything while it lives: the thread's
// structured error handler is replaced and restored afterwards, so other
// users of libxml2 in the process keep their own handlers.
class QuietErrors {
 public:
  // The old handler and context are read in the initialiser list, before the body overwrites them.
  QuietErrors() : previous_handler_(xmlStructuredError), previous_context_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(nullptr, IgnoreStructuredError);
  }
  // The setter takes the context first and the handler second, the reverse of the member order.
  ~QuietErrors() { xmlSetStructuredErrorFunc(previous_context_, previous_handler_); }
  // A copy would restore the old handler a second time, possibly over one installed since.
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlStructuredErrorFunc previous_handler_;
  void* previous_context_;
};

struct ParserContextDeleter {
  void operator()(xmlParserCtxt* context) const {
    // xmlFreeParserCtxt does not free the tree, so a parse that fails midway would leak it. Parse
    // sets myDoc to null when it hands the tree on, which keeps this from freeing it twice.
    if (context->myDoc != nullptr) xmlFreeDoc(context->myDoc);
    context->myDoc = nullptr;
    xmlFreeParserCtxt(context);
  }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserContextDeleter>;

struct BufferDeleter {
  void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};
using Buffer = std::unique_ptr<xmlBuffer, BufferDeleter>;

// Lives on Parse's stack and is reached from the SAX hook through the parser's _private pointer,
// so it has to outlast xmlParseDocument.
struct ParseState {
  bool saw_doctype = false;
};

// SAX hook for <!DOCTYPE ...>: stops the parse before any declaration in
// it is read.
void RefuseDoctype(void* context, const xmlChar* /*name*/, const xmlChar* /*external_id*/,
                   const xmlChar* /*system_id*/) {
  // libxml2 passes the parser context itself as the SAX user data unless told otherwise, which is
  // what makes this cast valid.
  auto* parser = static_cast<xmlParserCtxt*>(context);
  static_cast<ParseState*>(parser->_private)->saw_doctype = true;
  xmlStopParser(parser);
}

// libxml2 ends its messages with a line feed; trimming it lets the text sit inside a longer error
// message.
std::string ParserMessage(xmlParserCtxt* parser) {
  const xmlError* last = xmlCtxtGetLastError(parser);
  if (last == nullptr || last->message == nullptr) return "unknown parse error";
  std::string message(last->message);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return fmt::format("line {}: {}", last->line, message);
}

// The gaps between the ranges are deliberate: 0xD800 to 0xDFFF are surrogates, and 0xFFFE and
// 0xFFFF fall between the last two tests.
bool IsXmlChar(char32_t rune) {
  if (rune == 0x9 || rune == 0xA || rune == 0xD) return true;
  if (rune >= 0x20 && rune <= 0xD7FF) return true;
  if (rune >= 0xE000 && rune <= 0xFFFD) return true;
  return rune >= 0x10000 && rune <= 0x10FFFF;
}

// Remembers on `doc` the first libxml2 call that could not create or attach
// a node (`call` is a string literal); Serialize then fails with it.
void NoteBuildFailure(xmlDoc* doc, const char* call) {
  // The first name is kept because later failures may just follow from it. Being a literal, it
  // needs no freeing, and Serialize casts it back to const char*.
  if (doc != nullptr && doc->_private == nullptr) doc->_private = const_cast<char*>(call);
}

// The new child element, or nullptr (noted on the document) when it could
// not be created; nullptr also under a parent that itself failed.
xmlNode* NewElement(xmlNode* parent, std::string_view local_name) {
  if (parent == nullptr) return nullptr;
  const std::string name(local_name);
  // The node is created for the parent's document and keeps its own copy of the name, so the local
  // string may go out of scope.
  xmlNode* child = xmlNewDocNode(parent->doc, nullptr, Chars(name), nullptr);
  if (child == nullptr) {
    NoteBuildFailure(parent->doc, "xmlNewDocNode");
    return nullptr;
  }
  if (xmlAddChild(parent, child) == nullptr) {
    // The tree did not take the node, so nothing else would free it.
    xmlFreeNode(child);
    NoteBuildFailure(parent->doc, "xmlAddChild");
    return nullptr;
  }
  return child;
}

}  // namespace

// This and the two errors below are single shared objects, created on first use. Parse adds detail
// to them, and callers still recognise the kind with Is.
const Error& DocumentTooLarge() {
  static const Error error = NewError("XML document is too large");
  return error;
}

const Error& DoctypeRefused() {
  static const Error error = NewError("XML document must not contain a document type declaration");
  return error;
}

const Error& MalformedDocument() {
  static const Error error = NewError("XML document is not well-formed");
  return error;
}

bool IsXmlText(std::string_view text) {
  if (!ValidUtf8(text)) return false;
  for (size_t pos = 0; pos < text.size();) {
    // The whole text has passed ValidUtf8, so decoding starts at a character boundary each time:
    // "\xC3\xA9" yields U+00E9 and advances two bytes.
    const DecodedRune decoded = DecodeRune(text, pos);
    if (!IsXmlChar(decoded.rune)) return false;
    pos += decoded.size;
  }
  return true;
}

// ---- Element ----

std::string Element::LocalName() const { return Chars(node_->name); }

std::string Element::NamespaceUri() const {
  if (node_->ns == nullptr || node_->ns->href == nullptr) return {};
  return Chars(node_->ns->href);
}

bool Element::Is(std::string_view local_name, std::string_view namespace_uri) const {
  const std::string_view own_name = Chars(node_->name);
  if (own_name != local_name) return false;
  // A missing namespace counts as an empty URI, so the default argument matches exactly the
  // elements in no namespace.
  const std::string_view own_uri =
      (node_->ns == nullptr || node_->ns->href == nullptr) ? std::string_view() : Chars(node_->ns->href);
  return own_uri == namespace_uri;
}

std::optional<std::string> Element::Attribute(std::string_view name) const {
  const std::string key(name);
  // Returns an allocated copy that TakeString frees. An attribute that is present but empty gives
  // "", not nullopt.
  xmlChar* value = xmlGetNoNsProp(node_, Chars(key));
  if (value == nullptr) return std::nullopt;
  return TakeString(value);
}

std::string Element::AttributeOr(std::string_view name, std::string_view fallback) const {
  std::optional<std::string> value = Attribute(name);
  // The fallback replaces an absent attribute, not an empty one: a="" still yields "".
  return value ? *value : std::string(fallback);
}

void Element::SetAttribute(std::string_view name, std::string_view value) {
  // A null view comes from a failed AppendChild. Ignoring it lets chained calls run on, and the
  // failure already noted surfaces in Serialize.
  if (node_ == nullptr) return;
  const std::string key(name);
  const std::string text(value);
  // xmlSetNsProp stores the value as one literal text node.
  if (xmlSetNsProp(node_, nullptr, Chars(key), Chars(text)) == nullptr) NoteBuildFailure(node_->doc, "xmlSetNsProp");
}

void Element::RemoveAttribute(std::string_view name) {
  const std::string key(name);
  xmlUnsetNsProp(node_, nullptr, Chars(key));
}

std::string Element::Text() const { return TakeString(xmlNodeGetContent(node_)); }

void Element::SetText(std::string_view text) {
  if (node_ == nullptr) return;
  // The old children are freed here, so views of them are dead after this call even when `text` is
  // empty.
  RemoveChildren();
  if (text.empty()) return;
  // A text node created directly is literal; xmlNodeSetContent would read
  // entity references in it.
  xmlNode* text_node =
      xmlNewDocTextLen(node_->doc, reinterpret_cast<const xmlChar*>(text.data()), static_cast<int>(text.size()));
  if (text_node == nullptr) {
    NoteBuildFailure(node_->doc, "xmlNewDocTextLen");
  } else if (xmlAddChild(node_, text_node) == nullptr) {
    xmlFreeNode(text_node);
    NoteBuildFailure(node_->doc, "xmlAddChild");
  }
}

std::vector<Element> Element::Children() const {
  std::vector<Element> children;
  // The result is a snapshot of pointers: unlinking one child does not disturb a loop over the
  // vector, but the entry for a removed child dangles.
  for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) children.emplace_back(child);
  }
  return children;
}

std::vector<Element> Element::Children(std::string_view local_name, std::string_view namespace_uri) const {
  std::vector<Element> matching;
  for (const Element& child : Children()) {
    if (child.Is(local_name, namespace_uri)) matching.push_back(child);
  }
  return matching;
}

std::optional<Element> Element::FirstChild(std::string_view local_name, std::string_view namespace_uri) const {
  for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    const Element element(child);
    if (element.Is(local_name, namespace_uri)) return element;
  }
  return std::nullopt;
}

std::optional<Element> Element::FirstElementChild() const {
  for (xmlNode* child = node_->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) return Element(child);
  }
  return std::nullopt;
}

std::optional<Element> Element::Parent() const {
  // The root's parent is the document node, which is not an element, so the root has no Parent().
  if (node_->parent == nullptr || node_->parent->type != XML_ELEMENT_NODE) return std::nullopt;
  return Element(node_->parent);
}

Element Element::AppendChild(std::string_view local_name) { return Element(NewElement(node_, local_name)); }

Element Element::AppendChild(std::string_view local_name, std::string_view namespace_uri, std::string_view prefix) {
  xmlNode* child = NewElement(node_, local_name);
  if (child == nullptr || namespace_uri.empty()) return Element(child);
  const std::string uri(namespace_uri);
  // The search climbs from the child through its ancestors, which works because NewElement has
  // already attached it. A declaration on a sibling is out of scope: two children appended with
  // the same new URI each declare it themselves.
  xmlNs* ns = xmlSearchNsByHref(child->doc, child, Chars(uri));
  if (ns == nullptr) {
    const std::string prefix_text(prefix);
    // Also refused, by newer libxml2, for "xml" bound to another namespace.
    ns = xmlNewNs(child, Chars(uri), prefix.empty() ? nullptr : Chars(prefix_text));
    if (ns == nullptr) {
      // The child stays in the tree without a namespace; the note stops that tree from being
      // serialised.
      NoteBuildFailure(child->doc, "xmlNewNs");
      return Element(child);
    }
  }
  xmlSetNs(child, ns);
  return Element(child);
}

Element Element::AppendTextChild(std::string_view local_name, std::string_view text) {
  Element child = AppendChild(local_name);
  // Shares the parent's namespace pointer and so writes no new declaration. A non-null child
  // implies a non-null node_, because NewElement returns nullptr under a null parent.
  if (child.node_ != nullptr && node_->ns != nullptr) xmlSetNs(child.node_, node_->ns);
  child.SetText(text);
  return child;
}

void Element::RemoveChildren() {
  if (node_ == nullptr) return;
  xmlNode* child = node_->children;
  while (child != nullptr) {
    // The sibling link has to be read before the node holding it is freed.
    xmlNode* next = child->next;
    xmlUnlinkNode(child);
    xmlFreeNode(child);
    child = next;
  }
}

void Element::Remove() {
  xmlUnlinkNode(node_);
  xmlFreeNode(node_);
  // Clears this view alone; copies of it still hold the freed pointer.
  node_ = nullptr;
}

// ---- Document ----

Result<Document> Document::Parse(std::string_view text, size_t max_bytes) {
  // The second limit applies whatever max_bytes is, since libxml2 takes the length as an int.
  if (text.size() > max_bytes || text.size() > static_cast<size_t>(INT_MAX)) {
    return Fail(WithDetail(DocumentTooLarge(), fmt::format("{} bytes, at most {}", text.size(), max_bytes)));
  }
  // Handled before the parser exists, so that empty input is reported as malformed and not as a
  // failure to create a parser.
  if (text.empty()) return Fail(WithDetail(MalformedDocument(), "empty document"));
  InitializeOnce();
  QuietErrors quiet;

  ParserContext parser(xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())));
  if (!parser) return Fail(NewError("cannot create an XML parser"));
  ParseState state;
  parser->_private = &state;
  parser->sax->internalSubset = RefuseDoctype;
  parser->sax->serror = IgnoreStructuredError;
  // No entity substitution (XML_PARSE_NOENT), no DTD loading, no network.
  if (xmlCtxtUseOptions(parser.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS) !=
      0) {
    return Fail(NewError("cannot set the XML parser options"));
  }

  xmlParseDocument(parser.get());
  // Tested before well-formedness, so that a parse cut short by RefuseDoctype is not reported as
  // malformed.
  if (state.saw_doctype) return Fail(DoctypeRefused());
  // Namespace errors (an unbound prefix) count as malformed too.
  if (!parser->wellFormed || !parser->nsWellFormed || parser->myDoc == nullptr) {
    return Fail(WithDetail(MalformedDocument(), ParserMessage(parser.get())));
  }
  // From here the Document owns the tree, and the early return below frees it through the
  // destructor.
  Document document(std::exchange(parser->myDoc, nullptr));
  document.doc_->_private = nullptr;  // holds build failures (NoteBuildFailure)
  if (xmlDocGetRootElement(document.doc_) == nullptr) {
    return Fail(WithDetail(MalformedDocument(), "no root element"));
  }
  return document;
}

Document Document::Create(std::string_view root_name) {
  InitializeOnce();
  // Without a document (memory exhausted) Root() is a null view, building
  // under it does nothing and Serialize fails.
  xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (doc == nullptr) return Document(nullptr);
  const std::string name(root_name);
  xmlNode* root = xmlNewDocNode(doc, nullptr, Chars(name), nullptr);
  if (root == nullptr) {
    NoteBuildFailure(doc, "xmlNewDocNode");
  } else {
    xmlDocSetRootElement(doc, root);  // returns the previous root: there is none
  }
  return Document(doc);
}

Document Document::CopyOf(const Element& element) {
  InitializeOnce();
  xmlDoc* doc = xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0"));
  if (doc == nullptr) return Document(nullptr);
  // 1: a recursive copy, with the namespaces the copy uses.
  xmlNode* root = element.node() == nullptr ? nullptr : xmlDocCopyNode(element.node(), doc, 1);
  // Also reached for a null `element`, so copying a failed view makes Serialize fail as well.
  if (root == nullptr) {
    NoteBuildFailure(doc, "xmlDocCopyNode");
  } else {
    xmlDocSetRootElement(doc, root);
  }
  return Document(doc);
}

// Just the tree pointer changes hands, so Elements taken from `other` stay valid and now depend on
// this Document.
Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    // Frees the tree held until now; views into it end here.
    if (doc_ != nullptr) xmlFreeDoc(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}

Document::~Document() {
  if (doc_ != nullptr) xmlFreeDoc(doc_);
}

Element Document::Root() const { return Element(xmlDocGetRootElement(doc_)); }

Result<std::string> Document::Serialize() const {
  if (doc_ == nullptr) return Fail(NewError("cannot build XML document: xmlNewDoc failed"));
  if (doc_->_private != nullptr) {
    return Fail(NewError(fmt::format("cannot build XML document: {} failed", static_cast<const char*>(doc_->_private))));
  }
  QuietErrors quiet;
  Buffer buffer(xmlBufferCreate());
  if (!buffer) return Fail(NewError("cannot allocate an XML output buffer"));
  // Indentation is added only around elements without text children, so it relies on Parse having
  // dropped blank nodes with XML_PARSE_NOBLANKS.
  xmlSaveCtxt* save = xmlSaveToBuffer(buffer.get(), "UTF-8", XML_SAVE_FORMAT | XML_SAVE_NO_DECL);
  if (save == nullptr) return Fail(NewError("cannot start XML serialisation"));
  const long written = xmlSaveDoc(save, doc_);
  // Closing flushes pending output into the buffer and frees the save context, so it comes before
  // the buffer is read and runs even when xmlSaveDoc failed.
  const int closed = xmlSaveClose(save);
  if (written < 0 || closed < 0) return Fail(NewError("cannot serialise XML document"));
  return std::string(Chars(xmlBufferContent(buffer.get())), static_cast<size_t>(xmlBufferLength(buffer.get())));
}

}  // namespace zarn::hypervisor::xml
