/*
 * Rewrites the credentials, identity or network settings inside a VM's seed image and reads the
 * network settings back. Each mutator checks its transition id, unpacks the image, parses the
 * documents it edits into JSON trees, changes those trees through pointers into them, and then
 * encodes and packs a new image, so an error at any step leaves the caller with the old image
 * alone. In a settings change the credential step runs first, because its result, whether a
 * password remains, decides both ssh_pwauth and the SSH drop-in. No state is kept between calls.
 */
#include "agent/hypervisor/reconfigure/seed_mutation.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <re2/re2.h>

#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/patterns.h"
#include "agent/hypervisor/reconfigure/seed_credentials.h"
#include "agent/hypervisor/reconfigure/seed_image.h"
#include "agent/hypervisor/storage/catalog_entry_store.h"
#include "base/json/tree.h"
#include "base/text/ascii.h"
#include "base/text/space.h"

namespace zarn::hypervisor {
namespace {

constexpr std::string_view kCloudConfigHeader = "#cloud-config\n";
using cloudinit::kSSHDropInKeyOnly;
using cloudinit::kSSHDropInPath;
using cloudinit::kSSHDropInWithPassword;
constexpr std::string_view kSettingsInstancePrefix = "zarn-cloud-settings-";

Error InvalidSeed(std::string message, std::optional<Error> cause = std::nullopt) {
  return NewError(ErrConflict(), "invalid_seed", std::move(message), std::move(cause));
}

json::Value Text(std::string_view text) { return json::Value::FromString(std::string(text)); }

json::Value TextList(const std::vector<std::string>& items) {
  json::Value::Array list;
  for (const std::string& item : items) list.push_back(Text(item));
  return json::Value::FromArray(std::move(list));
}

json::Value Object(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Value::Object object;
  // The elements of an initializer_list are const, so each value is copied into the object, even
  // where the caller moved it into the list.
  for (const auto& [name, value] : members) object.push_back(json::Member{std::string(name), value});
  return json::Value::FromObject(std::move(object));
}

void RemoveMember(json::Value& object, std::string_view name) {
  if (json::Value::Object* members = object.AsObject()) {
    // Removes each member of that name, duplicates included; a value that is not an object is left
    // as it is.
    std::erase_if(*members, [&](const json::Member& member) { return member.name == name; });
  }
}

// A missing value, a value of another type and an empty string all come back as empty text, so
// callers test for emptiness and need no separate type check.
std::string StringOr(const json::Value* value) {
  return value != nullptr && value->AsString() != nullptr ? *value->AsString() : std::string();
}

bool NonEmptyText(const json::Value* value) { return !StringOr(value).empty(); }

bool NonEmptyList(const json::Value* value) {
  return value != nullptr && value->AsArray() != nullptr && !value->AsArray()->empty();
}

Result<json::Value> ParseUserData(const std::string& text) {
  // The header is 14 bytes with its line feed, so a text of 13 bytes or fewer cannot hold it. What
  // follows the header goes to the JSON parser, since the # line is not JSON.
  if (text.size() <= 13 || !text.starts_with(kCloudConfigHeader)) {
    return Fail(InvalidSeed("NoCloud user-data is not managed by Zarn Cloud"));
  }
  Result<json::Value> tree = ParseSeedObject(std::string_view(text).substr(kCloudConfigHeader.size()));
  if (!tree) return Fail(InvalidSeed("NoCloud user-data is invalid", tree.error()));
  return tree;
}

// The result points into user_data, so edits made through it appear when that tree is encoded, and
// it must not outlive the tree. A second account is refused even if root is the first one.
Result<json::Value*> RootAccount(json::Value& user_data) {
  json::Value* users = user_data.Find("users");
  json::Value::Array* list = users != nullptr ? users->AsArray() : nullptr;
  if (list == nullptr || list->size() != 1 || list->front().AsObject() == nullptr ||
      StringOr(list->front().Find("name")) != "root") {
    return Fail(InvalidSeed("NoCloud root account definition is invalid"));
  }
  return &list->front();
}

Result<json::Value> ParseMetaData(const std::string& text) {
  Result<json::Value> tree = ParseSeedObject(text);
  if (!tree) return Fail(InvalidSeed("NoCloud meta-data is invalid", tree.error()));
  return tree;
}

// Sets or removes the root login methods the request names; true when a
// password remains set afterwards.
Result<bool> ApplyCredentials(json::Value& user_data, json::Value& root, const SettingsRequest& request) {
  // An absent member means no change and an empty string means removal. A new key replaces the
  // whole list, so keys stored before are no longer listed.
  if (request.ssh_public_key) {
    if (Result<void> valid = ValidateOptionalSSHKey(*request.ssh_public_key); !valid) return Fail(valid.error());
    if (request.ssh_public_key->empty()) {
      RemoveMember(root, "ssh_authorized_keys");
    } else {
      root.Set("ssh_authorized_keys", TextList({*request.ssh_public_key}));
    }
  }
  // Starts from the stored state, so a request that leaves the password out still returns true for
  // a seed that already has a hash.
  bool password_set = NonEmptyText(root.Find("hashed_passwd"));
  if (request.root_password) {
    if (request.root_password->empty()) {
      // The hash sits both in the account and in chpasswd, so both must go; a chpasswd left behind
      // would have cloud-init set the old password again.
      RemoveMember(root, "hashed_passwd");
      RemoveMember(user_data, "chpasswd");
      root.Set("lock_passwd", json::Value::FromBool(true));
      password_set = false;
    } else {
      if (Result<void> valid = ValidatePasswordValue(*request.root_password); !valid) return Fail(valid.error());
      Result<std::string> hash = HashRootPassword(*request.root_password);
      if (!hash) {
        return Fail(NewError(ErrUnavailable(), "password_hash_failed", "root password could not be hashed",
                             hash.error()));
      }
      root.Set("hashed_passwd", Text(*hash));
      root.Set("lock_passwd", json::Value::FromBool(false));
      json::Value entry = Object({{"name", Text("root")}, {"type", Text("hash")}, {"password", Text(*hash)}});
      // Cloud-init expires passwords set through chpasswd unless expire is false, and an expired
      // password forces a change at the first login.
      user_data.Set("chpasswd", Object({{"expire", json::Value::FromBool(false)},
                                        {"users", json::Value::FromArray({std::move(entry)})}}));
      password_set = true;
    }
  }
  // Checked after both edits, so one request may swap methods: on a key-only seed, an empty key
  // together with a new password passes because password_set is already true. On an error the tree
  // is left partly edited, and the caller discards it.
  if (!password_set && !NonEmptyList(root.Find("ssh_authorized_keys"))) {
    return Fail(NewError(ErrInvalidRequest(), "guest_credentials_required",
                         "at least one root login method must remain enabled"));
  }
  return password_set;
}

// The SSH daemon drop-in follows the password state: the first entry for
// its path gets the content, or a new entry is appended.
void WriteSSHDropIn(json::Value& user_data, bool password_set) {
  const std::string_view content = password_set ? kSSHDropInWithPassword : kSSHDropInKeyOnly;
  json::Value* files = user_data.Find("write_files");
  if (files != nullptr && files->AsArray() != nullptr) {
    for (json::Value& entry : *files->AsArray()) {
      if (entry.AsObject() != nullptr && StringOr(entry.Find("path")) == kSSHDropInPath) {
        // Only the content changes; an owner or permissions already on the entry stay.
        entry.Set("content", Text(content));
        return;
      }
    }
  }
  json::Value entry =
      Object({{"path", Text(kSSHDropInPath)}, {"content", Text(content)}, {"permissions", Text("0644")}});
  if (files != nullptr && files->AsArray() != nullptr) {
    files->AsArray()->push_back(std::move(entry));
  } else {
    // A write_files that is missing or not an array becomes a fresh array with this one entry.
    user_data.Set("write_files", json::Value::FromArray({std::move(entry)}));
  }
}

bool ValidGuestHostname(const std::string& hostname) {
  // The lower-case comparison and the search for two dots in a row apply on top of the pattern, so
  // "Web" and "web..example.com" are refused whatever the pattern admits.
  return RE2::FullMatch(hostname, Patterns().guest_hostname) && hostname == AsciiLower(hostname) &&
         hostname.find("..") == std::string::npos;
}

// The settings edit of meta-data: host name, a new instance id, the policy
// and the marker.
Result<void> EditSettingsMetaData(json::Value& meta_data, const SettingsRequest& request,
                                  std::string_view transition_id) {
  // A seed without a usable instance id is refused before the tree is changed, although the id
  // itself is about to be replaced.
  if (TrimSpace(StringOr(meta_data.Find("instance-id"))).empty()) {
    return Fail(InvalidSeed("NoCloud instance identity is invalid"));
  }
  if (request.hostname) {
    if (!ValidGuestHostname(*request.hostname)) {
      return Fail(NewError(ErrInvalidRequest(), "invalid_hostname", "hostname must be a lower-case DNS name"));
    }
    meta_data.Set("local-hostname", Text(*request.hostname));
  }
  Result<std::string> id = NewRandomID();
  if (!id) {
    return Fail(NewError(ErrUnavailable(), "entropy_unavailable", "NoCloud settings identity could not be generated",
                         id.error()));
  }
  // Cloud-init takes a changed instance id for a new instance and runs its per-instance steps
  // again; under the old id, steps such as setting passwords would be skipped as already done.
  meta_data.Set("instance-id", Text(std::string(kSettingsInstancePrefix) + *id));
  meta_data.Set("zarn-cloud-network-policy", Text("boot-v1"));
  meta_data.Set(std::string(kSeedSettingsMarker), Text(transition_id));
  return {};
}

// The single member of "ethernets", or ErrConflict "invalid_seed".
Result<json::Value*> SeedInterface(json::Value& network_config) {
  json::Value* ethernets = network_config.Find("ethernets");
  json::Value::Object* members = ethernets != nullptr ? ethernets->AsObject() : nullptr;
  if (members == nullptr || members->size() != 1) {
    return Fail(InvalidSeed("NoCloud network-config must contain one managed interface"));
  }
  // The interface's key may be any name, such as eth0 or uplink, because only the count is
  // checked. The returned pointer leads into network_config and is valid only as long as that
  // tree.
  json::Value& interface = members->front().value;
  if (interface.AsObject() == nullptr) return Fail(InvalidSeed("NoCloud interface definition is invalid"));
  return &interface;
}

std::string InterfaceMAC(const json::Value& interface) {
  const json::Value* match = interface.Find("match");
  return match != nullptr && match->AsObject() != nullptr ? StringOr(match->Find("macaddress")) : std::string();
}

bool ValidTransitionID(std::string_view id) { return RE2::FullMatch(id, Patterns().operation_id); }

// Groups of `digits` hexadecimal digits separated by `separator`.
bool HexGroups(std::string_view text, size_t digits, char separator, size_t groups) {
  // Each group takes digits + 1 characters except the last, which has no separator: six groups of
  // two need 6 * 3 - 1 = 17. With that length the separators must fall at indexes 2, 5, 8, 11 and
  // 14.
  if (text.size() != groups * (digits + 1) - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool separator_position = (i + 1) % (digits + 1) == 0;
    if (separator_position ? text[i] != separator : !IsAsciiHexDigit(text[i])) return false;
  }
  return true;
}

}  // namespace

bool IsHardwareAddress(std::string_view text) {
  for (size_t octets : {6, 8, 20}) {
    // The dotted form packs two octets into a group, so 6 octets are 3 groups in 14 characters and
    // 20 octets are 10 groups in 49. Mixed separators fail, because each HexGroups call allows
    // just one.
    if (HexGroups(text, 2, ':', octets) || HexGroups(text, 2, '-', octets) || HexGroups(text, 4, '.', octets / 2)) {
      return true;
    }
  }
  return false;
}

Result<SettingsSeed> MutateSeedSettings(std::string_view image, const SettingsRequest& request,
                                        std::string_view transition_id) {
  if (!ValidTransitionID(transition_id)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_operation_id", "settings transition id is invalid"));
  }
  Result<cloudinit::SeedFiles> files = ReadSeedISO(image);
  if (!files) return Fail(files.error());
  Result<json::Value> user_data = ParseUserData(files->UserData);
  if (!user_data) return Fail(user_data.error());
  Result<json::Value*> root = RootAccount(*user_data);
  if (!root) return Fail(root.error());
  Result<bool> password_set = ApplyCredentials(*user_data, **root, request);
  if (!password_set) return Fail(password_set.error());
  // ssh_pwauth and the drop-in are written even when the request leaves the credentials alone,
  // which brings both in line with the password state found in the seed.
  user_data->Set("ssh_pwauth", json::Value::FromBool(*password_set));
  WriteSSHDropIn(*user_data, *password_set);

  Result<json::Value> meta_data = ParseMetaData(files->MetaData);
  if (!meta_data) return Fail(meta_data.error());
  if (Result<void> edited = EditSettingsMetaData(*meta_data, request, transition_id); !edited) {
    return Fail(edited.error());
  }
  Result<std::string> meta_text = MarshalJSONLine(*meta_data);
  if (!meta_text) return Fail(meta_text.error());
  Result<std::string> user_text = MarshalCloudConfig(*user_data);
  if (!user_text) return Fail(user_text.error());
  // NetworkConfig is passed on as the raw text that was read, without parsing, so its key order
  // and spacing survive a settings change.
  Result<std::string> built = BuildSeedISO(*user_text, *meta_text, files->NetworkConfig);
  if (!built) return Fail(built.error());
  return SettingsSeed{.image = std::move(*built), .hostname = request.hostname.value_or("")};
}

Result<NetworkSeed> MutateSeedNetwork(std::string_view image, std::string_view public_ip_cidr,
                                      std::string_view gateway, std::string_view transition_id,
                                      const std::vector<std::string>& dns_servers) {
  if (!ValidTransitionID(transition_id)) {
    return Fail(NewError(ErrInvalidRequest(), "invalid_operation_id", "network transition id is invalid"));
  }
  Result<cloudinit::SeedFiles> files = ReadSeedISO(image);
  if (!files) return Fail(files.error());
  Result<json::Value> network_config = ParseSeedObject(files->NetworkConfig);
  if (!network_config) return Fail(InvalidSeed("NoCloud network-config is invalid", network_config.error()));
  Result<json::Value*> interface = SeedInterface(*network_config);
  if (!interface) return Fail(interface.error());
  const std::string mac = InterfaceMAC(**interface);
  // The edit itself does not need the MAC; it is returned to the caller, so a seed without a
  // well-formed one is refused before the tree is touched.
  if (!IsHardwareAddress(mac)) {
    return Fail(InvalidSeed("NoCloud interface MAC is invalid", NewError("invalid MAC address \"" + mac + "\"")));
  }
  (*interface)->Set("addresses", TextList({std::string(public_ip_cidr)}));
  (*interface)->Set("routes", json::Value::FromArray({Object({{"to", Text("0.0.0.0/0")}, {"via", Text(gateway)}})}));
  (*interface)->Set("nameservers", Object({{"addresses", TextList(dns_servers)}}));
  // By now addresses, routes and nameservers have been replaced whole, so further addresses, other
  // routes and a search list in the old document are gone.
  Result<std::string> network_text = MarshalJSONLine(*network_config);
  if (!network_text) return Fail(network_text.error());

  Result<json::Value> meta_data = ParseMetaData(files->MetaData);
  if (!meta_data) return Fail(meta_data.error());
  meta_data->Set(std::string(kSeedNetworkMarker), Text(transition_id));
  Result<std::string> meta_text = MarshalJSONLine(*meta_data);
  if (!meta_text) return Fail(meta_text.error());
  Result<std::string> built = BuildSeedISO(files->UserData, *meta_text, *network_text);
  if (!built) return Fail(built.error());
  return NetworkSeed{.image = std::move(*built), .mac = AsciiLower(mac)};
}

// Reads less strictly than MutateSeedNetwork: the MAC is not checked and may come back empty, and
// missing routes or name servers are no error. Once the document is parsed, only the single
// interface and a non-empty address list are required.
Result<SeedNetworkValues> SeedNetwork(std::string_view image) {
  Result<cloudinit::SeedFiles> files = ReadSeedISO(image);
  if (!files) return Fail(files.error());
  Result<json::Value> network_config = ParseSeedObject(files->NetworkConfig);
  if (!network_config) return Fail(network_config.error());
  const json::Value* ethernets = network_config->Find("ethernets");
  const json::Value::Object* members = ethernets != nullptr ? ethernets->AsObject() : nullptr;
  if (members == nullptr || members->size() != 1) return Fail(NewError("expected one NoCloud interface"));
  const json::Value& interface = members->front().value;
  if (interface.AsObject() == nullptr) return Fail(NewError("invalid NoCloud network"));

  SeedNetworkValues values;
  values.mac = AsciiLower(InterfaceMAC(interface));
  const json::Value* addresses = interface.Find("addresses");
  if (!NonEmptyList(addresses)) return Fail(NewError("NoCloud interface has no address"));
  // The list has at least one element here, so front() is valid; an element that is not a string
  // gives an empty address.
  values.address = StringOr(&addresses->AsArray()->front());
  const json::Value* routes = interface.Find("routes");
  if (NonEmptyList(routes) && routes->AsArray()->front().AsObject() != nullptr) {
    values.gateway = StringOr(routes->AsArray()->front().Find("via"));
  }
  const json::Value* nameservers = interface.Find("nameservers");
  const json::Value* servers = nameservers != nullptr ? nameservers->Find("addresses") : nullptr;
  if (servers != nullptr && servers->AsArray() != nullptr) {
    for (const json::Value& server : *servers->AsArray()) {
      // Entries of another type are skipped, so the result can be shorter than the list in the
      // document.
      if (server.AsString() != nullptr) values.dns_servers.push_back(*server.AsString());
    }
  }
  return values;
}

}  // namespace zarn::hypervisor
