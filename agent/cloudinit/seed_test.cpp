/*
 * Exercises the seed from request to ISO image and back. Tests start from KeyOnlyRequest, a
 * request that passes validation, and change the fields they are about, so a failure points at
 * that change. Documents are compared as exact text, with password hashes masked because their
 * salts are random. Images are read back through the project's own reader and, where installed,
 * through blkid and isoinfo, so writer and reader cannot simply agree on the same mistake.
 */
#include "agent/cloudinit/seed.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include <re2/re2.h>

#include "agent/cloudinit/iso_image.h"
#include "agent/cloudinit/seed_validation.h"

namespace zarn::cloudinit {
namespace {

// Standard padded Base64: n bytes take four characters per started group of three, so 7 bytes give
// 12 characters. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own
// terminator.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

// An SSH string: 32-bit big-endian length, then the bytes.
std::string SSHString(std::string_view text) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(text.size());
  // Each cast keeps the low eight bits, so the shifts give the bytes from high to low: a length of
  // 11 is written as 00 00 00 0B.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(text);
  return out;
}

// A type name followed by 32 filler bytes. For "ssh-ed25519" that is 15 plus 36 bytes, 51 in all.
// The filler is no real key, and the tests for other key types use it unchanged, so what they
// cover is the framing and the type name.
std::string KeyPayload(std::string_view type) { return SSHString(type) + SSHString(std::string(32, '\x5a')); }

// Type, payload and comment make three fields, which is why adding one more word is enough for the
// four-field refusal below.
const std::string kKey = "ssh-ed25519 " + Base64(KeyPayload("ssh-ed25519")) + " admin@example";
constexpr char kPassword[] = "Sturdy-Passw0rd";

// Passes validation as it stands, with a key as its one credential and the optional fields left
// empty. A test that clears the key has to set a password, or it gets ErrCredentialRequired.
SeedRequest KeyOnlyRequest() {
  SeedRequest request;
  request.UUID = "6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4";
  request.Name = "web-01";
  request.SSHPublicKey = kKey;
  // Upper-case digits on purpose: the expected network document has them in lower case.
  request.MACAddress = "52:54:00:AB:CD:EF";
  request.PublicIPCIDR = "45.67.89.10/24";
  request.Gateway = "45.67.89.1";
  request.DNSServers = {"1.1.1.1", "8.8.8.8"};
  return request;
}

// Replaces every seed password hash by "HASH" so documents compare exactly.
std::string MaskHashes(std::string text) {
  // The salt is matched as lower-case hex, so a hash in another form would stay in the text and
  // make the comparison fail.
  RE2::GlobalReplace(&text, R"(\$6\$rounds=100000\$[0-9a-f]{16}\$[./0-9A-Za-z]{86})", "HASH");
  return text;
}

// Written out in full instead of being built from the constants in seed.h, so that an accidental
// change to those constants is noticed.
const char kDropInKeyOnly[] =
    R"({"path":"/etc/ssh/sshd_config.d/00-zarn-cloud-root.conf","content":"PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n","permissions":"0644"})";
const char kDropInPassword[] =
    R"({"path":"/etc/ssh/sshd_config.d/00-zarn-cloud-root.conf","content":"PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n","permissions":"0644"})";
const char kRunner[] =
    R"({"path":"/var/lib/zarn-cloud/startup-runner.sh","content":"#!/bin/sh\numask 077\nstate=/var/lib/zarn-cloud/startup\nmkdir -p \"$state\" || exit 1\nif ! mkdir \"$state/started\" 2\u003e/dev/null; then\n  if [ -d \"$state/started\" ]; then exit 0; fi\n  exit 1\nfi\n/bin/bash /var/lib/zarn-cloud/startup.sh \u003e \"$state/output.log\" 2\u003e\u00261\ncode=$?\nprintf '%s\\n' \"$code\" \u003e \"$state/exit-code\"\nexit \"$code\"\n","owner":"root:root","permissions":"0700"})";

struct DocumentCase {
  const char* label;
  // Edits a fresh KeyOnlyRequest in place; the three texts below are what that edited request must
  // render to.
  std::function<void(SeedRequest&)> change;
  std::string user_data;
  std::string meta_data;
  std::string network_config;
};

// Compares whole documents, so key order, spacing and left-out keys are all part of the check. The
// three cases cover a key alone, a password alone, and both together with the optional fields set.
TEST(BuildFilesTest, ExactDocuments) {
  // With no password the root entry has lock_passwd true and no hashed_passwd.
  const std::string users_key_only =
      R"("users":[{"name":"root","lock_passwd":true,"shell":"/bin/bash","ssh_authorized_keys":[")" + kKey +
      R"("]}])";
  const std::string network_plain =
      R"({"ethernets":{"public0":{"accept-ra":false,"addresses":["45.67.89.10/24"],"dhcp4":false,"dhcp6":false,"match":{"macaddress":"52:54:00:ab:cd:ef"},"nameservers":{"addresses":["1.1.1.1","8.8.8.8"]},"routes":[{"to":"0.0.0.0/0","via":"45.67.89.1"}]}},"version":2})"
      "\n";
  const std::string meta_plain =
      R"({"instance-id":"6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4","local-hostname":"web-01","zarn-cloud-network-policy":"boot-v1"})"
      "\n";
  const std::string updates = R"("updates":{"network":{"when":["boot"]}})";

  const DocumentCase cases[] = {
      {"ssh key only", [](SeedRequest&) {},
       "#cloud-config\n{\"disable_root\":false,\"ssh_pwauth\":false," + updates + "," + users_key_only +
           ",\"write_files\":[" + kDropInKeyOnly + "]}\n",
       meta_plain, network_plain},
      {"password only",
       [](SeedRequest& r) {
         // Removing the key must drop ssh_authorized_keys altogether, not leave an empty list
         // behind.
         r.SSHPublicKey.clear();
         r.RootPassword = kPassword;
       },
       "#cloud-config\n{\"chpasswd\":{\"expire\":false,\"users\":[{\"name\":\"root\",\"password\":\"HASH\",\"type\":"
       "\"hash\"}]},\"disable_root\":false,\"ssh_pwauth\":true," +
           updates +
           R"(,"users":[{"name":"root","lock_passwd":false,"shell":"/bin/bash","hashed_passwd":"HASH"}],"write_files":[)" +
           kDropInPassword + "]}\n",
       meta_plain, network_plain},
      {"key, password, script, networkd, hostname",
       [](SeedRequest& r) {
         r.RootPassword = kPassword;
         r.StartupScript = "echo <ok> && true\n";
         // Affects all three documents: bootcmd in user-data, dsmode in meta-data and renderer in
         // network-config.
         r.UseNetworkd = true;
         r.Hostname = "web.example.com";
         r.InterfaceKey = "eth_pub";
       },
       "#cloud-config\n{\"bootcmd\":[[\"/bin/sh\",\"-ec\",\"systemd-machine-id-setup\\nnetplan generate\\nsystemctl "
       "unmask systemd-networkd.service\\nsystemctl enable systemd-networkd.service\\nsystemctl start --no-block "
       "systemd-networkd.service\"]],\"chpasswd\":{\"expire\":false,\"users\":[{\"name\":\"root\",\"password\":"
       "\"HASH\",\"type\":\"hash\"}]},\"disable_root\":false,\"runcmd\":[[\"/bin/sh\",\"/var/lib/zarn-cloud/"
       "startup-runner.sh\"]],\"ssh_pwauth\":true," +
           updates + R"(,"users":[{"name":"root","lock_passwd":false,"shell":"/bin/bash","ssh_authorized_keys":[")" +
           kKey + R"("],"hashed_passwd":"HASH"}],"write_files":[)" + kDropInPassword +
           R"(,{"path":"/var/lib/zarn-cloud/startup.sh","content":"echo \u003cok\u003e \u0026\u0026 true\n","owner":"root:root","permissions":"0600"},)" +
           kRunner + "]}\n",
       R"({"dsmode":"local","instance-id":"6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4","local-hostname":"web.example.com","zarn-cloud-network-policy":"boot-v1"})"
       "\n",
       R"({"ethernets":{"eth_pub":{"accept-ra":false,"addresses":["45.67.89.10/24"],"dhcp4":false,"dhcp6":false,"match":{"macaddress":"52:54:00:ab:cd:ef"},"nameservers":{"addresses":["1.1.1.1","8.8.8.8"]},"routes":[{"to":"0.0.0.0/0","via":"45.67.89.1"}]}},"renderer":"networkd","version":2})"
       "\n"},
  };
  for (const DocumentCase& c : cases) {
    SeedRequest request = KeyOnlyRequest();
    c.change(request);
    Result<SeedFiles> files = BuildFiles(request);
    // An assertion, because the lines after it read the documents, which do not exist on failure.
    ASSERT_TRUE(files.has_value()) << c.label << ": " << files.error().message();
    EXPECT_EQ(MaskHashes(files->UserData), c.user_data) << c.label;
    EXPECT_EQ(files->MetaData, c.meta_data) << c.label;
    EXPECT_EQ(files->NetworkConfig, c.network_config) << c.label;
  }
}

// BuildFiles hashes once and writes the result in two places. Both must match, while a second
// build of the same request must differ by its new salt.
TEST(BuildFilesTest, PasswordHashIsFreshAndSharedByBothEntries) {
  SeedRequest request = KeyOnlyRequest();
  request.RootPassword = kPassword;
  Result<SeedFiles> first = BuildFiles(request);
  Result<SeedFiles> second = BuildFiles(request);
  ASSERT_TRUE(first.has_value() && second.has_value());
  std::string chpasswd_hash, user_hash;
  // The pattern contains a closing parenthesis followed by a quote, which would end a plain raw
  // string, hence the "re" delimiter.
  ASSERT_TRUE(RE2::PartialMatch(first->UserData, R"re("password":"(\$6\$[^"]+)")re", &chpasswd_hash));
  ASSERT_TRUE(RE2::PartialMatch(first->UserData, R"re("hashed_passwd":"(\$6\$[^"]+)")re", &user_hash));
  EXPECT_EQ(chpasswd_hash, user_hash);
  // The plain password must not appear in the document; just its hash may.
  EXPECT_EQ(first->UserData.find(kPassword), std::string::npos);
  EXPECT_NE(first->UserData, second->UserData);
}

// The expected results show the rule: letters become lower case, "_" and "." become "-", and
// dashes at the end are dropped.
TEST(BuildFilesTest, DefaultHostnameFromName) {
  SeedRequest request = KeyOnlyRequest();
  request.Name = "My_VM.01";
  Result<SeedFiles> files = BuildFiles(request);
  ASSERT_TRUE(files.has_value());
  EXPECT_NE(files->MetaData.find(R"("local-hostname":"my-vm-01")"), std::string::npos) << files->MetaData;
  EXPECT_EQ(DefaultHostname("A"), "a");
  // The inner "__" turns into "--" and stays, while the two dashes at the end go.
  EXPECT_EQ(DefaultHostname("x__y--"), "x--y");
  // 63 characters is the longest name accepted and also the longest host name label, so nothing
  // may be cut off.
  EXPECT_EQ(DefaultHostname(std::string(63, 'Q')), std::string(63, 'q'));
}

// cloud-init reads user-data as YAML, which refuses these characters raw
// anywhere in the stream; written raw they would cost the guest its whole
// configuration (password, keys and script).
TEST(BuildFilesTest, YamlUnsafeCharactersAreEscaped) {
  SeedRequest request = KeyOnlyRequest();
  // The literals are joined in pieces because a hex escape swallows following hex digits: "\x80c"
  // would be read as one escape, not as 0x80 and the letter c. The last three characters lie
  // outside the escaped set: U+00A0 is just above U+009F, U+FFFD just below U+FFFE, and U+2028 is
  // left to the JSON writer.
  request.StartupScript = std::string("a\x7f") + "b\xc2\x80" + "c\xc2\x85" + "d\xc2\x9f" + "e\xef\xbf\xbe" +
                          "f\xef\xbf\xbf" + "g\xc2\xa0" + "h\xef\xbf\xbd" + "i\xe2\x80\xa8";
  Result<SeedFiles> files = BuildFiles(request);
  ASSERT_TRUE(files.has_value()) << files.error().message();
  // U+00A0 and U+FFFD must stay raw. U+2028 is escaped as well, but by the JSON writer and not by
  // EscapeYamlUnsafe.
  EXPECT_NE(files->UserData.find(R"("content":"a\u007fb\u0080c\u0085d\u009fe\ufffef\uffff)"
                                 "g\xc2\xa0h\xef\xbf\xbdi\\u2028\""),
            std::string::npos)
      << files->UserData;
  // Searches the whole document, so a raw copy outside the script's content would be found too.
  for (std::string_view raw : {"\x7f", "\xc2\x80", "\xc2\x85", "\xc2\x9f", "\xef\xbf\xbe", "\xef\xbf\xbf"}) {
    EXPECT_EQ(files->UserData.find(raw), std::string::npos);
  }
}

TEST(BuildFilesTest, DocumentsEndWithOneLineFeed) {
  SeedRequest request = KeyOnlyRequest();
  // The script's own trailing line feeds are escaped inside the JSON string, so they must not show
  // up at the end of the document.
  request.StartupScript = "echo hi\n\n";
  Result<SeedFiles> files = BuildFiles(request);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->UserData.rfind("#cloud-config\n{", 0), 0u);
  for (const std::string* document : {&files->UserData, &files->MetaData, &files->NetworkConfig}) {
    // Guards the index size() - 2 below, which would wrap around for a shorter text.
    ASSERT_GE(document->size(), 2u);
    EXPECT_EQ(document->back(), '\n');
    // A closing brace right before the last byte proves that there is a single line feed.
    EXPECT_EQ((*document)[document->size() - 2], '}');
  }
}

struct RefusalCase {
  const char* label;
  std::function<void(SeedRequest&)> change;
  // Holds the accessor itself, so the error object is fetched when the case runs and not while the
  // table is built.
  const Error& (*expected)();
};

// Follows the order of the validation from UUID to interface key. Most cases break one field; a
// few break two, to show which check answers first.
TEST(BuildFilesTest, RefusalsInCheckOrder) {
  // Well-formed Base64 and framing, but the type inside the payload is not the one named in front
  // of it.
  const std::string rsa_with_ed25519_payload = "ssh-rsa " + Base64(KeyPayload("ssh-ed25519"));
  // Three labels of 63, one of 61 and three dots make 253 characters. One more "d" gives 254 while
  // the last label, now 62, is still within its own limit, so the total length alone causes the
  // refusal.
  const std::string hostname_253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                   "." + std::string(61, 'd');
  // A few cases depend on order. The overlong key also has a fourth field, yet the line check must
  // answer before the field count. In the DNS case with a private address and a repeat, the
  // private address must win. The group MAC has the lowest bit of its first byte set, which marks
  // multicast.
  const RefusalCase cases[] = {
      {"uuid short", [](SeedRequest& r) { r.UUID.pop_back(); }, ErrUUIDInvalid},
      {"uuid version 0", [](SeedRequest& r) { r.UUID = "6f1c2b9e-3d4a-0b5c-8d6e-7f8091a2b3c4"; }, ErrUUIDInvalid},
      {"uuid variant", [](SeedRequest& r) { r.UUID = "6f1c2b9e-3d4a-4b5c-cd6e-7f8091a2b3c4"; }, ErrUUIDInvalid},
      {"uuid dash moved", [](SeedRequest& r) { r.UUID = "6f1c2b9e3-d4a-4b5c-8d6e-7f8091a2b3c4"; }, ErrUUIDInvalid},
      {"uuid not hex", [](SeedRequest& r) { r.UUID = "6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3cg"; }, ErrUUIDInvalid},
      {"name empty (before everything after it)",
       [](SeedRequest& r) {
         r.Name = "";
         // Removing the credential as well shows that the name is checked before the credential
         // rule.
         r.SSHPublicKey = "";
       },
       ErrNameInvalid},
      {"name 64", [](SeedRequest& r) { r.Name = std::string(64, 'a'); }, ErrNameInvalid},
      {"name leading dot", [](SeedRequest& r) { r.Name = ".web"; }, ErrNameInvalid},
      {"hostname upper", [](SeedRequest& r) { r.Hostname = "Web"; }, ErrHostnameInvalid},
      {"hostname trailing dot", [](SeedRequest& r) { r.Hostname = "web.example."; }, ErrHostnameInvalid},
      {"hostname empty label", [](SeedRequest& r) { r.Hostname = "web..example"; }, ErrHostnameInvalid},
      {"hostname label dash", [](SeedRequest& r) { r.Hostname = "web-.example"; }, ErrHostnameInvalid},
      {"hostname 254", [&](SeedRequest& r) { r.Hostname = hostname_253 + "d"; }, ErrHostnameInvalid},
      {"key line feed", [](SeedRequest& r) { r.SSHPublicKey += "\n"; }, ErrSSHKeyNotOneLine},
      {"key leading space", [](SeedRequest& r) { r.SSHPublicKey = " " + r.SSHPublicKey; }, ErrSSHKeyNotOneLine},
      {"key NUL", [](SeedRequest& r) { r.SSHPublicKey += std::string("\0x", 2); }, ErrSSHKeyNotOneLine},
      {"key too long", [](SeedRequest& r) { r.SSHPublicKey += " " + std::string(16384, 'c'); }, ErrSSHKeyNotOneLine},
      {"key four fields", [](SeedRequest& r) { r.SSHPublicKey += " extra"; }, ErrSSHKeyInvalid},
      {"key one field", [](SeedRequest& r) { r.SSHPublicKey = "ssh-ed25519"; }, ErrSSHKeyInvalid},
      {"key dss", [](SeedRequest& r) { r.SSHPublicKey = "ssh-dss " + Base64(KeyPayload("ssh-dss")); },
       ErrSSHKeyTypeUnsupported},
      {"key payload not base64", [](SeedRequest& r) { r.SSHPublicKey = "ssh-ed25519 AAAA*AAA"; },
       ErrSSHKeyPayloadInvalid},
      {"key payload unpadded", [](SeedRequest& r) { r.SSHPublicKey = "ssh-ed25519 AAAAAAAAAAA"; },
       ErrSSHKeyPayloadInvalid},
      {"key payload short", [](SeedRequest& r) { r.SSHPublicKey = "ssh-ed25519 " + Base64("1234567"); },
       ErrSSHKeyPayloadInvalid},
      {"key payload other type", [&](SeedRequest& r) { r.SSHPublicKey = rsa_with_ed25519_payload; },
       ErrSSHKeyTypeMismatch},
      {"key payload nothing after type",
       [](SeedRequest& r) { r.SSHPublicKey = "ssh-ed25519 " + Base64(SSHString("ssh-ed25519")); },
       ErrSSHKeyTypeMismatch},
      {"no credential", [](SeedRequest& r) { r.SSHPublicKey.clear(); }, ErrCredentialRequired},
      {"password 11", [](SeedRequest& r) { r.RootPassword = "Abcdefgh1!x"; }, ErrPasswordCharacters},
      {"password space", [](SeedRequest& r) { r.RootPassword = "Abcdefgh 1!xyz"; }, ErrPasswordCharacters},
      {"password 129", [](SeedRequest& r) { r.RootPassword = "Aa1!" + std::string(125, 'x'); }, ErrPasswordCharacters},
      {"password no symbol", [](SeedRequest& r) { r.RootPassword = "Abcdefgh1234"; }, ErrPasswordClasses},
      {"password no upper", [](SeedRequest& r) { r.RootPassword = "abcdefgh123!"; }, ErrPasswordClasses},
      {"script 32769", [](SeedRequest& r) { r.StartupScript = std::string(32769, 'e'); }, ErrStartupScriptInvalid},
      {"script NUL", [](SeedRequest& r) { r.StartupScript = std::string("echo\0", 5); }, ErrStartupScriptInvalid},
      {"script bad UTF-8", [](SeedRequest& r) { r.StartupScript = "echo \xff"; }, ErrStartupScriptInvalid},
      {"mac short", [](SeedRequest& r) { r.MACAddress = "52:54:00:ab:cd"; }, ErrMACInvalid},
      {"mac group", [](SeedRequest& r) { r.MACAddress = "01:00:5e:00:00:01"; }, ErrMACInvalid},
      {"mac zero", [](SeedRequest& r) { r.MACAddress = "00:00:00:00:00:00"; }, ErrMACInvalid},
      {"mac eight bytes", [](SeedRequest& r) { r.MACAddress = "52:54:00:ab:cd:ef:00:01"; }, ErrMACInvalid},
      {"cidr /31", [](SeedRequest& r) { r.PublicIPCIDR = "45.67.89.10/31"; }, ErrPublicIPCIDRInvalid},
      {"cidr /32", [](SeedRequest& r) { r.PublicIPCIDR = "45.67.89.10/32"; }, ErrPublicIPCIDRInvalid},
      {"cidr /0", [](SeedRequest& r) { r.PublicIPCIDR = "45.67.89.10/0"; }, ErrPublicIPCIDRInvalid},
      {"cidr no prefix", [](SeedRequest& r) { r.PublicIPCIDR = "45.67.89.10"; }, ErrPublicIPCIDRInvalid},
      {"cidr mapped v6", [](SeedRequest& r) { r.PublicIPCIDR = "::ffff:45.67.89.10/120"; }, ErrPublicIPCIDRInvalid},
      {"cidr private", [](SeedRequest& r) { r.PublicIPCIDR = "10.0.0.5/24"; }, ErrPublicIPNotPublic},
      {"cidr network", [](SeedRequest& r) { r.PublicIPCIDR = "45.67.89.0/24"; }, ErrPublicIPNetworkOrBroadcast},
      {"cidr broadcast", [](SeedRequest& r) { r.PublicIPCIDR = "45.67.89.255/24"; }, ErrPublicIPNetworkOrBroadcast},
      {"gateway outside", [](SeedRequest& r) { r.Gateway = "45.67.90.1"; }, ErrGatewayInvalid},
      {"gateway is vm", [](SeedRequest& r) { r.Gateway = "45.67.89.10"; }, ErrGatewayInvalid},
      {"gateway network", [](SeedRequest& r) { r.Gateway = "45.67.89.0"; }, ErrGatewayInvalid},
      {"gateway broadcast", [](SeedRequest& r) { r.Gateway = "45.67.89.255"; }, ErrGatewayInvalid},
      {"gateway empty", [](SeedRequest& r) { r.Gateway = ""; }, ErrGatewayInvalid},
      {"no dns", [](SeedRequest& r) { r.DNSServers.clear(); }, ErrDNSServerCount},
      {"five dns",
       [](SeedRequest& r) { r.DNSServers = {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9"}; },
       ErrDNSServerCount},
      {"private dns", [](SeedRequest& r) { r.DNSServers = {"1.1.1.1", "192.168.1.1"}; }, ErrDNSServerNotPublic},
      {"malformed dns", [](SeedRequest& r) { r.DNSServers = {"dns.example"}; }, ErrDNSServerNotPublic},
      {"private dns before repeat", [](SeedRequest& r) { r.DNSServers = {"1.1.1.1", "10.0.0.1", "1.1.1.1"}; },
       ErrDNSServerNotPublic},
      {"repeated dns", [](SeedRequest& r) { r.DNSServers = {"1.1.1.1", "8.8.8.8", "1.1.1.1"}; },
       ErrDNSServerRepeated},
      {"interface key", [](SeedRequest& r) { r.InterfaceKey = "Public0"; }, ErrInterfaceKeyInvalid},
      {"interface key long", [](SeedRequest& r) { r.InterfaceKey = "p" + std::string(32, 'x'); },
       ErrInterfaceKeyInvalid},
  };
  for (const RefusalCase& c : cases) {
    // A new request per case, so one change cannot leak into the next.
    SeedRequest request = KeyOnlyRequest();
    c.change(request);
    Result<SeedFiles> files = BuildFiles(request);
    ASSERT_FALSE(files.has_value()) << c.label;
    EXPECT_TRUE(files.error().SameAs(c.expected())) << c.label << ": got " << files.error().message();
    // BuildISO must pass the same error on, without wrapping it in text of its own.
    Result<std::string> image = BuildISO(request);
    ASSERT_FALSE(image.has_value()) << c.label;
    EXPECT_TRUE(image.error().SameAs(c.expected())) << c.label;
  }
}

// The counterpart to the refusals: values right at the accepted limits, such as a 32768-byte
// script where 32769 is refused, and a 63-character name where 64 is refused.
TEST(BuildFilesTest, BoundaryValuesPass) {
  const std::string hostname_253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                                   "." + std::string(61, 'd');
  const std::function<void(SeedRequest&)> changes[] = {
      [&](SeedRequest& r) { r.Hostname = hostname_253; },
      [](SeedRequest& r) { r.Hostname = "a"; },
      [](SeedRequest& r) { r.StartupScript = std::string(32768, 'e'); },
      [](SeedRequest& r) { r.Name = std::string(63, 'n'); },
      [](SeedRequest& r) { r.SSHPublicKey = "ssh-rsa " + Base64(KeyPayload("ssh-rsa")); },
      [](SeedRequest& r) { r.SSHPublicKey = "ecdsa-sha2-nistp256\t" + Base64(KeyPayload("ecdsa-sha2-nistp256")); },
      [](SeedRequest& r) {
        r.SSHPublicKey.clear();
        // Four characters cover the four classes and 124 more reach the upper limit; "~" is the
        // last printable character allowed.
        r.RootPassword = "Aa1!" + std::string(124, '~');  // 128 bytes
      },
      [](SeedRequest& r) {
        // A /30 holds four addresses, here .8 to .11, and the first and last are the network and
        // broadcast addresses.
        r.PublicIPCIDR = "45.67.89.9/30";  // usable: .9 and .10
        r.Gateway = "45.67.89.10";
      },
      [](SeedRequest& r) { r.Gateway = "10.0.0.1"; r.PublicIPCIDR = "11.0.0.2/7"; },  // gateway need not be public
      [](SeedRequest& r) { r.DNSServers = {"1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4"}; },
      [](SeedRequest& r) { r.MACAddress = "5254.00ab.cdef"; },
      [](SeedRequest& r) { r.UUID = "6F1C2B9E-3D4A-1B5C-BD6E-7F8091A2B3C4"; },
  };
  int index = 0;
  for (const auto& change : changes) {
    SeedRequest request = KeyOnlyRequest();
    change(request);
    Result<SeedFiles> files = BuildFiles(request);
    // The message is evaluated just when the check fails, so error() is not called on a result
    // that holds documents.
    EXPECT_TRUE(files.has_value()) << "case " << index << ": " << files.error().message();
    ++index;
  }
}

// ---- the image ----

std::string PrimaryVolumeId(const std::string& image) {
  // The primary volume descriptor sits in block 16: type 1, "CD001", and the
  // 32-byte space-padded volume identifier at offset 40.
  if (image.size() < 17 * 2048) return "";
  // Block 16 starts at byte 32768; the length check above makes sure that the whole block is
  // there.
  std::string_view descriptor(image.data() + 16 * 2048, 2048);
  if (descriptor[0] != 1 || descriptor.substr(1, 5) != "CD001") return "";
  std::string id(descriptor.substr(40, 32));
  // For a field made of spaces alone the search gives npos, and npos + 1 wraps to 0, so the whole
  // text is erased.
  id.erase(id.find_last_not_of(' ') + 1);
  return id;
}

// A Rock Ridge alternate name entry: "NM", length, version 1, flags 0, name.
bool HasRockRidgeName(const std::string& image, std::string_view name) {
  std::string entry = "NM";
  // The length byte counts the entry itself: two signature bytes, length, version and flags make
  // 5, so "user-data" gives 14.
  entry.push_back(static_cast<char>(5 + name.size()));
  entry.push_back('\x01');
  entry.push_back('\x00');
  entry.append(name);
  // Searches the raw image instead of walking directory records, so it shows that the entry is
  // present, not which record owns it.
  return image.find(entry) != std::string::npos;
}

// Checks the image in three steps: raw bytes, the general ISO reader, then ReadSeedISO. The
// results must agree with one another and with a fresh rendering of the request.
TEST(BuildISOTest, RoundTripThroughTheReader) {
  SeedRequest request = KeyOnlyRequest();
  request.RootPassword = kPassword;
  // The largest script allowed fills 16 blocks of 2048 bytes by itself, so user-data has to span
  // many blocks and still come back whole.
  request.StartupScript = std::string(32768, 's');
  Result<std::string> image = BuildISO(request);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_GT(image->size(), 0u);
  EXPECT_LE(image->size(), kSeedImageLimit);
  EXPECT_EQ(PrimaryVolumeId(*image), "CIDATA");
  for (std::string_view name : {"user-data", "meta-data", "network-config"}) {
    EXPECT_TRUE(HasRockRidgeName(*image, name)) << name;
  }

  Result<IsoContents> contents = ReadIsoImage(*image, kSeedImageLimit);
  ASSERT_TRUE(contents.has_value()) << contents.error().message();
  EXPECT_EQ(contents->volume_id, "CIDATA");
  EXPECT_TRUE(contents->rock_ridge);
  // Together with the count of three files below, this rules out extra entries in the image.
  EXPECT_TRUE(contents->other_entries.empty());
  ASSERT_EQ(contents->files.size(), 3u);

  Result<SeedFiles> seed = ReadSeedISO(*image);
  ASSERT_TRUE(seed.has_value()) << seed.error().message();
  EXPECT_EQ(seed->UserData.rfind("#cloud-config\n", 0), 0u);
  // The letter "s" needs no escaping, so the script must appear as one unbroken run.
  EXPECT_NE(seed->UserData.find(std::string(32768, 's')), std::string::npos);
  EXPECT_EQ(contents->files["user-data"], seed->UserData);
  EXPECT_EQ(contents->files["meta-data"], seed->MetaData);
  EXPECT_EQ(contents->files["network-config"], seed->NetworkConfig);
  // The read documents render the same request again, hashes aside.
  Result<SeedFiles> rendered = BuildFiles(request);
  ASSERT_TRUE(rendered.has_value());
  // The two builds used different salts, so user-data can match just after masking; the other two
  // documents hold no hash and are compared directly.
  EXPECT_EQ(MaskHashes(seed->UserData), MaskHashes(rendered->UserData));
  EXPECT_EQ(seed->MetaData, rendered->MetaData);
  EXPECT_EQ(seed->NetworkConfig, rendered->NetworkConfig);
}

TEST(ReadSeedISOTest, RefusesImagesThatAreNotSeeds) {
  // Holds the three expected names, so the volume label is the one thing that can cause the
  // refusal.
  Result<std::string> other_label = BuildIsoImage(
      "OTHER", {{"user-data", "u"}, {"meta-data", "m"}, {"network-config", "n"}}, kSeedImageLimit);
  // Here the label is right and network-config is absent, which reaches the check after the label.
  Result<std::string> missing_file = BuildIsoImage("CIDATA", {{"user-data", "u"}, {"meta-data", "m"}}, kSeedImageLimit);
  ASSERT_TRUE(other_label.has_value() && missing_file.has_value());
  for (const std::string* image : {&*other_label, &*missing_file}) {
    Result<SeedFiles> seed = ReadSeedISO(*image);
    ASSERT_FALSE(seed.has_value());
    // Both are readable ISO images, so they must give the fixed error and not the wrapped reader
    // error expected for garbage.
    EXPECT_TRUE(Is(seed.error(), SeedImageInvalid()));
  }
  // 40 blocks are long enough to contain block 16, so the refusal is due to the content and not to
  // a short input.
  Result<SeedFiles> garbage = ReadSeedISO(std::string(40 * 2048, '\x01'));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message().rfind("read NoCloud ISO: ", 0), 0u);
  // One byte above the limit.
  Result<SeedFiles> oversized = ReadSeedISO(std::string(kSeedImageLimit + 1, '\0'));
  ASSERT_FALSE(oversized.has_value());
}

// Builds share no state: images made side by side each read back whole.
TEST(BuildISOTest, ConcurrentBuildsAreIndependent) {
  constexpr int kBuilds = 4;
  // The slots exist before the threads start and the vector is not resized, so each thread writes
  // to its own element without a lock. The placeholder error would expose a build that did not
  // store its result.
  std::vector<Result<std::string>> images(kBuilds, Fail(NewError("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kBuilds; ++i) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&images, i] {
      SeedRequest request = KeyOnlyRequest();
      // A different script per build makes a mix-up between images visible.
      request.StartupScript = "echo build " + std::to_string(i) + "\n";
      images[i] = BuildISO(request);
    });
  }
  // The results may be read only after all the threads have been joined.
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kBuilds; ++i) {
    ASSERT_TRUE(images[i].has_value()) << images[i].error().message();
    Result<SeedFiles> seed = ReadSeedISO(*images[i]);
    ASSERT_TRUE(seed.has_value()) << seed.error().message();
    // The script's line feed appears in the document as a backslash and "n", hence the doubled
    // backslash.
    EXPECT_NE(seed->UserData.find("echo build " + std::to_string(i) + "\\n"), std::string::npos);
  }
}

// An independent look at the image: util-linux's blkid reads the ISO 9660
// label. Skipped where blkid is not installed.
TEST(BuildISOTest, BlkidSeesTheCidataLabel) {
  const char* blkid = access("/usr/sbin/blkid", X_OK) == 0 ? "/usr/sbin/blkid"
                      : access("/sbin/blkid", X_OK) == 0  ? "/sbin/blkid"
                                                          : nullptr;
  if (blkid == nullptr) GTEST_SKIP() << "blkid not installed";
  Result<std::string> image = BuildISO(KeyOnlyRequest());
  ASSERT_TRUE(image.has_value());
  // The process id keeps test runs going on at the same time from sharing a file.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zarn-seed-test-" + std::to_string(getpid()) + ".iso");
  {
    // The inner scope closes the stream, so the image is fully written before blkid opens it.
    std::ofstream out(path, std::ios::binary);
    out.write(image->data(), static_cast<std::streamsize>(image->size()));
  }
  auto run = [&](const std::string& tag) {
    // "-p" probes the file directly instead of using blkid's cache, and "-o value" with "-s"
    // prints the bare value of one tag.
    std::string command = std::string(blkid) + " -p -o value -s " + tag + " " + path.string();
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
      pclose(pipe);
    }
    return output;
  };
  // blkid ends its output with a line feed, which belongs to the expected text.
  EXPECT_EQ(run("LABEL"), "CIDATA\n");
  EXPECT_EQ(run("TYPE"), "iso9660\n");
  std::filesystem::remove(path);
}

// Another independent reader: genisoimage's isoinfo sees the volume id,
// the Rock Ridge extensions, and exactly the three files by their Rock Ridge
// names. Skipped where isoinfo is not installed.
TEST(BuildISOTest, IsoinfoSeesTheVolumeIdAndTheThreeRockRidgeNames) {
  if (access("/usr/bin/isoinfo", X_OK) != 0) GTEST_SKIP() << "isoinfo not installed";
  Result<std::string> image = BuildISO(KeyOnlyRequest());
  ASSERT_TRUE(image.has_value());
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("zarn-seed-isoinfo-" + std::to_string(getpid()) + ".iso");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(image->data(), static_cast<std::streamsize>(image->size()));
  }
  auto run = [&](const std::string& options) {
    // Standard error is merged in so that a complaint from isoinfo appears in the failure message.
    // In the listing it would add a line and break the exact comparison.
    std::string command = "/usr/bin/isoinfo " + options + " -i " + path.string() + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[512];
      while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
      pclose(pipe);
    }
    return output;
  };
  const std::string description = run("-d");
  EXPECT_NE(description.find("Volume id: CIDATA\n"), std::string::npos) << description;
  EXPECT_NE(description.find("Rock Ridge signatures version"), std::string::npos) << description;

  // "isoinfo -R -f" prints one path per line.
  std::istringstream listing(run("-R -f"));
  std::vector<std::string> names;
  for (std::string line; std::getline(listing, line);) names.push_back(line);
  // Sorting makes the comparison independent of the order in which isoinfo lists the directory.
  std::sort(names.begin(), names.end());
  // An exact list, so an additional file fails the test just as an absent one does.
  EXPECT_EQ(names, (std::vector<std::string>{"/meta-data", "/network-config", "/user-data"}));
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace zarn::cloudinit
