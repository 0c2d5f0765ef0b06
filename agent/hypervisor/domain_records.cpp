/*
 * Describes how the hypervisor's records map to JSON, with one table of keys and members per
 * record. Each JsonTable function builds its table on the first call and returns the same object
 * from then on; C++ makes that first construction happen once even when threads race for it. Port
 * numbers need a codec of their own, which PortField attaches to 16-bit members. A field marked
 * kOmitEmpty is left out of the output when it is empty, and the others are written regardless.
 */
#include "agent/hypervisor/domain_records.h"

#include <cstdint>
#include <string>
#include <utility>

namespace zarn::hypervisor {

using json::Field;
using json::kOmitEmpty;

namespace {

// Unsigned 16-bit port numbers (the binding's own integer codecs are wider).
constexpr const char* kPortDescription = "an unsigned 16-bit integer field";

// Lets the 64-bit codec read the number and passes its errors on unchanged, then adds the tighter
// range check. The target is written only after both steps succeed, so a bad value leaves it as it
// was.
Result<void> DecodePort(json::Decoder& in, const json::Token& first, void* value) {
  uint64_t wide = 0;
  if (Result<void> decoded = json::CodecFor(json::Tag<uint64_t>{}).decode(in, first, &wide); !decoded) {
    return decoded;
  }
  // The check has to come before the cast, which would wrap silently: 65979 would turn into port
  // 443. The largest accepted value is 65535.
  if (wide > UINT16_MAX) return Fail(in.BadNumberError(first, kPortDescription, /*integral=*/true));
  *static_cast<uint16_t*>(value) = static_cast<uint16_t>(wide);
  return {};
}

// Widening from 16 bits cannot lose anything, so no range check is needed on the way out.
Result<void> EncodePort(json::Writer& out, const void* value) {
  out.Uint(*static_cast<const uint16_t*>(value));
  return {};
}

// Port 0 counts as empty, which matters only for fields declared with kOmitEmpty.
bool PortIsEmpty(const void* value) { return *static_cast<const uint16_t*>(value) == 0; }

// The functions above see untyped pointers and treat them as uint16_t, so this codec may be
// attached only to members of that type. It has static storage, which keeps the address held by
// the tables valid.
constexpr json::Codec kPortCodec{kPortDescription, json::Codec::OnNull::kKeep, &DecodePort, &EncodePort, &PortIsEmpty,
                                 nullptr};

// The parameter type accepts only uint16_t members, and this is what guards the casts inside the
// codec.
template <class Record>
json::FieldOf<Record> PortField(std::string key, uint16_t Record::*member,
                                json::FieldOption option = json::FieldOption::kNone) {
  // Captures the member pointer and turns an untyped record into the address of that member. The
  // pointer handed in must really refer to a Record, since the cast cannot check it.
  auto locate = [member](void* record) -> void* { return &(static_cast<Record*>(record)->*member); };
  return json::FieldOf<Record>{json::FieldDescriptor{std::move(key), option, &kPortCodec, std::move(locate)}};
}

}  // namespace

const json::Table<Disk>& Disk::JsonTable() {
  static const json::Table<Disk> table{
      Field("device", &Disk::device),
      Field("format", &Disk::format, kOmitEmpty),
  };
  return table;
}

// The link state has no omit option, so a link that is down is written as false and does not look
// like a missing value.
const json::Table<Interface>& Interface::JsonTable() {
  static const json::Table<Interface> table{
      Field("mac", &Interface::mac, kOmitEmpty),
      Field("bridge", &Interface::bridge, kOmitEmpty),
      Field("network", &Interface::network, kOmitEmpty),
      Field("link_up", &Interface::link_up),
  };
  return table;
}

// Disks and interfaces are written even when unset and then appear as null, so a reader can rely
// on both keys being there.
const json::Table<VMMetadata>& VMMetadata::JsonTable() {
  static const json::Table<VMMetadata> table{
      Field("uuid", &VMMetadata::uuid),
      Field("name", &VMMetadata::name),
      Field("description", &VMMetadata::description, kOmitEmpty),
      Field("status", &VMMetadata::status, kOmitEmpty),
      Field("vcpu", &VMMetadata::vcpu),
      Field("memory_mib", &VMMetadata::memory_mib),
      Field("disk_gib", &VMMetadata::disk_gib, kOmitEmpty),
      Field("bandwidth_mbps", &VMMetadata::bandwidth_mbps, kOmitEmpty),
      Field("hostname", &VMMetadata::hostname, kOmitEmpty),
      Field("public_ip_cidr", &VMMetadata::public_ip_cidr, kOmitEmpty),
      Field("public_pool_key", &VMMetadata::public_pool_key, kOmitEmpty),
      Field("public_pool_cidr", &VMMetadata::public_pool_cidr, kOmitEmpty),
      Field("gateway", &VMMetadata::gateway, kOmitEmpty),
      Field("dns_servers", &VMMetadata::dns_servers, kOmitEmpty),
      Field("network", &VMMetadata::network, kOmitEmpty),
      Field("template_id", &VMMetadata::template_id, kOmitEmpty),
      Field("machine", &VMMetadata::machine),
      Field("firmware", &VMMetadata::firmware),
      Field("secure_boot", &VMMetadata::secure_boot),
      Field("disks", &VMMetadata::disks),
      Field("interfaces", &VMMetadata::interfaces),
      Field("settings_changed", &VMMetadata::settings_changed, kOmitEmpty),
      Field("network_changed", &VMMetadata::network_changed, kOmitEmpty),
      Field("reinstall_committed", &VMMetadata::reinstall_committed, kOmitEmpty),
      Field("cleanup_pending", &VMMetadata::cleanup_pending, kOmitEmpty),
  };
  return table;
}

// The ports are written even when 0, unlike those of FirewallRule. Policies in this form are
// stored in domain metadata, so renaming a key affects the reading of domains that already exist.
const json::Table<PlatformNetworkPolicyRule>& PlatformNetworkPolicyRule::JsonTable() {
  static const json::Table<PlatformNetworkPolicyRule> table{
      Field("id", &PlatformNetworkPolicyRule::id),
      Field("label", &PlatformNetworkPolicyRule::label),
      Field("category", &PlatformNetworkPolicyRule::category),
      Field("protocols", &PlatformNetworkPolicyRule::protocols),
      PortField("port_from", &PlatformNetworkPolicyRule::port_from),
      PortField("port_to", &PlatformNetworkPolicyRule::port_to),
      Field("directions", &PlatformNetworkPolicyRule::directions),
      Field("reason", &PlatformNetworkPolicyRule::reason),
  };
  return table;
}

// The digest is carried as an ordinary field; encoding neither computes nor checks it.
const json::Table<PlatformNetworkPolicySnapshot>& PlatformNetworkPolicySnapshot::JsonTable() {
  static const json::Table<PlatformNetworkPolicySnapshot> table{
      Field("schema_version", &PlatformNetworkPolicySnapshot::schema_version),
      Field("base_policy_version", &PlatformNetworkPolicySnapshot::base_policy_version),
      Field("catalog_revision", &PlatformNetworkPolicySnapshot::catalog_revision),
      Field("rules", &PlatformNetworkPolicySnapshot::rules),
      Field("digest", &PlatformNetworkPolicySnapshot::digest),
  };
  return table;
}

// Ports of 0 are dropped, so an icmp rule without ports is written with direction, action,
// protocol and cidr alone.
const json::Table<FirewallRule>& FirewallRule::JsonTable() {
  static const json::Table<FirewallRule> table{
      Field("direction", &FirewallRule::direction),
      Field("action", &FirewallRule::action),
      Field("protocol", &FirewallRule::protocol),
      Field("cidr", &FirewallRule::cidr),
      PortField("port_from", &FirewallRule::port_from, kOmitEmpty),
      PortField("port_to", &FirewallRule::port_to, kOmitEmpty),
  };
  return table;
}

// The operation id and digest appear only when set, while the rules key is written even for a
// policy that has none.
const json::Table<FirewallPolicy>& FirewallPolicy::JsonTable() {
  static const json::Table<FirewallPolicy> table{
      Field("operation_id", &FirewallPolicy::operation_id, kOmitEmpty),
      Field("revision", &FirewallPolicy::revision),
      Field("default_in", &FirewallPolicy::default_in),
      Field("default_out", &FirewallPolicy::default_out),
      Field("policy_digest", &FirewallPolicy::policy_digest, kOmitEmpty),
      Field("rules", &FirewallPolicy::rules),
  };
  return table;
}

const json::Table<CapabilityCheck>& CapabilityCheck::JsonTable() {
  static const json::Table<CapabilityCheck> table{
      Field("available", &CapabilityCheck::available),
      Field("reason", &CapabilityCheck::reason, kOmitEmpty),
  };
  return table;
}

// No feature is optional here, so an unavailable one is still listed together with its state.
const json::Table<FeatureSet>& FeatureSet::JsonTable() {
  static const json::Table<FeatureSet> table{
      Field("create_vm", &FeatureSet::create_vm),
      Field("delete_vm", &FeatureSet::delete_vm),
      Field("power", &FeatureSet::power),
      Field("resources", &FeatureSet::resources),
      Field("settings", &FeatureSet::settings),
      Field("network", &FeatureSet::network),
      Field("reinstall", &FeatureSet::reinstall),
      Field("snapshots", &FeatureSet::snapshots),
      Field("firewall", &FeatureSet::firewall),
      Field("rescue", &FeatureSet::rescue),
      Field("metrics", &FeatureSet::metrics),
      Field("console", &FeatureSet::console),
      Field("templates", &FeatureSet::templates),
      Field("user_iso", &FeatureSet::user_iso),
      Field("uefi", &FeatureSet::uefi),
      Field("secure_boot", &FeatureSet::secure_boot),
  };
  return table;
}

}  // namespace zarn::hypervisor
