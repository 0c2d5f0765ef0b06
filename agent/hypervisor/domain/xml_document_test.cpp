/*
 * Tests the XML layer and, on top of it, the recognition and writing of the agent's metadata
 * element. Most cases go through MustParse and MustSerialize and compare text, so they pin the
 * exact output format as well as the tree. The libvirt fixture serves for round trip, in-place
 * edit and metadata replacement; the refusal, size and character tests use small inline inputs.
 * The last group builds and finds the managed element through the helpers of managed_element.h.
 */
#include "agent/hypervisor/domain/xml_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "agent/hypervisor/domain/managed_element.h"

namespace zarn::hypervisor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `virsh dumpxml` of a defined (never started) q35 domain on libvirt 9.0,
// with the agent's element and another writer's metadata element.
constexpr const char* kLibvirtDomain = R"xml(<domain type='kvm'>
  <name>zarn-xml-fixture-w5</name>
  <uuid>6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b</uuid>
  <metadata>
    <z:zarn-cloud xmlns:z="https://zarn.cloud/schema/domain/1">
      <z:display-name>web &amp; db</z:display-name>
    </z:zarn-cloud>
    <other:tag xmlns:other="http://example.com/other" other:kind="x">keep me</other:tag>
  </metadata>
  <memory unit='KiB'>262144</memory>
  <currentMemory unit='KiB'>262144</currentMemory>
  <vcpu placement='static'>1</vcpu>
  <os>
    <type arch='x86_64' machine='pc-q35-7.2'>hvm</type>
    <boot dev='hd'/>
  </os>
  <cpu mode='custom' match='exact' check='none'>
    <model fallback='forbid'>qemu64</model>
  </cpu>
  <clock offset='utc'/>
  <on_poweroff>destroy</on_poweroff>
  <on_reboot>restart</on_reboot>
  <on_crash>destroy</on_crash>
  <devices>
    <emulator>/usr/bin/qemu-system-x86_64</emulator>
    <controller type='usb' index='0' model='qemu-xhci'>
      <address type='pci' domain='0x0000' bus='0x02' slot='0x00' function='0x0'/>
    </controller>
    <controller type='sata' index='0'>
      <address type='pci' domain='0x0000' bus='0x00' slot='0x1f' function='0x2'/>
    </controller>
    <controller type='pci' index='0' model='pcie-root'/>
    <controller type='pci' index='1' model='pcie-root-port'>
      <model name='pcie-root-port'/>
      <target chassis='1' port='0x8'/>
      <address type='pci' domain='0x0000' bus='0x00' slot='0x01' function='0x0' multifunction='on'/>
    </controller>
    <controller type='pci' index='2' model='pcie-root-port'>
      <model name='pcie-root-port'/>
      <target chassis='2' port='0x9'/>
      <address type='pci' domain='0x0000' bus='0x00' slot='0x01' function='0x1'/>
    </controller>
    <controller type='pci' index='3' model='pcie-root-port'>
      <model name='pcie-root-port'/>
      <target chassis='3' port='0xa'/>
      <address type='pci' domain='0x0000' bus='0x00' slot='0x01' function='0x2'/>
    </controller>
    <controller type='pci' index='4' model='pcie-root-port'>
      <model name='pcie-root-port'/>
      <target chassis='4' port='0xb'/>
      <address type='pci' domain='0x0000' bus='0x00' slot='0x01' function='0x3'/>
    </controller>
    <interface type='network'>
      <mac address='02:11:22:33:44:55'/>
      <source network='default'/>
      <model type='virtio'/>
      <address type='pci' domain='0x0000' bus='0x01' slot='0x00' function='0x0'/>
    </interface>
    <serial type='pty'>
      <target type='isa-serial' port='0'>
        <model name='isa-serial'/>
      </target>
    </serial>
    <console type='pty'>
      <target type='serial' port='0'/>
    </console>
    <input type='mouse' bus='ps2'/>
    <input type='keyboard' bus='ps2'/>
    <audio id='1' type='none'/>
    <memballoon model='virtio'>
      <address type='pci' domain='0x0000' bus='0x03' slot='0x00' function='0x0'/>
    </memballoon>
  </devices>
  <seclabel type='dynamic' model='dac' relabel='yes'/>
</domain>
)xml";

// libxml2 writes attribute values in double quotes; libvirt in single ones.
std::string WithDoubleQuotes(std::string text) {
  // Replaces each apostrophe, not just the quoting ones. That works for the fixture because its
  // text holds no apostrophe and its attribute values no double quote.
  std::replace(text.begin(), text.end(), '\'', '"');
  return text;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void; the failure is
// recorded and the test goes on.
xml::Document MustParse(std::string_view text) {
  Result<xml::Document> doc = xml::Document::Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  // Dereferencing a failed Result is avoided by handing back a stand-alone document whose root
  // name shows up in later mismatches.
  if (!doc) return xml::Document::Create("parse-failed");
  return std::move(*doc);
}

std::string MustSerialize(const xml::Document& doc) {
  Result<std::string> text = doc.Serialize();
  EXPECT_TRUE(text.has_value());
  // On failure the empty string makes the caller's comparison fail too, without reading a missing
  // value.
  return text.value_or("");
}

TEST(XmlDocumentTest, LibvirtDocumentRoundTripsUnchanged) {
  // Byte equality depends on the fixture's layout: two spaces per level, no XML declaration and a
  // final line feed, just as Serialize writes it. Changing the fixture's indentation breaks this
  // test.
  xml::Document doc = MustParse(kLibvirtDomain);
  // Everything libvirt wrote comes back, byte for byte but for the quote
  // style: controllers, addresses, seclabel, foreign metadata and prefixes.
  EXPECT_EQ(MustSerialize(doc), WithDoubleQuotes(kLibvirtDomain));
}

TEST(XmlDocumentTest, InPlaceEditKeepsWhatIsNotModelled) {
  xml::Document doc = MustParse(kLibvirtDomain);
  xml::Element root = doc.Root();
  root.FirstChild("name")->SetText("renamed");
  xml::Element devices = *root.FirstChild("devices");
  // Children returns a vector made beforehand, so removing an element inside the loop leaves the
  // iteration intact. The loop variable is a copy because Remove is not const.
  for (xml::Element controller : devices.Children("controller")) {
    // Compares an optional with a literal: a controller without a type attribute would compare
    // unequal and stay.
    if (controller.Attribute("type") == "sata") controller.Remove();
  }
  xml::Element memory = *root.FirstChild("memory");
  memory.SetAttribute("unit", "MiB");
  memory.SetText("512");
  // AppendChild returns the new element, so the attribute lands on rng and not on devices.
  devices.AppendChild("rng").SetAttribute("model", "virtio");

  const std::string out = MustSerialize(doc);
  EXPECT_THAT(out, HasSubstr("<name>renamed</name>"));
  EXPECT_THAT(out, HasSubstr("<memory unit=\"MiB\">512</memory>"));
  EXPECT_THAT(out, Not(HasSubstr("type=\"sata\"")));
  // The nested address is included to show that the removal left a neighbouring controller's
  // subtree and its indentation alone.
  EXPECT_THAT(out, HasSubstr("<controller type=\"usb\" index=\"0\" model=\"qemu-xhci\">\n"
                             "      <address type=\"pci\" domain=\"0x0000\" bus=\"0x02\" slot=\"0x00\" "
                             "function=\"0x0\"/>"));
  EXPECT_THAT(out, HasSubstr("<seclabel type=\"dynamic\" model=\"dac\" relabel=\"yes\"/>"));
  EXPECT_THAT(out,
              HasSubstr("<other:tag xmlns:other=\"http://example.com/other\" other:kind=\"x\">keep me</other:tag>"));
  // The closing tag in the expected text proves that rng became the last child, and that a new
  // node is indented like parsed ones.
  EXPECT_THAT(out, HasSubstr("    <rng model=\"virtio\"/>\n  </devices>"));

  // The edited document parses again and serialises to the same bytes.
  EXPECT_EQ(MustSerialize(MustParse(out)), out);
}

TEST(XmlDocumentTest, TextAndAttributesAreLiteral) {
  xml::Document doc = xml::Document::Create("domain");
  // Holds each character XML escapes, an already escaped "&amp;" and a two-byte UTF-8 letter.
  const std::string tricky = "a < b & c > \"d\" 'e' &amp; \xC3\xA9";
  // Sends the same string through both paths, as element text and as an attribute value.
  doc.Root().AppendTextChild("description", tricky).SetAttribute("note", tricky);
  const std::string out = MustSerialize(doc);
  // The literal "&amp;" has its ampersand escaped once more: "&" becomes "&amp;" and "amp;"
  // follows, giving "&amp;amp;". Had the input been read as an entity reference, a single "&amp;"
  // would come out.
  EXPECT_THAT(out, HasSubstr("&amp;amp;"));
  EXPECT_THAT(out, HasSubstr("\xC3\xA9"));  // UTF-8 as is, no character reference

  xml::Document again = MustParse(out);
  xml::Element description = *again.Root().FirstChild("description");
  EXPECT_EQ(description.Text(), tricky);
  EXPECT_EQ(description.Attribute("note"), tricky);
  // Absent and empty are different results: nullopt here, whereas an attribute set to "" would
  // hold an empty string.
  EXPECT_EQ(description.Attribute("absent"), std::nullopt);
  EXPECT_EQ(description.AttributeOr("absent", "fallback"), "fallback");
  description.RemoveAttribute("note");
  EXPECT_EQ(description.Attribute("note"), std::nullopt);
  // Empty text removes the old text node and adds none, and Text() of a childless element is "".
  description.SetText("");
  EXPECT_EQ(description.Text(), "");
}

TEST(XmlDocumentTest, RefusesUnsafeOrMalformedInput) {
  struct Case {
    const char* name;
    std::string text;
    // Points at one of the shared error objects, so a case states which kind of refusal it
    // expects.
    const Error* expected;
  };
  // The first four inputs must stop at the DOCTYPE, before an entity or external subset matters.
  // Among the rest, "&x;" has no declaration, "<z:domain/>" is well-formed XML but fails the
  // namespace check, "&#1;" names a character XML 1.0 forbids, and "" is refused before a parser
  // is created.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE domain><domain/>", &xml::DoctypeRefused()},
      {"internal entity", "<!DOCTYPE d [<!ENTITY a \"aaaa\">]><d>&a;</d>", &xml::DoctypeRefused()},
      {"external entity", "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d>&x;</d>", &xml::DoctypeRefused()},
      {"external subset", "<!DOCTYPE d SYSTEM \"http://127.0.0.1:9/d.dtd\"><d/>", &xml::DoctypeRefused()},
      {"undefined entity", "<d>&x;</d>", &xml::MalformedDocument()},
      {"unclosed", "<domain><name>x</domain>", &xml::MalformedDocument()},
      {"unbound prefix", "<z:domain/>", &xml::MalformedDocument()},
      {"control character reference", "<d>&#1;</d>", &xml::MalformedDocument()},
      {"empty", "", &xml::MalformedDocument()},
      {"only a comment", "<!-- nothing -->", &xml::MalformedDocument()},
      {"trailing data", "<d/><e/>", &xml::MalformedDocument()},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    Result<xml::Document> doc = xml::Document::Parse(c.text);
    // Capturing ends before the ASSERT, which may return from the test and would otherwise leave
    // stderr redirected.
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(doc.has_value()) << c.name;
    // Parse adds detail to the malformed error, so the kind is matched with Is and not by
    // comparing messages.
    EXPECT_TRUE(Is(doc.error(), *c.expected)) << c.name << ": " << doc.error().message();
    EXPECT_EQ(printed, "") << c.name;  // libxml2 prints nothing
  }
}

TEST(XmlDocumentTest, SizeBound) {
  // 3 + 100 + 4 = 107 bytes. A bound of 107 is accepted because Parse refuses only what is longer;
  // a bound of 106 is exceeded by one.
  const std::string text = "<d>" + std::string(100, 'x') + "</d>";
  EXPECT_TRUE(xml::Document::Parse(text, text.size()).has_value());
  Result<xml::Document> too_large = xml::Document::Parse(text, text.size() - 1);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(Is(too_large.error(), xml::DocumentTooLarge()));
}

TEST(XmlDocumentTest, ParseErrorNamesTheLine) {
  Result<xml::Document> doc = xml::Document::Parse("<d>\n<e>\n</d>");
  ASSERT_FALSE(doc.has_value());
  EXPECT_THAT(doc.error().message(), HasSubstr("XML document is not well-formed: line 3: "));
}

TEST(XmlDocumentTest, IsXmlText) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The NUL case passes its length explicitly; built from the bare literal, the string would end
  // at "nul" and be valid. U+FFFD is listed as valid so that a real replacement character is not
  // mistaken for a decoding failure, and its neighbours U+FFFE and U+FFFF mark the edge of the
  // range.
  const Case cases[] = {
      {"", true},
      {"plain text", true},
      {"tab\tnewline\ncarriage\r", true},
      {"\x7f del is allowed", true},
      {"\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80", true},  // é, U+2028, an emoji
      {"\xEF\xBF\xBD", true},                            // U+FFFD itself
      {std::string("nul\0", 4), false},
      {"bell\x07", false},
      {"escape\x1b", false},
      {"\xEF\xBF\xBE", false},  // U+FFFE
      {"\xEF\xBF\xBF", false},  // U+FFFF
      {"\xC3", false},          // truncated UTF-8
      {"\xED\xA0\x80", false},  // a surrogate
  };
  // PrintToString escapes control and broken bytes, which keeps a failure message readable.
  for (const Case& c : cases) EXPECT_EQ(xml::IsXmlText(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(ManagedElementTest, NamespaceIsBuiltFromTheHost) {
  // Ties the two constants together: changing the host or the full namespace alone fails here.
  EXPECT_EQ(std::string(kManagedMetadataNamespace),
            "https://" + std::string(kMetadataNamespaceHost) + "/schema/domain/1");
}

TEST(ManagedElementTest, RecognisedByNameAndNamespaceAsFirstChildOnly) {
  const std::string ns = std::string(kManagedMetadataNamespace);
  struct Case {
    const char* name;
    std::string metadata;
    bool managed;
  };
  // The prefix is irrelevant, while local name, namespace URI and position all count. "other
  // namespace" differs in its last digit alone, and "second child" holds a correct element that
  // goes unrecognised because another element precedes it.
  const Case cases[] = {
      {"default namespace", "<zarn-cloud xmlns=\"" + ns + "\"/>", true},
      {"agent prefix", "<zarn:zarn-cloud xmlns:zarn=\"" + ns + "\"/>", true},
      {"other prefix", "<q:zarn-cloud xmlns:q=\"" + ns + "\"/>", true},
      {"prefix declared on metadata", "", true},  // filled below
      {"no namespace", "<zarn-cloud/>", false},
      {"other namespace", "<zarn-cloud xmlns=\"https://zarn.cloud/schema/domain/2\"/>", false},
      {"other local name", "<zarn xmlns=\"" + ns + "\"/>", false},
      {"second child", "<x:other xmlns:x=\"urn:x\"/><zarn-cloud xmlns=\"" + ns + "\"/>", false},
      {"empty metadata", "", false},
  };
  for (const Case& c : cases) {
    std::string domain = "<domain><metadata>" + c.metadata + "</metadata></domain>";
    // This row is selected by its name, so renaming it in the table without changing this string
    // would test empty metadata and fail.
    if (std::string_view(c.name) == "prefix declared on metadata") {
      // The prefix is declared on the parent, and a comment comes first: "first child" means the
      // first element, with other nodes skipped.
      domain = "<domain><metadata xmlns:p=\"" + ns + "\"><!-- c --><p:zarn-cloud/></metadata></domain>";
    }
    xml::Document doc = MustParse(domain);
    EXPECT_EQ(FindDomainManagedElement(doc.Root()).has_value(), c.managed) << c.name;
  }
}

TEST(ManagedElementTest, NoMetadataMeansUnmanaged) {
  // Unlike the empty metadata case above, here the metadata element itself is missing.
  xml::Document doc = MustParse("<domain><name>x</name></domain>");
  EXPECT_FALSE(FindDomainManagedElement(doc.Root()).has_value());
}

TEST(ManagedElementTest, WrittenAsTheOnlyChildAndReadBack) {
  // The fixture's metadata starts with two children: an agent element under the prefix z and
  // another writer's tag.
  xml::Document doc = MustParse(kLibvirtDomain);
  xml::Element metadata = *doc.Root().FirstChild("metadata");
  xml::Element managed = ReplaceManagedElement(metadata);
  managed.AppendTextChild("display-name", "db & cache");
  managed.AppendTextChild("root-volume", "x-root.qcow2");

  const std::string out = MustSerialize(doc);
  // Spans the whole metadata element, so it also proves that both earlier children are gone. The
  // new children carry the zarn prefix without a declaration of their own, because AppendTextChild
  // reuses the parent's namespace.
  EXPECT_THAT(out, HasSubstr("  <metadata>\n"
                             "    <zarn:zarn-cloud xmlns:zarn=\"https://zarn.cloud/schema/domain/1\">\n"
                             "      <zarn:display-name>db &amp; cache</zarn:display-name>\n"
                             "      <zarn:root-volume>x-root.qcow2</zarn:root-volume>\n"
                             "    </zarn:zarn-cloud>\n"
                             "  </metadata>\n"));

  xml::Document again = MustParse(out);
  std::optional<xml::Element> found = FindDomainManagedElement(again.Root());
  ASSERT_TRUE(found.has_value());
  // One for each AppendTextChild call above; the fixture's old display-name must not be among
  // them.
  EXPECT_EQ(found->Children().size(), 1u + 1u);
  EXPECT_EQ(found->FirstChild("display-name", kManagedMetadataNamespace)->Text(), "db & cache");
  // Children are namespaced: a lookup in no namespace does not find them.
  EXPECT_FALSE(found->FirstChild("display-name").has_value());
}

TEST(ManagedElementTest, GeneratedDocumentFromScratch) {
  xml::Document doc = xml::Document::Create("domain");
  doc.Root().SetAttribute("type", "kvm");
  doc.Root().AppendTextChild("name", "vm");
  // Here the metadata element is freshly appended and empty, so there is nothing to replace.
  ReplaceManagedElement(doc.Root().AppendChild("metadata")).AppendTextChild("display-name", "Web");
  // Compares the complete output, which also fixes the absence of an XML declaration and the final
  // line feed. `name` has no prefix because its parent is in no namespace, while display-name
  // takes its parent's.
  EXPECT_EQ(MustSerialize(doc),
            "<domain type=\"kvm\">\n"
            "  <name>vm</name>\n"
            "  <metadata>\n"
            "    <zarn:zarn-cloud xmlns:zarn=\"https://zarn.cloud/schema/domain/1\">\n"
            "      <zarn:display-name>Web</zarn:display-name>\n"
            "    </zarn:zarn-cloud>\n"
            "  </metadata>\n"
            "</domain>\n");
}

}  // namespace
}  // namespace zarn::hypervisor
