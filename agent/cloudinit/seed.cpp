/*
 * Renders a seed request into three compact JSON documents, packs them into an ISO image and reads
 * such an image back. BuildFiles validates the request, hashes the password once and hands both to
 * the renderers; BuildISO packs their output, and ReadSeedISO takes an image apart again. The
 * renderers do no checks of their own and rely on the validation before them. Their JSON passes
 * through EscapeYamlUnsafe before the final line feed is added.
 */
#include "agent/cloudinit/seed.h"

#include <string_view>

#include <fmt/format.h>

#include "agent/cloudinit/iso_image.h"
#include "agent/cloudinit/password_hash.h"
#include "agent/cloudinit/seed_validation.h"
#include "base/json/writer.h"
#include "base/text/ascii.h"

namespace zarn::cloudinit {
namespace {

constexpr std::string_view kDefaultInterfaceKey = "public0";
// kStartupRunner repeats this path and the state directory as plain text, so a change here must be
// made there too.
constexpr std::string_view kStartupScriptPath = "/var/lib/zarn-cloud/startup.sh";
constexpr std::string_view kStartupRunnerPath = "/var/lib/zarn-cloud/startup-runner.sh";

// These run under "sh -ec", so a failing step stops the rest. Unmasking must precede enabling and
// starting, because systemd refuses both for a masked unit. With --no-block the start is queued
// and the boot command does not wait for it.
constexpr std::string_view kNetworkdBootCommands =
    "systemd-machine-id-setup\n"
    "netplan generate\n"
    "systemctl unmask systemd-networkd.service\n"
    "systemctl enable systemd-networkd.service\n"
    "systemctl start --no-block systemd-networkd.service";

// Runs the startup script once: the "started" directory is the run-once
// marker; the script's output and exit status stay in the state directory.
constexpr std::string_view kStartupRunner =
    "#!/bin/sh\n"
    "umask 077\n"
    "state=/var/lib/zarn-cloud/startup\n"
    "mkdir -p \"$state\" || exit 1\n"
    "if ! mkdir \"$state/started\" 2>/dev/null; then\n"
    "  if [ -d \"$state/started\" ]; then exit 0; fi\n"
    "  exit 1\n"
    "fi\n"
    "/bin/bash /var/lib/zarn-cloud/startup.sh > \"$state/output.log\" 2>&1\n"
    "code=$?\n"
    "printf '%s\\n' \"$code\" > \"$state/exit-code\"\n"
    "exit \"$code\"\n";

Error FixedError(const char* text) { return NewError(text); }

void WriteStringList(json::Writer& writer, std::initializer_list<std::string_view> items) {
  writer.BeginArray();
  for (std::string_view item : items) writer.String(item);
  writer.EndArray();
}

// An empty owner leaves the key out altogether. Permissions are written as text, so a mode such as
// "0644" keeps its leading zero and is not taken for a decimal number.
void WriteWriteFile(json::Writer& writer, std::string_view path, std::string_view content, std::string_view owner,
                    std::string_view permissions) {
  writer.BeginObject();
  writer.Key("path");
  writer.String(path);
  writer.Key("content");
  writer.String(content);
  if (!owner.empty()) {
    writer.Key("owner");
    writer.String(owner);
  }
  writer.Key("permissions");
  writer.String(permissions);
  writer.EndObject();
}

// An empty password_hash means that no password was given. That one flag decides chpasswd,
// ssh_pwauth, lock_passwd, hashed_passwd and the SSH drop-in, which keeps them consistent. The
// writer calls themselves produce the sorted order of the top-level keys, so a new key has to be
// inserted at its sorted place.
std::string RenderUserData(const SeedRequest& request, const std::string& password_hash) {
  bool has_password = !password_hash.empty();
  bool has_script = !request.StartupScript.empty();
  std::string json_text;
  json::Writer writer(json_text);
  writer.BeginObject();
  if (request.UseNetworkd) {
    writer.Key("bootcmd");
    writer.BeginArray();
    // The list inside the list is one command given as separate arguments, so the multi-line
    // script reaches the shell as a single argument.
    WriteStringList(writer, {"/bin/sh", "-ec", kNetworkdBootCommands});
    writer.EndArray();
  }
  if (has_password) {
    writer.Key("chpasswd");
    writer.BeginObject();
    writer.Key("expire");
    writer.Bool(false);
    writer.Key("users");
    writer.BeginArray();
    writer.BeginObject();
    writer.Key("name");
    writer.String("root");
    writer.Key("password");
    writer.String(password_hash);
    writer.Key("type");
    writer.String("hash");
    writer.EndObject();
    writer.EndArray();
    writer.EndObject();
  }
  writer.Key("disable_root");
  writer.Bool(false);
  if (has_script) {
    writer.Key("runcmd");
    writer.BeginArray();
    // The runner is named as an argument to /bin/sh, and its file is written by write_files, which
    // cloud-init handles before runcmd.
    WriteStringList(writer, {"/bin/sh", kStartupRunnerPath});
    writer.EndArray();
  }
  writer.Key("ssh_pwauth");
  writer.Bool(has_password);
  writer.Key("updates");
  writer.BeginObject();
  writer.Key("network");
  writer.BeginObject();
  writer.Key("when");
  // Asks cloud-init to apply the network configuration at every boot instead of just the first.
  WriteStringList(writer, {"boot"});
  writer.EndObject();
  writer.EndObject();

  // The root user entry keeps its declared member order.
  writer.Key("users");
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("name");
  writer.String("root");
  writer.Key("lock_passwd");
  writer.Bool(!has_password);
  writer.Key("shell");
  writer.String("/bin/bash");
  if (!request.SSHPublicKey.empty()) {
    writer.Key("ssh_authorized_keys");
    WriteStringList(writer, {request.SSHPublicKey});
  }
  if (has_password) {
    // This is the same text as in the chpasswd block. It must come from one HashPassword call,
    // since a second call would use another salt.
    writer.Key("hashed_passwd");
    writer.String(password_hash);
  }
  writer.EndObject();
  writer.EndArray();

  writer.Key("write_files");
  writer.BeginArray();
  WriteWriteFile(writer, kSSHDropInPath, has_password ? kSSHDropInWithPassword : kSSHDropInKeyOnly, "", "0644");
  if (has_script) {
    WriteWriteFile(writer, kStartupScriptPath, request.StartupScript, "root:root", "0600");
    // The runner creates its marker directory before it starts the script, so a script cut short
    // by a reboot is not started again.
    WriteWriteFile(writer, kStartupRunnerPath, kStartupRunner, "root:root", "0700");
  }
  writer.EndArray();
  writer.EndObject();
  // cloud-init recognises the format by this first line, so nothing may come before it.
  return "#cloud-config\n" + EscapeYamlUnsafe(json_text) + "\n";
}

std::string RenderMetaData(const SeedRequest& request) {
  std::string hostname = request.Hostname.empty() ? DefaultHostname(request.Name) : request.Hostname;
  std::string json_text;
  json::Writer writer(json_text);
  writer.BeginObject();
  if (request.UseNetworkd) {
    writer.Key("dsmode");
    writer.String("local");
  }
  writer.Key("instance-id");
  // cloud-init takes a changed instance id for a new machine and repeats its first-boot work; with
  // the UUID here, a rewritten seed for the same machine keeps its identity.
  writer.String(request.UUID);
  writer.Key("local-hostname");
  writer.String(hostname);
  writer.Key("zarn-cloud-network-policy");
  writer.String("boot-v1");
  writer.EndObject();
  return EscapeYamlUnsafe(json_text) + "\n";
}

std::string RenderNetworkConfig(const SeedRequest& request) {
  std::string json_text;
  json::Writer writer(json_text);
  writer.BeginObject();
  writer.Key("ethernets");
  writer.BeginObject();
  // The key is a label inside the document; the device itself is picked by the MAC address under
  // "match". Both branches are views, so no temporary string is made.
  writer.Key(request.InterfaceKey.empty() ? kDefaultInterfaceKey : std::string_view(request.InterfaceKey));
  writer.BeginObject();
  writer.Key("accept-ra");
  writer.Bool(false);
  writer.Key("addresses");
  WriteStringList(writer, {request.PublicIPCIDR});
  writer.Key("dhcp4");
  writer.Bool(false);
  writer.Key("dhcp6");
  writer.Bool(false);
  writer.Key("match");
  writer.BeginObject();
  writer.Key("macaddress");
  writer.String(AsciiLower(request.MACAddress));
  writer.EndObject();
  writer.Key("nameservers");
  writer.BeginObject();
  writer.Key("addresses");
  writer.BeginArray();
  // The servers keep the order of the request.
  for (const std::string& server : request.DNSServers) writer.String(server);
  writer.EndArray();
  writer.EndObject();
  writer.Key("routes");
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("to");
  writer.String("0.0.0.0/0");
  writer.Key("via");
  writer.String(request.Gateway);
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  writer.EndObject();
  if (request.UseNetworkd) {
    writer.Key("renderer");
    writer.String("networkd");
  }
  writer.Key("version");
  writer.Int(2);
  writer.EndObject();
  return EscapeYamlUnsafe(json_text) + "\n";
}

}  // namespace

// Scans bytes, not characters, and copies whatever it does not recognise. Its replacements are
// plain ASCII and contain none of the sequences it looks for, so a second pass changes nothing
// more.
std::string EscapeYamlUnsafe(std::string_view json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (size_t i = 0; i < json_text.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(json_text[i]);
    if (byte == 0x7F) {
      out += "\\u007f";
      continue;
    }
    if (byte == 0xC2 && i + 1 < json_text.size()) {
      unsigned char next = static_cast<unsigned char>(json_text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{:04x}", next);
        // Skips the second byte, which is already part of the escape.
        ++i;
        continue;
      }
    }
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF. Their neighbour EF BF BD, the replacement
    // character U+FFFD, falls through and is copied.
    if (byte == 0xEF && i + 2 < json_text.size() && static_cast<unsigned char>(json_text[i + 1]) == 0xBF) {
      unsigned char last = static_cast<unsigned char>(json_text[i + 2]);
      if (last == 0xBE || last == 0xBF) {
        out += last == 0xBE ? "\\ufffe" : "\\uffff";
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

Result<SeedFiles> BuildFiles(const SeedRequest& request) {
  // Validation comes first so that a refused request costs no hashing and none of its fields reach
  // a document.
  if (Result<void> valid = ValidateSeedRequest(request); !valid) return Fail(valid.error());
  std::string password_hash;
  // Without a password the hash stays empty, which RenderUserData reads as key-only login.
  if (!request.RootPassword.empty()) {
    Result<std::string> hashed = HashPassword(request.RootPassword);
    if (!hashed) return Fail(hashed.error());
    password_hash = std::move(*hashed);
  }
  SeedFiles files;
  files.UserData = RenderUserData(request, password_hash);
  files.MetaData = RenderMetaData(request);
  files.NetworkConfig = RenderNetworkConfig(request);
  return files;
}

Result<std::string> BuildISO(const SeedRequest& request) {
  Result<SeedFiles> files = BuildFiles(request);
  if (!files) return Fail(files.error());
  // The documents are moved out, so files must not be used below this point.
  std::vector<IsoFileEntry> entries = {
      {kUserDataName, std::move(files->UserData)},
      {kMetaDataName, std::move(files->MetaData)},
      {kNetworkConfigName, std::move(files->NetworkConfig)},
  };
  Result<std::string> image = BuildIsoImage(kSeedVolumeID, entries, kSeedImageLimit);
  if (!image) return image;
  // The limit was already passed to the image builder; this second check also refuses an empty
  // image.
  if (image->empty() || image->size() > kSeedImageLimit) return Fail(ErrSeedSizeInvalid());
  return image;
}

Result<SeedFiles> ReadSeedISO(std::string_view image) {
  Result<IsoContents> contents = ReadIsoImage(image, kSeedImageLimit);
  if (!contents) return Fail(Wrap("read NoCloud ISO", contents.error()));
  // Moves the content out of the map, so it should be called once per name. The empty optional
  // stands for a file that is not there, as opposed to a file with no content.
  auto take = [&](const char* name) -> std::optional<std::string> {
    auto found = contents->files.find(name);
    if (found == contents->files.end()) return std::nullopt;
    return std::move(found->second);
  };
  if (contents->volume_id != kSeedVolumeID) return Fail(SeedImageInvalid());
  std::optional<std::string> user_data = take(kUserDataName);
  std::optional<std::string> meta_data = take(kMetaDataName);
  std::optional<std::string> network_config = take(kNetworkConfigName);
  // Extra files in the image are ignored; just the three known names are required.
  if (!user_data || !meta_data || !network_config) return Fail(SeedImageInvalid());
  return SeedFiles{std::move(*user_data), std::move(*meta_data), std::move(*network_config)};
}

// Defines a function that builds its error on the first call and returns the same object from then
// on. The language makes that first construction thread-safe, which concurrent builds need, and no
// error depends on the initialisation order of globals.
#define ZARN_FIXED_ERROR(function, text)            \
  const Error& function() {                         \
    static const Error error = FixedError(text);    \
    return error;                                   \
  }

ZARN_FIXED_ERROR(ErrUUIDInvalid, "UUID is invalid")
ZARN_FIXED_ERROR(ErrNameInvalid, "VM name is invalid")
ZARN_FIXED_ERROR(ErrHostnameInvalid, "hostname is invalid")
ZARN_FIXED_ERROR(ErrSSHKeyNotOneLine, "SSH public key must be one bounded OpenSSH line")
ZARN_FIXED_ERROR(ErrSSHKeyInvalid, "SSH public key is invalid")
ZARN_FIXED_ERROR(ErrSSHKeyTypeUnsupported, "SSH public key type is unsupported")
ZARN_FIXED_ERROR(ErrSSHKeyPayloadInvalid, "SSH public key payload is invalid")
ZARN_FIXED_ERROR(ErrSSHKeyTypeMismatch, "SSH public key type does not match its payload")
ZARN_FIXED_ERROR(ErrCredentialRequired, "root password or SSH public key is required")
ZARN_FIXED_ERROR(ErrPasswordCharacters, "root password must contain 12-128 printable ASCII characters")
ZARN_FIXED_ERROR(ErrPasswordClasses, "root password must contain upper, lower, digit, and symbol characters")
ZARN_FIXED_ERROR(ErrStartupScriptInvalid, "startup script must be valid NUL-free UTF-8 up to 32768 bytes")
ZARN_FIXED_ERROR(ErrMACInvalid, "public interface MAC is invalid")
ZARN_FIXED_ERROR(ErrPublicIPCIDRInvalid, "public_ip_cidr must be an IPv4 host address with /1 through /30 prefix")
ZARN_FIXED_ERROR(ErrPublicIPNotPublic, "public_ip_cidr is not a public IPv4 address")
ZARN_FIXED_ERROR(ErrPublicIPNetworkOrBroadcast, "public_ip_cidr cannot select the network or broadcast address")
ZARN_FIXED_ERROR(ErrGatewayInvalid, "gateway must be another usable address in the public subnet")
ZARN_FIXED_ERROR(ErrDNSServerCount, "one to four DNS servers are required")
ZARN_FIXED_ERROR(ErrDNSServerNotPublic, "DNS servers must be public IPv4 addresses")
ZARN_FIXED_ERROR(ErrDNSServerRepeated, "DNS servers must be unique")
ZARN_FIXED_ERROR(ErrInterfaceKeyInvalid, "interface key is invalid")
ZARN_FIXED_ERROR(ErrSeedSizeInvalid, "NoCloud ISO size is invalid")
ZARN_FIXED_ERROR(SeedImageInvalid, "NoCloud ISO is not a seed image")

#undef ZARN_FIXED_ERROR

}  // namespace zarn::cloudinit
