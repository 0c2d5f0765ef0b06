// The cloud-init NoCloud seed of a virtual machine: three JSON documents
// ("user-data", "meta-data", "network-config") packed into an ISO 9660 image
// labelled "CIDATA", all in memory.
//
//   Result<std::string> image = BuildISO(request);   // upload as the seed volume
//   Result<SeedFiles> files = ReadSeedISO(image_bytes);  // read an existing seed back
//
// Validation failures are plain errors with fixed texts (the constants below)
// and no public code; callers wrap them into their own public error. A failed
// build returns nothing and leaves no trace. Builds keep no state and may run
// concurrently.
//
// Document encoding: compact JSON, keys sorted except in the fixed "users" and
// "write_files" entries, the agent's usual escaping (see base/json/writer.h),
// plus U+007F..U+009F, U+FFFE and U+FFFF written as \u escapes: cloud-init
// parses user-data as YAML, which refuses those characters raw anywhere in
// the document and would drop the whole configuration.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zarn::cloudinit {

// Largest seed image accepted or produced, in bytes.
inline constexpr size_t kSeedImageLimit = 2097152;

// The seed's volume identifier and file names.
inline constexpr char kSeedVolumeID[] = "CIDATA";
inline constexpr char kUserDataName[] = "user-data";
inline constexpr char kMetaDataName[] = "meta-data";
inline constexpr char kNetworkConfigName[] = "network-config";

// The SSH daemon drop-in of user-data's write_files and its two contents:
// root may log in with its password, or with a key only.
inline constexpr std::string_view kSSHDropInPath = "/etc/ssh/sshd_config.d/00-zarn-cloud-root.conf";
inline constexpr std::string_view kSSHDropInWithPassword =
    "PermitRootLogin yes\n"
    "PasswordAuthentication yes\n"
    "KbdInteractiveAuthentication no\n";
inline constexpr std::string_view kSSHDropInKeyOnly =
    "PermitRootLogin prohibit-password\n"
    "PasswordAuthentication no\n"
    "KbdInteractiveAuthentication no\n";

// What a seed is built from; passed by value and never retained.
struct SeedRequest {
  std::string UUID;           // canonical UUID; also the instance id
  std::string Name;           // VM name; source of the default hostname
  std::string Hostname;       // optional; empty derives it from Name
  std::string SSHPublicKey;   // optional OpenSSH public key line for root
  std::string RootPassword;   // optional; only its hash enters the seed
  std::string StartupScript;  // optional; run once at first boot
  bool UseNetworkd = false;   // seed for systemd-networkd (Debian 12 templates)
  std::string MACAddress;     // MAC of the public interface
  std::string PublicIPCIDR;   // public IPv4 address "/" prefix length
  std::string Gateway;        // IPv4 default gateway
  std::vector<std::string> DNSServers;  // one to four public IPv4 servers
  std::string InterfaceKey;   // optional; empty means "public0"
};

// The three documents, byte for byte as they go into the image.
struct SeedFiles {
  std::string UserData;
  std::string MetaData;
  std::string NetworkConfig;
};

// Validates the request, hashes the password (a new salt per call) and
// renders the documents.
Result<SeedFiles> BuildFiles(const SeedRequest& request);

// BuildFiles (its error returned unchanged), then packs the documents into a
// "CIDATA" image with Rock Ridge names: 1 to kSeedImageLimit bytes.
Result<std::string> BuildISO(const SeedRequest& request);

// Reads a seed image: it must be at most kSeedImageLimit bytes, carry the
// volume identifier "CIDATA" and hold the three documents in its root.
// Errors: "read NoCloud ISO: ..." and the fixed SeedImageInvalid().
Result<SeedFiles> ReadSeedISO(std::string_view image);

// Rewrites, in compact JSON text written by the agent's JSON writer, the
// characters that YAML refuses raw: U+007F..U+009F, U+FFFE and U+FFFF become
// \u escapes. The writer only emits valid UTF-8 and, outside strings, plain
// ASCII, so these byte sequences can only be those characters inside strings.
// Every seed document goes through it, also when a seed is rewritten later.
std::string EscapeYamlUnsafe(std::string_view json_text);

// Fixed validation texts, compared with Is().
const Error& ErrUUIDInvalid();              // "UUID is invalid"
const Error& ErrNameInvalid();              // "VM name is invalid"
const Error& ErrHostnameInvalid();          // "hostname is invalid"
const Error& ErrSSHKeyNotOneLine();         // "SSH public key must be one bounded OpenSSH line"
const Error& ErrSSHKeyInvalid();            // "SSH public key is invalid"
const Error& ErrSSHKeyTypeUnsupported();    // "SSH public key type is unsupported"
const Error& ErrSSHKeyPayloadInvalid();     // "SSH public key payload is invalid"
const Error& ErrSSHKeyTypeMismatch();       // "SSH public key type does not match its payload"
const Error& ErrCredentialRequired();       // "root password or SSH public key is required"
const Error& ErrPasswordCharacters();       // "root password must contain 12-128 printable ASCII characters"
const Error& ErrPasswordClasses();          // "root password must contain upper, lower, digit, and symbol characters"
const Error& ErrStartupScriptInvalid();     // "startup script must be valid NUL-free UTF-8 up to 32768 bytes"
const Error& ErrMACInvalid();               // "public interface MAC is invalid"
const Error& ErrPublicIPCIDRInvalid();      // "public_ip_cidr must be an IPv4 host address with /1 through /30 prefix"
const Error& ErrPublicIPNotPublic();        // "public_ip_cidr is not a public IPv4 address"
const Error& ErrPublicIPNetworkOrBroadcast();  // "public_ip_cidr cannot select the network or broadcast address"
const Error& ErrGatewayInvalid();           // "gateway must be another usable address in the public subnet"
const Error& ErrDNSServerCount();           // "one to four DNS servers are required"
const Error& ErrDNSServerNotPublic();       // "DNS servers must be public IPv4 addresses"
const Error& ErrDNSServerRepeated();        // "DNS servers must be unique"
const Error& ErrInterfaceKeyInvalid();      // "interface key is invalid"
const Error& ErrSeedSizeInvalid();          // "NoCloud ISO size is invalid"
const Error& SeedImageInvalid();            // "NoCloud ISO is not a seed image"

}  // namespace zarn::cloudinit
