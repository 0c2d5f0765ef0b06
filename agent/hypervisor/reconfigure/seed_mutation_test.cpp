// The seed mutations on images the seed builder made, read back with
// readers that share no code with ours: isoinfo for the image, Python's
// crypt for the password hash, and cloud-init's schema check when the
// package is installed.
#include "agent/hypervisor/reconfigure/seed_mutation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/cloudinit/iso_image.h"
#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/reconfigure/seed_credentials.h"
#include "agent/hypervisor/reconfigure/seed_image.h"
#include "base/json/tree.h"

namespace zarn::hypervisor {
namespace {

namespace fs = std::filesystem;
using testing::RunShell;
using testing::ShellQuote;

// Two different keys, so a test can tell a replaced key from a kept one. Both carry a trailing
// comment after a space, which the key rule must let through.
const std::string kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpa admin@example";
const std::string kOtherKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8 ops";
// Meets the password policy: 15 characters with upper case, lower case, a digit and the hyphen as
// symbol.
constexpr char kPassword[] = "Sturdy-Passw0rd";
constexpr char kOperation[] = "op-settings-0001";

// Carries no login method; each test adds the key or password it needs. The MAC is in upper case
// so that the lower-casing in the results becomes visible.
cloudinit::SeedRequest BaseRequest() {
  cloudinit::SeedRequest request;
  request.UUID = "6f1c2b9e-3d4a-4b5c-8d6e-7f8091a2b3c4";
  request.Name = "web-01";
  request.MACAddress = "52:54:00:AB:CD:EF";
  request.PublicIPCIDR = "45.67.89.10/24";
  request.Gateway = "45.67.89.1";
  request.DNSServers = {"1.1.1.1", "8.8.8.8"};
  return request;
}

// Goes through the real seed builder, so the mutators are tested on the form they meet in use. If
// building fails, the test is marked failed and an empty image is returned, which ReadSeedISO then
// refuses for its size.
std::string BuiltSeed(bool key, bool password, std::string startup_script = "") {
  cloudinit::SeedRequest request = BaseRequest();
  if (key) request.SSHPublicKey = kKey;
  if (password) request.RootPassword = kPassword;
  request.StartupScript = std::move(startup_script);
  Result<std::string> image = cloudinit::BuildISO(request);
  EXPECT_TRUE(image) << image.error().message();
  return image.value_or("");
}

// A seed from three documents given as they are.
std::string SeedOf(std::string_view user_data, std::string_view meta_data, std::string_view network_config) {
  // BuildSeedISO does not look into the documents, which lets the tests pack malformed or foreign
  // ones that the seed builder would not write.
  Result<std::string> image = BuildSeedISO(user_data, meta_data, network_config);
  EXPECT_TRUE(image) << image.error().message();
  return image.value_or("");
}

// One file of an image, extracted by isoinfo from a copy on disk.
std::string IsoinfoFile(const std::string& image, const std::string& name) {
  // The process id keeps test processes running at the same time apart. Within one process each
  // call reuses the same path, so calls must not overlap.
  const fs::path path = fs::temp_directory_path() / fmt::format("zarn-seed-mutation-{}.iso", getpid());
  // The stream is a temporary that is destroyed at the end of this statement, so the bytes are
  // flushed and the file is closed before isoinfo opens it.
  std::ofstream(path, std::ios::binary) << image;
  Result<std::string> content = RunShell("isoinfo -R -i " + ShellQuote(path.string()) + " -x " + ShellQuote("/" + name));
  fs::remove(path);
  EXPECT_TRUE(content) << content.error().message();
  return content.value_or("");
}

json::Value Document(std::string_view text) {
  // The header is 13 characters and a line feed, 14 bytes in all. Texts without it, such as
  // meta-data or a fragment used as an expected value, are parsed whole.
  if (text.starts_with("#cloud-config\n")) text.remove_prefix(14);
  Result<json::Value> tree = json::ParseValue(text);
  EXPECT_TRUE(tree) << tree.error().message() << " in " << text;
  return tree.value_or(json::Value());
}

// Returns the member as JSON text, so an expected string must include its quotes. "<absent>"
// cannot be mistaken for a value, because no JSON text starts with "<".
std::string Member(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  return member == nullptr ? "<absent>" : json::ToJson(*member).value_or("<unwritable>");
}

// The document written with sorted keys, for comparisons that ignore order.
std::string Sorted(const json::Value& document) { return json::ToJson(document).value_or("<unwritable>"); }

// The reference leads into user_data, so the document must stay alive while it is used. Nothing is
// checked: a document without a users array would dereference null.
const json::Value& RootAccount(const json::Value& user_data) { return user_data.Find("users")->AsArray()->front(); }

// Gives an empty string for an error that is not a hypervisor error, so comparing with a code also
// proves the kind of error.
std::string Code(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->code();
}

std::string PublicMessage(const Error& error) {
  const HypervisorError* found = FindHypervisorError(error);
  return found == nullptr ? "" : found->public_message();
}

// For each of the three members, nullopt leaves the setting alone, while an empty string is a
// present value: it removes a password or key and is an invalid host name. The mutator does not
// read confirm_restart.
SettingsRequest Settings(std::optional<std::string> hostname, std::optional<std::string> password,
                         std::optional<std::string> key) {
  SettingsRequest request;
  request.hostname = std::move(hostname);
  request.root_password = std::move(password);
  request.ssh_public_key = std::move(key);
  request.confirm_restart = true;
  return request;
}

// The path and both contents are spelled out instead of taken from the cloudinit constants, so a
// change to those constants makes the tests fail.
const char kDropInPath[] = "/etc/ssh/sshd_config.d/00-zarn-cloud-root.conf";
const char kDropInPassword[] = "PermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n";
const char kDropInKeyOnly[] =
    "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n";

// Returns the content of the first entry for the path, the same one WriteSSHDropIn updates. It
// expects write_files to be an array and each path to be a string.
std::string DropInContent(const json::Value& user_data) {
  for (const json::Value& entry : *user_data.Find("write_files")->AsArray()) {
    if (entry.Find("path") != nullptr && *entry.Find("path")->AsString() == kDropInPath) {
      return *entry.Find("content")->AsString();
    }
  }
  return "<absent>";
}

// ---- reading and writing images ----

TEST(SeedImageTest, ImageSizeBoundsAndMissingFiles) {
  EXPECT_EQ(ReadSeedISO("").error().message(), "NoCloud seed image has an invalid size");
  // One byte over the limit is refused by the size check, before the ISO reader sees the image.
  EXPECT_EQ(ReadSeedISO(std::string(kSeedImageBytes + 1, '\0')).error().message(),
            "NoCloud seed image has an invalid size");
  EXPECT_EQ(Code(ReadSeedISO(std::string(kSeedImageBytes + 1, '\0')).error()), "invalid_seed");
  // 4096 bytes pass the size check, so this failure comes from the ISO reader and has the other
  // message.
  EXPECT_EQ(ReadSeedISO(std::string(4096, 'x')).error().message(), "NoCloud seed image cannot be read");

  // A seed padded to exactly the limit is still read.
  std::string padded = BuiltSeed(true, false);
  // Zero bytes are appended up to the limit, which relies on the built seed being smaller; a
  // larger one would be cut off by resize. The reader has to ignore the padding after the image's
  // own data.
  padded.resize(kSeedImageBytes, '\0');
  Result<cloudinit::SeedFiles> files = ReadSeedISO(padded);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_TRUE(files->UserData.starts_with("#cloud-config\n"));

  // The writer accepts an empty file, but the reader treats it as missing, so an image can be
  // built here that ReadSeedISO refuses.
  Result<cloudinit::SeedFiles> empty_meta = ReadSeedISO(SeedOf("#cloud-config\n{}\n", "", "{}\n"));
  ASSERT_FALSE(empty_meta);
  EXPECT_EQ(empty_meta.error().message(), "NoCloud seed is missing meta-data");
  EXPECT_EQ(Code(empty_meta.error()), "invalid_seed");
}

TEST(SeedImageTest, BoundedWriterStopsAtTheLimit) {
  cloudinit::BoundedWriterAt writer(kSeedImageBytes);
  // Three bytes at limit - 2 would end at limit + 1, so the write is refused whole and the buffer
  // stays empty. At limit - 3 they end exactly at the limit and are taken.
  EXPECT_FALSE(writer.WriteAt("abc", kSeedImageBytes - 2));
  EXPECT_TRUE(writer.bytes().empty());
  ASSERT_TRUE(writer.WriteAt("abc", kSeedImageBytes - 3));
  EXPECT_EQ(writer.bytes().size(), kSeedImageBytes);
  EXPECT_EQ(writer.bytes().substr(kSeedImageBytes - 3), "abc");
}

// ---- settings ----

TEST(SeedSettingsTest, HostnameOnlyChangesMetaDataAndKeepsTheRest) {
  // The seed has both a key and a password, so the recomputed ssh_pwauth and drop-in equal the old
  // ones. That is why user-data can be compared in full although the mutator writes those members
  // again.
  const std::string old_image = BuiltSeed(true, true);
  Result<cloudinit::SeedFiles> old_files = ReadSeedISO(old_image);
  ASSERT_TRUE(old_files);
  Result<SettingsSeed> seed = MutateSeedSettings(old_image, Settings("db-02.example.com", {}, {}), kOperation);
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(seed->hostname, "db-02.example.com");

  // Read back by isoinfo, not by our reader.
  const json::Value meta = Document(IsoinfoFile(seed->image, "meta-data"));
  EXPECT_EQ(Member(meta, "local-hostname"), R"("db-02.example.com")");
  EXPECT_TRUE(Member(meta, "instance-id").starts_with(R"("zarn-cloud-settings-)")) << Member(meta, "instance-id");
  // Member keeps the quotes, so the expected length is 22 for the quoted prefix plus 32 for the
  // random digits, 54 in all.
  EXPECT_EQ(Member(meta, "instance-id").size(), std::string(R"("zarn-cloud-settings-")").size() + 32);
  EXPECT_EQ(Member(meta, "zarn-cloud-network-policy"), R"("boot-v1")");
  EXPECT_EQ(Member(meta, "zarn-cloud-settings-operation"), fmt::format(R"("{}")", kOperation));
  // Compared as raw text, which also shows that the document was not parsed and encoded again.
  EXPECT_EQ(IsoinfoFile(seed->image, "network-config"), old_files->NetworkConfig);

  // user-data: the same keys and values (password state unchanged).
  EXPECT_EQ(Sorted(Document(IsoinfoFile(seed->image, "user-data"))), Sorted(Document(old_files->UserData)));
}

// Starts from a key-only seed, so the password is an addition: the key must stay, and the account
// lock, ssh_pwauth and the drop-in must all switch to the password state.
TEST(SeedSettingsTest, NewPasswordIsAVerifiableSha512CryptHash) {
  Result<SettingsSeed> seed = MutateSeedSettings(BuiltSeed(true, false), Settings({}, kPassword, {}), kOperation);
  ASSERT_TRUE(seed) << seed.error().message();
  const json::Value user_data = Document(IsoinfoFile(seed->image, "user-data"));
  const json::Value& root = RootAccount(user_data);
  const std::string hash = *root.Find("hashed_passwd")->AsString();
  // The prefix names the crypt method, 6 for SHA-512, and the number of rounds; both are part of
  // the stored text, so a login check can repeat the same computation.
  EXPECT_TRUE(hash.starts_with("$6$rounds=100000$")) << hash;
  EXPECT_EQ(Member(root, "lock_passwd"), "false");
  EXPECT_EQ(Member(root, "ssh_authorized_keys"), fmt::format(R"(["{}"])", kKey));
  EXPECT_EQ(Member(user_data, "ssh_pwauth"), "true");
  // The same hash must stand in chpasswd as in the account. Its members appear in sorted order,
  // name, password, type, although the mutator adds them in another order.
  EXPECT_EQ(Member(user_data, "chpasswd"),
            fmt::format(R"({{"expire":false,"users":[{{"name":"root","password":"{}","type":"hash"}}]}})", hash));
  EXPECT_EQ(DropInContent(user_data), kDropInPassword);

  // Python's crypt recomputes the hash from the password and the setting.
  Result<std::string> verified = RunShell(fmt::format(
      "python3 -W ignore -c 'import crypt,sys; print(crypt.crypt(sys.argv[1], sys.argv[2]) == sys.argv[2])' {} {}",
      ShellQuote(kPassword), ShellQuote(hash)));
  // Given a full hash as its setting, crypt takes the method, rounds and salt from it, so an equal
  // result proves that the hash belongs to this password.
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(*verified, "True\n");
  // The meta-data got its new instance id; network-config is untouched.
  EXPECT_EQ(Member(Document(IsoinfoFile(seed->image, "meta-data")), "local-hostname"), R"("web-01")");
}

// An empty password is a removal and passes only because the key remains as a login method.
TEST(SeedSettingsTest, RemovingThePasswordLeavesKeyOnlyLogin) {
  Result<SettingsSeed> seed = MutateSeedSettings(BuiltSeed(true, true), Settings({}, "", {}), kOperation);
  ASSERT_TRUE(seed) << seed.error().message();
  EXPECT_EQ(seed->hostname, "");
  const json::Value user_data = Document(IsoinfoFile(seed->image, "user-data"));
  const json::Value& root = RootAccount(user_data);
  EXPECT_EQ(Member(root, "hashed_passwd"), "<absent>");
  EXPECT_EQ(Member(user_data, "chpasswd"), "<absent>");
  // The lock has to be set explicitly, since removing hashed_passwd alone would leave the false
  // value that goes with a password.
  EXPECT_EQ(Member(root, "lock_passwd"), "true");
  EXPECT_EQ(Member(user_data, "ssh_pwauth"), "false");
  EXPECT_EQ(DropInContent(user_data), kDropInKeyOnly);
  // The other keys of the account and the document stay.
  EXPECT_EQ(Member(root, "shell"), R"("/bin/bash")");
  EXPECT_EQ(Member(user_data, "disable_root"), "false");
  EXPECT_EQ(Member(user_data, "updates"), R"({"network":{"when":["boot"]}})");
}

// Covers a replacement and then a removal. The second mutation works on the output of the first,
// which also shows that a rewritten image is valid input again.
TEST(SeedSettingsTest, ReplacingTheKeyKeepsOnlyTheNewOne) {
  Result<SettingsSeed> seed = MutateSeedSettings(BuiltSeed(true, true), Settings({}, {}, kOtherKey), kOperation);
  ASSERT_TRUE(seed) << seed.error().message();
  const json::Value user_data = Document(IsoinfoFile(seed->image, "user-data"));
  EXPECT_EQ(Member(RootAccount(user_data), "ssh_authorized_keys"), fmt::format(R"(["{}"])", kOtherKey));
  // The request leaves the password out, so the old hash must still be there. It is also what
  // allows the next mutation to remove the key.
  EXPECT_NE(Member(RootAccount(user_data), "hashed_passwd"), "<absent>");

  // Removing the key of a seed that keeps its password.
  Result<SettingsSeed> keyless = MutateSeedSettings(seed->image, Settings({}, {}, ""), "op-settings-0002");
  ASSERT_TRUE(keyless) << keyless.error().message();
  // The parsed document is a temporary that lives until the end of the full expression, long
  // enough for Member to copy the value out as text.
  EXPECT_EQ(Member(RootAccount(Document(IsoinfoFile(keyless->image, "user-data"))), "ssh_authorized_keys"),
            "<absent>");
}

// Two changes in a row, as on a VM whose settings are edited twice; an instance id that stayed the
// same would make cloud-init skip its per-instance steps the second time.
TEST(SeedSettingsTest, TwoChangesWriteTwoInstanceIds) {
  Result<SettingsSeed> first = MutateSeedSettings(BuiltSeed(true, false), Settings("a1", {}, {}), kOperation);
  ASSERT_TRUE(first);
  Result<SettingsSeed> second = MutateSeedSettings(first->image, Settings("a2", {}, {}), "op-settings-0002");
  ASSERT_TRUE(second);
  const json::Value first_meta = Document(IsoinfoFile(first->image, "meta-data"));
  const json::Value second_meta = Document(IsoinfoFile(second->image, "meta-data"));
  EXPECT_NE(Member(first_meta, "instance-id"), Member(second_meta, "instance-id"));
  // The marker is overwritten, so meta-data names the latest settings operation only.
  EXPECT_EQ(Member(second_meta, "zarn-cloud-settings-operation"), R"("op-settings-0002")");
}

// Uses a hand-written seed with members the mutator does not know and a write_files list without
// the drop-in. The account has a key and no password, so the result must be in the key-only state.
TEST(SeedSettingsTest, KeepsForeignKeysAndAppendsTheDropInWhenMissing) {
  const std::string user_data =
      "#cloud-config\n"
      R"({"users":[{"name":"root","shell":"/bin/zsh","ssh_authorized_keys":["ssh-rsa AAAA x"]}],"runcmd":[["true"]],)"
      R"("write_files":[{"path":"/etc/motd","content":"hi","owner":"root:root","permissions":"0600"}],"x-count":2.0})"
      "\n";
  const std::string meta_data =
      R"({"dsmode":"local","instance-id":"6f1c2b9e","zarn-cloud-network-operation":"op-network-0001"})"
      "\n";
  // Version stands before ethernets on purpose for this check: an encoder with sorted keys would
  // swap them, so the byte comparison at the end fails if the document is encoded again.
  const std::string network_config = R"({"version":2,"ethernets":{"eth0":{}}})" "\n";
  Result<SettingsSeed> seed =
      MutateSeedSettings(SeedOf(user_data, meta_data, network_config), Settings("web", {}, {}), kOperation);
  ASSERT_TRUE(seed) << seed.error().message();
  // Comparing the full text pins down the encoding as well: sorted keys at each level, no spaces,
  // 2.0 written as 2, and the new drop-in placed after the existing file. The old key is kept as
  // it is, because only a key in the request is validated.
  EXPECT_EQ(IsoinfoFile(seed->image, "user-data"),
            "#cloud-config\n"
            R"({"runcmd":[["true"]],"ssh_pwauth":false,"users":[{"name":"root","shell":"/bin/zsh",)"
            R"("ssh_authorized_keys":["ssh-rsa AAAA x"]}],"write_files":[{"content":"hi","owner":"root:root",)"
            R"("path":"/etc/motd","permissions":"0600"},{"content":"PermitRootLogin prohibit-password\n)"
            R"(PasswordAuthentication no\nKbdInteractiveAuthentication no\n","path":")" +
                std::string(kDropInPath) + R"(","permissions":"0644"}],"x-count":2})" "\n");
  const json::Value meta = Document(IsoinfoFile(seed->image, "meta-data"));
  EXPECT_EQ(Member(meta, "dsmode"), R"("local")");
  // The marker of an earlier network change must survive a settings change, because each mutator
  // writes only its own marker.
  EXPECT_EQ(Member(meta, "zarn-cloud-network-operation"), R"("op-network-0001")");
  EXPECT_EQ(IsoinfoFile(seed->image, "network-config"), network_config);
}

TEST(SeedSettingsTest, StartupScriptCharactersStayEscapedForYaml) {
  // DEL and a C1 control in the script: the builder escapes them because
  // cloud-init's YAML parser refuses them raw; a rewrite must too.
  Result<SettingsSeed> seed =
      MutateSeedSettings(BuiltSeed(true, false, "echo \x7f \xc2\x85\n"), Settings("web", {}, {}), kOperation);
  ASSERT_TRUE(seed) << seed.error().message();
  const std::string user_data = IsoinfoFile(seed->image, "user-data");
  // Searches for the raw bytes, DEL and the two-byte UTF-8 form of U+0085; neither may appear in
  // the encoded document.
  EXPECT_EQ(user_data.find('\x7f'), std::string::npos);
  EXPECT_EQ(user_data.find("\xc2\x85"), std::string::npos);
  // The raw string literal holds the backslashes themselves, so this looks for the escape
  // sequences as written in the JSON text, including the \n that ends the script line.
  EXPECT_NE(user_data.find(R"(echo \u007f \u0085\n)"), std::string::npos) << user_data;

  // A YAML reader (cloud-init reads user-data as YAML) accepts the document
  // and gets the script's characters back.
  if (!RunShell("python3 -c 'import yaml' 2>/dev/null")) GTEST_SKIP() << "PyYAML is not installed";
  // The file name differs from the one IsoinfoFile uses, so the two helpers' files cannot collide
  // within this process.
  const fs::path path = fs::temp_directory_path() / fmt::format("zarn-user-data-yaml-{}", getpid());
  std::ofstream(path, std::ios::binary) << user_data;
  Result<std::string> loaded = RunShell(
      "python3 -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1], encoding=\"utf-8\")); "
      "print(any(\"echo \\x7f \\x85\" in f[\"content\"] for f in d[\"write_files\"]))' " +
      ShellQuote(path.string()) + " 2>&1");
  fs::remove(path);
  // RunShell's error carries the failure when Python cannot load the document; the comparison
  // below then checks that the two characters came back unescaped in one of the files.
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, "True\n");
}

// Each row breaks one rule and is otherwise valid up to the point where that rule is checked. The
// order matters: credentials are checked before meta-data, so the rows with bad meta-data need an
// account with a password hash.
TEST(SeedSettingsTest, RefusalsProduceNoImage) {
  const std::string key_only = BuiltSeed(true, false);
  const std::string password_only = BuiltSeed(false, true);
  const std::string both = BuiltSeed(true, true);
  // An empty object is enough here, because the settings mutator passes network-config on without
  // parsing it.
  const std::string network = "{}\n";
  // The smallest meta-data that a settings change accepts: an object with an instance id that is
  // not blank.
  const std::string meta = R"({"instance-id":"i-1"})" "\n";
  // The code and message columns are both compared, since several rows share invalid_seed and only
  // the message tells which document was refused.
  struct Case {
    const char* label;
    std::string image;
    SettingsRequest request;
    std::string transition_id;
    std::string code;
    std::string message;
  } cases[] = {
      {"both methods removed", both, Settings({}, "", ""), kOperation, "guest_credentials_required",
       "at least one root login method must remain enabled"},
      {"the only key removed", key_only, Settings({}, {}, ""), kOperation, "guest_credentials_required",
       "at least one root login method must remain enabled"},
      {"the only password removed", password_only, Settings({}, "", {}), kOperation, "guest_credentials_required",
       "at least one root login method must remain enabled"},
      {"short transition id", both, Settings("web", {}, {}), "op-1", "invalid_operation_id",
       "settings transition id is invalid"},
      {"two accounts",
       SeedOf("#cloud-config\n" R"({"users":[{"name":"root"},{"name":"root"}]})" "\n", meta, network),
       Settings("web", {}, {}), kOperation, "invalid_seed", "NoCloud root account definition is invalid"},
      {"account not root", SeedOf("#cloud-config\n" R"({"users":[{"name":"admin"}]})" "\n", meta, network),
       Settings("web", {}, {}), kOperation, "invalid_seed", "NoCloud root account definition is invalid"},
      {"shell script user-data", SeedOf("#!/bin/sh\necho hi\n", meta, network), Settings("web", {}, {}), kOperation,
       "invalid_seed", "NoCloud user-data is not managed by Zarn Cloud"},
      {"user-data not an object", SeedOf("#cloud-config\n[1]\n", meta, network), Settings("web", {}, {}),
       kOperation, "invalid_seed", "NoCloud user-data is invalid"},
      {"blank instance id",
       SeedOf("#cloud-config\n" R"({"users":[{"name":"root","hashed_passwd":"$6$x"}]})" "\n",
              R"({"instance-id":"  "})" "\n", network),
       Settings("web", {}, {}), kOperation, "invalid_seed", "NoCloud instance identity is invalid"},
      {"meta-data not JSON",
       SeedOf("#cloud-config\n" R"({"users":[{"name":"root","hashed_passwd":"$6$x"}]})" "\n", "instance-id: x\n",
              network),
       Settings("web", {}, {}), kOperation, "invalid_seed", "NoCloud meta-data is invalid"},
      {"key of another type", both, Settings({}, {}, "ecdsa-sha2-nistp256 AAAA"), kOperation,
       "invalid_ssh_public_key", "guest SSH public key must be one bounded OpenSSH line"},
      {"weak password", both, Settings({}, "Abcdefgh1234", {}), kOperation, "invalid_root_password",
       "root password must contain upper, lower, digit, and symbol characters"},
      {"upper-case hostname", both, Settings("Web", {}, {}), kOperation, "invalid_hostname",
       "hostname must be a lower-case DNS name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<SettingsSeed> seed = MutateSeedSettings(c.image, c.request, c.transition_id);
    // Stops the test at the first row that is wrongly accepted, because reading the error of a
    // successful result would not be valid.
    ASSERT_FALSE(seed);
    EXPECT_EQ(Code(seed.error()), c.code);
    EXPECT_EQ(PublicMessage(seed.error()), c.message);
  }
}

// Checks the host name rule through the whole mutator, so an accepted name has also been written
// into a new image.
TEST(SeedSettingsTest, HostnameRule) {
  const std::string image = BuiltSeed(true, false);
  const std::string label63 = std::string(63, 'a');
  // Three labels of 63 characters, three dots and a last label of 61 give 189 + 3 + 61 = 253
  // characters. Adding one more makes the last label 62, still a legal label, so the refusal comes
  // from the total length.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  // The empty host name is refused here: unlike an empty password or key, it does not mean
  // removal.
  struct Case {
    std::string hostname;
    bool accepted;
  } cases[] = {
      {"web", true},           {"web-01.example.com", true}, {name253, true},     {name253 + "c", false},
      {"Web.example.com", false}, {"web..example.com", false}, {"-web", false},   {"web-", false},
      {"", false},             {"web_01", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostname);
    Result<SettingsSeed> seed = MutateSeedSettings(image, Settings(c.hostname, {}, {}), kOperation);
    EXPECT_EQ(seed.has_value(), c.accepted);
    if (!seed) {
      EXPECT_EQ(Code(seed.error()), "invalid_hostname");
    }
  }
}

// ---- credential rules ----

TEST(SeedCredentialsTest, PasswordPolicy) {
  // The rows sit on the edges of the policy: 12 and 128 characters pass, 11 and 129 do not. The
  // row with the space also lacks upper case and digits but gets the message about spaces, so the
  // character check comes before the check of the four kinds.
  struct Case {
    std::string password;
    std::string message;  // empty: accepted
  } cases[] = {
      {"Abcdefgh12!x", ""},
      {"Abcdefghijk1", "root password must contain upper, lower, digit, and symbol characters"},
      {"Abcdefgh1!x", "root password must contain 12-128 printable ASCII characters"},
      {"A1!" + std::string(126, 'a'), "root password must contain 12-128 printable ASCII characters"},
      {"A1!" + std::string(125, 'a'), ""},
      {"abcdefgh ijkl", "root password must contain printable ASCII without spaces"},
      {"Abcdefgh12!\xc3\xa9", "root password must contain printable ASCII without spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Result<void> checked = ValidatePasswordValue(c.password);
    if (c.message.empty()) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      // The code is the same for each refusal; the message tells which part of the policy failed.
      EXPECT_EQ(Code(checked.error()), "invalid_root_password");
      EXPECT_EQ(checked.error().message(), c.message);
    }
  }
}

// Covers length, prefix and forbidden characters. An empty key passes here because it stands for a
// removal; whether that removal is allowed is decided later in the mutator.
TEST(SeedCredentialsTest, SSHKeyRule) {
  // 4 + 16380 = 16384 bytes, the longest key accepted; one more letter is refused. It has no key
  // data after a space, so the rule evidently does not examine the key's structure.
  const std::string longest = "ssh-" + std::string(16380, 'a');
  struct Case {
    std::string key;
    bool accepted;
  } cases[] = {
      {"", true},           {longest, true},           {longest + "a", false},           {kKey, true},
      {"ecdsa-sha2-nistp256 AAAA", false}, {kKey + "\n", false}, {kKey + "\r", false},
      {kKey + std::string(1, '\0'), false},
  };
  for (const Case& c : cases) {
    // Traces the length instead of the key, since some rows are thousands of characters long or
    // contain control characters.
    SCOPED_TRACE(c.key.size());
    Result<void> checked = ValidateOptionalSSHKey(c.key);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "guest SSH public key must be one bounded OpenSSH line");
    }
  }
}

// ---- network ----

TEST(SeedNetworkTest, RewritesOnlyAddressesRoutesAndNameServers) {
  // The interface key and the networkd renderer are set so that the test can show both surviving
  // the rewrite.
  cloudinit::SeedRequest request = BaseRequest();
  request.SSHPublicKey = kKey;
  request.InterfaceKey = "uplink";
  request.UseNetworkd = true;
  Result<std::string> old_image = cloudinit::BuildISO(request);
  ASSERT_TRUE(old_image);
  Result<cloudinit::SeedFiles> old_files = ReadSeedISO(*old_image);
  ASSERT_TRUE(old_files);

  Result<NetworkSeed> seed = MutateSeedNetwork(*old_image, "203.0.113.7/24", "203.0.113.1", "op-network-0001",
                                               {"9.9.9.9", "1.0.0.1"});
  ASSERT_TRUE(seed) << seed.error().message();
  // The request had the MAC in upper case; the returned copy is lower-cased, while the document
  // keeps the text it had.
  EXPECT_EQ(seed->mac, "52:54:00:ab:cd:ef");

  // The old document with exactly the three members replaced.
  json::Value expected = Document(old_files->NetworkConfig);
  // This reference leads into expected, so the three Set calls below change the document that is
  // compared afterwards.
  json::Value& interface = expected.Find("ethernets")->AsObject()->front().value;
  interface.Set("addresses", Document(R"(["203.0.113.7/24"])"));
  interface.Set("routes", Document(R"([{"to":"0.0.0.0/0","via":"203.0.113.1"}])"));
  interface.Set("nameservers", Document(R"({"addresses":["9.9.9.9","1.0.0.1"]})"));
  // Compares bytes, not only values: the mutator must write sorted compact JSON and one line feed.
  // Plain ToJson is enough for the expected text because these values need no extra YAML escapes.
  EXPECT_EQ(IsoinfoFile(seed->image, "network-config"), json::ToJson(expected).value() + "\n");
  EXPECT_EQ(Member(Document(IsoinfoFile(seed->image, "network-config")), "renderer"), R"("networkd")");

  // meta-data: only the marker is new; user-data is byte for byte the old one.
  json::Value expected_meta = Document(old_files->MetaData);
  expected_meta.Set("zarn-cloud-network-operation", json::Value::FromString("op-network-0001"));
  // The whole of meta-data is compared, so this also fails if a network change were to touch the
  // instance id or the host name.
  EXPECT_EQ(Sorted(Document(IsoinfoFile(seed->image, "meta-data"))), Sorted(expected_meta));
  EXPECT_EQ(IsoinfoFile(seed->image, "user-data"), old_files->UserData);

  // Reads the new image with the module's own reader, so the values written by the mutator and
  // those SeedNetwork reports must agree, the order of the name servers included.
  Result<SeedNetworkValues> values = SeedNetwork(seed->image);
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(values->mac, "52:54:00:ab:cd:ef");
  EXPECT_EQ(values->address, "203.0.113.7/24");
  EXPECT_EQ(values->gateway, "203.0.113.1");
  EXPECT_EQ(values->dns_servers, (std::vector<std::string>{"9.9.9.9", "1.0.0.1"}));
}

// The old nameservers object has a search list beside its addresses. It must disappear, because
// the mutator sets a new object and does not merge into the old one.
TEST(SeedNetworkTest, ReplacesTheWholeNameserversObject) {
  const std::string meta = R"({"instance-id":"i-1"})" "\n";
  const std::string image = SeedOf(
      "#cloud-config\n{}\n", meta,
      R"({"ethernets":{"public0":{"match":{"macaddress":"52:54:00:00:00:01"},"nameservers":{"addresses":["1.1.1.1"],"search":["example.com"]}}},"version":2})"
      "\n");
  // The user-data of this seed has no root account, which is no obstacle: the network mutator
  // copies user-data without parsing it.
  Result<NetworkSeed> seed = MutateSeedNetwork(image, "203.0.113.7/24", "203.0.113.1", "op-network-0001", {"9.9.9.9"});
  ASSERT_TRUE(seed) << seed.error().message();
  const json::Value config = Document(IsoinfoFile(seed->image, "network-config"));
  EXPECT_EQ(Member(config.Find("ethernets")->AsObject()->front().value, "nameservers"),
            R"({"addresses":["9.9.9.9"]})");
}

// Each row breaks one step, in the network document, in meta-data or in the transition id. The
// meta-data row needs a valid interface with a MAC, since network-config is handled first.
TEST(SeedNetworkTest, Refusals) {
  const std::string user = "#cloud-config\n{}\n";
  const std::string meta = R"({"instance-id":"i-1"})" "\n";
  struct Case {
    const char* label;
    std::string network_config;
    std::string meta_data;
    std::string transition_id;
    std::string message;
  } cases[] = {
      {"two interfaces", R"({"ethernets":{"a":{"match":{"macaddress":"52:54:00:00:00:01"}},"b":{}}})", meta,
       "op-network-0001", "NoCloud network-config must contain one managed interface"},
      {"no ethernets", R"({"version":2})", meta, "op-network-0001",
       "NoCloud network-config must contain one managed interface"},
      {"interface not an object", R"({"ethernets":{"a":[]}})", meta, "op-network-0001",
       "NoCloud interface definition is invalid"},
      {"no MAC", R"({"ethernets":{"a":{}}})", meta, "op-network-0001", "NoCloud interface MAC is invalid"},
      {"short MAC", R"({"ethernets":{"a":{"match":{"macaddress":"52:54:00:00:01"}}}})", meta, "op-network-0001",
       "NoCloud interface MAC is invalid"},
      {"not JSON", "version: 2", meta, "op-network-0001", "NoCloud network-config is invalid"},
      {"meta-data not JSON", R"({"ethernets":{"a":{"match":{"macaddress":"52:54:00:00:00:01"}}}})", "x: 1",
       "op-network-0001", "NoCloud meta-data is invalid"},
      {"transition id with a dot", R"({"ethernets":{"a":{"match":{"macaddress":"52:54:00:00:00:01"}}}})", meta,
       "op.network.0001", "network transition id is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The addresses passed in are valid in each row, so a refusal can come only from the seed or
    // the transition id.
    Result<NetworkSeed> seed = MutateSeedNetwork(SeedOf(user, c.meta_data, c.network_config + "\n"),
                                                 "203.0.113.7/24", "203.0.113.1", c.transition_id, {"9.9.9.9"});
    ASSERT_FALSE(seed);
    EXPECT_EQ(PublicMessage(seed.error()), c.message);
  }
}

TEST(SeedNetworkTest, HardwareAddressForms) {
  // Covers the three separators and the lengths of 6, 8 and 20 octets; upper and lower case hex
  // digits are both accepted.
  for (const char* accepted : {"52:54:00:ab:cd:ef", "52-54-00-AB-CD-EF", "5254.00ab.cdef", "00:00:5e:00:53:01:02:03",
                               "0000.5e00.5301.0203",
                               "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"}) {
    EXPECT_TRUE(IsHardwareAddress(accepted)) << accepted;
  }
  // The five-octet address has 5 * 3 - 1 = 14 characters, the length of a dotted six-octet one, so
  // it passes that length check and fails at index 2, where a hex digit is required. The others
  // fail for mixed separators, a letter beyond f, a wrong length or a trailing separator.
  for (const char* refused : {"", "52:54:00:ab:cd", "52:54-00:ab:cd:ef", "52:54:00:ab:cd:eg", "5254.00ab.cde",
                              "525400abcdef", "52:54:00:ab:cd:ef:"}) {
    EXPECT_FALSE(IsHardwareAddress(refused)) << refused;
  }
}

TEST(SeedNetworkTest, ReaderEdges) {
  const std::string user = "#cloud-config\n{}\n";
  const std::string meta = R"({"instance-id":"i-1"})" "\n";
  // The route list is present but empty and nameservers is missing; both give empty results and no
  // error. The MAC is in upper case to show that the reader lower-cases it too.
  Result<SeedNetworkValues> no_route = SeedNetwork(SeedOf(
      user, meta,
      R"({"ethernets":{"e":{"match":{"macaddress":"52:54:00:AA:00:01"},"addresses":["203.0.113.7/24"],"routes":[]}}})"));
  ASSERT_TRUE(no_route) << no_route.error().message();
  EXPECT_EQ(no_route->gateway, "");
  EXPECT_EQ(no_route->mac, "52:54:00:aa:00:01");
  EXPECT_TRUE(no_route->dns_servers.empty());

  // This interface has no MAC either, yet the error is about the address, because the reader does
  // not check the MAC.
  Result<SeedNetworkValues> no_address = SeedNetwork(SeedOf(user, meta, R"({"ethernets":{"e":{"addresses":[]}}})"));
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().message(), "NoCloud interface has no address");
  EXPECT_EQ(SeedNetwork(SeedOf(user, meta, R"({"ethernets":{}})")).error().message(), "expected one NoCloud interface");
}

// cloud-init's own schema check of the rewritten user-data, where the
// package is installed.
TEST(SeedSettingsTest, CloudInitAcceptsTheRewrittenUserData) {
  // Skips instead of failing where the program is missing, since the check depends on the machine
  // and not on the code under test.
  if (access("/usr/bin/cloud-init", X_OK) != 0) GTEST_SKIP() << "cloud-init is not installed";
  // Sets a password and removes the key in one request. This passes because the login check runs
  // after both edits, and it gives a document with chpasswd but without ssh_authorized_keys.
  Result<SettingsSeed> seed = MutateSeedSettings(BuiltSeed(true, true), Settings("web", kPassword, ""), kOperation);
  ASSERT_TRUE(seed) << seed.error().message();
  const fs::path path = fs::temp_directory_path() / fmt::format("zarn-user-data-{}", getpid());
  // The file is written and closed within this statement, before cloud-init is started on it.
  std::ofstream(path) << IsoinfoFile(seed->image, "user-data");
  Result<std::string> checked = RunShell("cloud-init schema --config-file " + ShellQuote(path.string()) + " 2>&1");
  fs::remove(path);
  EXPECT_TRUE(checked) << checked.error().message();
}

}  // namespace
}  // namespace zarn::hypervisor
