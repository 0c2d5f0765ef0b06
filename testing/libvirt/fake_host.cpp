/*
 * Plays libvirt in memory: FakeCalls implements the functions of a LibvirtApi table, and they read
 * and change the maps of the one FakeHost alive, found through a global pointer because libvirt's
 * signatures have no room for it. Most functions open with a Call, which locks the host, records
 * the call, runs hooks and applies injected faults before the body touches state. Handles carry
 * only names, so each use looks the object up again and one deleted meanwhile gives libvirt's
 * not-found error. Results follow libvirt's ownership rules: callers release handles and free
 * strings and arrays.
 */
#include "base/text/ascii.h"
#include "testing/libvirt/fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agent/hypervisor/domain/xml_document.h"

namespace zarn::hypervisor::testing {
namespace {

// Set by the FakeHost constructor and cleared by its destructor; at most one host exists at a
// time.
FakeHost* current_host = nullptr;

// Aborts after recording the test failure, because the callers use the reference at once and have
// no error path for an absent host.
FakeHost& Host() {
  if (current_host == nullptr) {
    ADD_FAILURE() << "a fake libvirt function ran without a FakeHost";
    std::abort();
  }
  return *current_host;
}

// Lets FreeHandle notice a handle passed to the release function of another type.
enum class Kind { kConnection, kDomain, kSnapshot, kCheckpoint, kNetwork, kFilter, kPool, kVolume, kStream };

// What every handle the fake hands out points to.
struct FakeObject {
  Kind kind;
  std::string name;   // a domain's UUID; the name of anything else
  std::string owner;  // a volume's pool; a snapshot's or checkpoint's domain UUID
};

// A stream's transfer, set by virStorageVolUpload / virStorageVolDownload.
struct FakeStream : FakeObject {
  enum class Mode { kIdle, kUpload, kDownload } mode = Mode::kIdle;
  std::string pool;
  std::string volume;
  unsigned long long offset = 0;
  unsigned long long length = 0;  // 0: to the end of the volume
  std::string sent;               // upload bytes not yet committed by virStreamFinish
  // How far a download has got, counted from `offset`; StreamRecv moves it on.
  unsigned long long received = 0;
};

// Allocated with malloc through strdup, because callers release libvirt's strings with free.
char* Copy(const std::string& text) { return strdup(text.c_str()); }

// Apart from plain bytes only the first letter counts: "KiB" and "k" give 1024, "GiB" gives
// 1073741824. An unknown or absent unit means bytes.
unsigned long long UnitBytes(const std::string& unit) {
  if (unit.empty() || unit == "b" || unit == "bytes" || unit == "B") return 1;
  switch (unit.front()) {
    case 'K':
    case 'k': return 1ULL << 10;
    case 'M': return 1ULL << 20;
    case 'G': return 1ULL << 30;
    case 'T': return 1ULL << 40;
    default: return 1;
  }
}

// A size element (<capacity unit='GiB'>20</capacity>) in bytes; 0 when absent.
unsigned long long SizeOf(const xml::Element& parent, std::string_view name) {
  std::optional<xml::Element> element = parent.FirstChild(name);
  if (!element) return 0;
  // 20 with the unit GiB gives 20 * 1073741824 = 21474836480. Text that is not a number gives 0.
  return std::strtoull(element->Text().c_str(), nullptr, 10) * UnitBytes(element->AttributeOr("unit"));
}

// An absent element and an empty one both give "", which callers treat as a malformed document.
std::string ChildText(const xml::Element& parent, std::string_view name) {
  std::optional<xml::Element> element = parent.FirstChild(name);
  return element ? element->Text() : "";
}

}  // namespace

// The fake libvirt functions; a friend of FakeHost.
struct FakeCalls {
  // One call: recorded, hooked and maybe failed by an injected fault.
  class Call {
   public:
    // Members are initialized in the order they are declared, so the mutex is already held when
    // BeginCall records the call.
    Call(const char* function, const std::string& subject)
        : lock_(Host().mu_), function_(function), failed_(!Host().BeginCall(function, subject)) {}
    // Runs after the return value has been computed and before the lock member is destroyed, so an
    // after-hook sees the finished state under the lock.
    ~Call() { Host().EndCall(function_); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    bool failed() const { return failed_; }

   private:
    // Recursive, so that a hook running inside one call may itself call fake functions on the same
    // thread.
    std::lock_guard<std::recursive_mutex> lock_;
    const char* function_;
    bool failed_;
  };

  // Returns -1 so that functions with an int result can return it directly; those with a pointer
  // result call it and then return nullptr.
  static int Error(int code, int domain, const std::string& message) {
    Host().SetLastError(FakeError(code, domain, message));
    return -1;
  }

  template <class Pointer>
  static Pointer NewHandle(Kind kind, std::string name, std::string owner = {}) {
    auto* object = new FakeObject{kind, std::move(name), std::move(owner)};
    Host().handles_.insert(object);
    return reinterpret_cast<Pointer>(object);
  }

  // Valid only for handles made by the fake and not yet released. The pointer of
  // FakeHost::Connection() leads to no FakeObject and must not be passed here.
  template <class Pointer>
  static FakeObject& ObjectOf(Pointer pointer) {
    return *reinterpret_cast<FakeObject*>(pointer);
  }

  template <class Pointer>
  static int FreeHandle(Pointer pointer, Kind kind) {
    std::lock_guard lock(Host().mu_);
    auto* object = reinterpret_cast<FakeObject*>(pointer);
    // The set is consulted before the object is read, so a second release is reported as a test
    // failure without touching freed memory.
    if (Host().handles_.erase(object) == 0) {
      ADD_FAILURE() << "released a handle the fake host does not hold (twice, or never handed out)";
      return -1;
    }
    EXPECT_EQ(object->kind, kind) << "a handle released with another kind's release function";
    if (object->kind == Kind::kStream) {
      // FakeObject has no virtual destructor, so a stream has to be deleted as the type it was
      // created with.
      delete static_cast<FakeStream*>(object);
    } else {
      delete object;
    }
    return 0;
  }

  // Copies new handles for `names` into a malloc'ed array, as libvirt's list calls do.
  template <class Pointer>
  static int List(const std::vector<std::string>& names, Pointer** out, Kind kind, const std::string& owner = {}) {
    // Without an output array the caller wants only the count, and no handles are made.
    if (out == nullptr) return static_cast<int>(names.size());
    // One zeroed slot more than there are names gives the array a null end marker. With no names
    // the result is still a real array the caller has to free, and the count is 0.
    auto* array = static_cast<Pointer*>(std::calloc(names.size() + 1, sizeof(Pointer)));
    for (size_t i = 0; i < names.size(); ++i) array[i] = NewHandle<Pointer>(kind, names[i], owner);
    *out = array;
    return static_cast<int>(names.size());
  }

  // ---- errors ----

  static virErrorPtr GetLastError() {
    FakeHost& host = Host();
    return host.last_error_.code == VIR_ERR_OK ? nullptr : &host.last_error_;
  }

  // ---- connection ----

  static virConnectPtr ConnectOpen(const char*) {
    Call call("virConnectOpen", "");
    if (call.failed()) return nullptr;
    return NewHandle<virConnectPtr>(Kind::kConnection, "connection");
  }
  // The shared connection from FakeHost::Connection() is not a counted handle, so closing it
  // succeeds any number of times. An injected failure leaves an opened connection's handle held.
  static int ConnectClose(virConnectPtr conn) {
    Call call("virConnectClose", "");
    if (call.failed()) return -1;
    if (conn == Host().Connection()) return 0;
    return FreeHandle(conn, Kind::kConnection);
  }
  static int ConnectRegisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback, void* opaque,
                                          virFreeCallback free) {
    Call call("virConnectRegisterCloseCallback", "");
    if (call.failed()) return -1;
    // The lookup creates an empty entry for a new connection; a set callback pointer is what marks
    // it as taken, since a connection has one close callback at most.
    FakeHost::CloseCallback& registered = Host().close_callbacks_[conn];
    if (registered.callback != nullptr) {
      return Error(VIR_ERR_OPERATION_INVALID, VIR_FROM_NONE, "a close callback is already registered");
    }
    registered = FakeHost::CloseCallback{callback, opaque, free};
    return 0;
  }
  // The caller has to name the callback that is registered; another one is refused, as is a
  // connection without a registration.
  static int ConnectUnregisterCloseCallback(virConnectPtr conn, virConnectCloseFunc callback) {
    Call call("virConnectUnregisterCloseCallback", "");
    if (call.failed()) return -1;
    auto found = Host().close_callbacks_.find(conn);
    if (found == Host().close_callbacks_.end() || found->second.callback != callback) {
      return Error(VIR_ERR_OPERATION_INVALID, VIR_FROM_NONE, "a different close callback is registered");
    }
    // The registration is copied and erased before `free` runs, so a release function that looks
    // at the host finds it already gone.
    const FakeHost::CloseCallback ended = found->second;
    Host().close_callbacks_.erase(found);
    if (ended.free != nullptr) ended.free(ended.opaque);
    return 0;
  }
  // Keeps only the data and its release function, not the callback itself, so the fake delivers no
  // events from here. What a test can observe is the number of registrations and that each one's
  // data is released.
  static int ConnectDomainEventRegisterAny(virConnectPtr, virDomainPtr domain, int event_id,
                                           virConnectDomainEventGenericCallback, void* opaque,
                                           virFreeCallback free) {
    Call call("virConnectDomainEventRegisterAny", std::to_string(event_id));
    if (call.failed()) return -1;
    if (domain != nullptr) {
      ADD_FAILURE() << "the fake host registers events of every domain only";
      return Error(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "events of one domain are not supported");
    }
    // Ids are handed out in rising order and not reused, so a stale id is recognized when it is
    // deregistered.
    const int id = Host().next_event_callback_++;
    Host().event_callbacks_[id] = FakeHost::EventCallback{opaque, free};
    return id;
  }
  static int ConnectDomainEventDeregisterAny(virConnectPtr, int id) {
    Call call("virConnectDomainEventDeregisterAny", std::to_string(id));
    if (call.failed()) return -1;
    auto found = Host().event_callbacks_.find(id);
    if (found == Host().event_callbacks_.end()) {
      return Error(VIR_ERR_INVALID_ARG, VIR_FROM_NONE, "no event callback with id " + std::to_string(id));
    }
    // Same order as for close callbacks: take the entry out first, then release its data.
    const FakeHost::EventCallback ended = found->second;
    Host().event_callbacks_.erase(found);
    if (ended.free != nullptr) ended.free(ended.opaque);
    return 0;
  }
  static int ConnectGetLibVersion(virConnectPtr, unsigned long* version) {
    Call call("virConnectGetLibVersion", "");
    if (call.failed()) return -1;
    *version = Host().lib_version;
    return 0;
  }
  static int ConnectGetVersion(virConnectPtr, unsigned long* version) {
    Call call("virConnectGetVersion", "");
    if (call.failed()) return -1;
    *version = Host().hypervisor_version;
    return 0;
  }
  // Reports whatever the test put in `alive`, so a lost connection can be simulated without
  // closing anything.
  static int ConnectIsAlive(virConnectPtr) {
    Call call("virConnectIsAlive", "");
    if (call.failed()) return -1;
    return Host().alive;
  }
  static char* ConnectGetDomainCapabilities(virConnectPtr, const char* emulator, const char* arch,
                                            const char* machine, const char* virttype, unsigned int flags) {
    Call call("virConnectGetDomainCapabilities", "");
    FakeHost& host = Host();
    auto text = [](const char* value) { return std::string(value == nullptr ? "(null)" : value); };
    // Recorded before the failure check, so a test can inspect the arguments even of a call it
    // made fail. Null strings show as "(null)", for example "(null)|x86_64|(null)|kvm|0".
    host.domain_capabilities_arguments = text(emulator) + "|" + text(arch) + "|" + text(machine) + "|" +
                                         text(virttype) + "|" + std::to_string(flags);
    if (call.failed()) return nullptr;
    // Without a document set by the test the host acts like a libvirt that lacks this call.
    if (!host.domain_capabilities) {
      Error(VIR_ERR_OPERATION_UNSUPPORTED, VIR_FROM_NONE, "domain capabilities are not supported");
      return nullptr;
    }
    return Copy(*host.domain_capabilities);
  }

  // ---- domains ----

  static std::string UuidOf(virDomainPtr domain) { return ObjectOf(domain).name; }

  // Looks the domain up by the handle's UUID. A null result has already set the not-found error,
  // so callers just return their own failure value.
  static FakeDomain* DomainOf(virDomainPtr domain) {
    auto found = Host().domains.find(UuidOf(domain));
    if (found != Host().domains.end()) return &found->second;
    Error(VIR_ERR_NO_DOMAIN, VIR_FROM_QEMU, "domain not found: no domain with matching uuid '" + UuidOf(domain) + "'");
    return nullptr;
  }

  // Any state other than shut off counts as active, so a paused or crashed domain does too.
  static bool Active(const FakeDomain& domain) { return domain.state != VIR_DOMAIN_SHUTOFF; }

  static int NotActive(const FakeDomain& domain) {
    return Error(VIR_ERR_OPERATION_INVALID, VIR_FROM_QEMU, "domain is not running: " + domain.name);
  }

  static virDomainPtr DomainLookupByUUIDString(virConnectPtr, const char* uuid) {
    Call call("virDomainLookupByUUIDString", uuid);
    if (call.failed()) return nullptr;
    // Domains are keyed by lower-case UUID; a lookup in upper case therefore finds the same
    // domain, and the handle carries the lower-case form.
    const std::string key = AsciiLower(uuid);
    if (!Host().domains.contains(key)) {
      Error(VIR_ERR_NO_DOMAIN, VIR_FROM_QEMU, "domain not found: no domain with matching uuid '" + key + "'");
      return nullptr;
    }
    return NewHandle<virDomainPtr>(Kind::kDomain, key);
  }
  // Lists the domains named in domain_order first, in that order, then the remaining ones, so a
  // test can fix the order it wants to see. Names in domain_order without a domain are passed
  // over.
  static int ConnectListAllDomains(virConnectPtr, virDomainPtr** out, unsigned int flags) {
    Call call("virConnectListAllDomains", "");
    Host().flags_["virConnectListAllDomains"].push_back(flags);
    if (call.failed()) return -1;
    std::vector<std::string> ordered;
    for (const std::string& uuid : Host().domain_order) {
      if (Host().domains.contains(AsciiLower(uuid))) ordered.push_back(AsciiLower(uuid));
    }
    for (const auto& entry : Host().domains) {
      if (std::find(ordered.begin(), ordered.end(), entry.first) == ordered.end()) ordered.push_back(entry.first);
    }
    std::vector<std::string> uuids;
    for (const std::string& uuid : ordered) {
      const FakeDomain& domain = Host().domains.at(uuid);
      // Each flag narrows the list by itself; with no flags set every domain is listed.
      if ((flags & VIR_CONNECT_LIST_DOMAINS_ACTIVE) != 0 && !Active(domain)) continue;
      if ((flags & VIR_CONNECT_LIST_DOMAINS_INACTIVE) != 0 && Active(domain)) continue;
      if ((flags & VIR_CONNECT_LIST_DOMAINS_PERSISTENT) != 0 && !domain.persistent) continue;
      uuids.push_back(uuid);
    }
    return List(uuids, out, Kind::kDomain);
  }
  static int DomainFree(virDomainPtr domain) { return FreeHandle(domain, Kind::kDomain); }
  // Answers from the handle without looking the domain up, so it works after the domain is gone.
  // The caller's buffer must hold VIR_UUID_STRING_BUFLEN bytes.
  static int DomainGetUUIDString(virDomainPtr domain, char* buffer) {
    Call call("virDomainGetUUIDString", UuidOf(domain));
    if (call.failed()) return -1;
    std::snprintf(buffer, VIR_UUID_STRING_BUFLEN, "%s", UuidOf(domain).c_str());
    return 0;
  }
  // The pointer leads into the domain's own name and holds only until the domain is renamed or
  // removed; it is not the caller's to free.
  static const char* DomainGetName(virDomainPtr domain) {
    Call call("virDomainGetName", UuidOf(domain));
    if (call.failed()) return nullptr;
    FakeDomain* found = DomainOf(domain);
    return found == nullptr ? nullptr : found->name.c_str();
  }
  static char* DomainGetXMLDesc(virDomainPtr domain, unsigned int flags) {
    Call call("virDomainGetXMLDesc", UuidOf(domain));
    Host().flags_["virDomainGetXMLDesc"].push_back(flags);
    if (call.failed()) return nullptr;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return nullptr;
    // A domain that is shut off has only its persistent definition, whatever the flags say. A
    // running one without a separate live document shares the persistent one.
    const bool inactive = (flags & VIR_DOMAIN_XML_INACTIVE) != 0 || !Active(*found);
    return Copy(inactive || found->live_xml.empty() ? found->xml : found->live_xml);
  }
  // Adds a domain or replaces the definition of the one with the same UUID. Unlike libvirt, which
  // makes up a UUID when none is given, this needs both a UUID and a name in the document.
  static virDomainPtr DomainDefineXML(virConnectPtr, const char* text) {
    Call call("virDomainDefineXML", "");
    if (call.failed()) return nullptr;
    Result<xml::Document> document = xml::Document::Parse(text);
    if (!document) {
      Error(VIR_ERR_XML_ERROR, VIR_FROM_DOMAIN, "malformed domain document");
      return nullptr;
    }
    const std::string uuid = AsciiLower(ChildText(document->Root(), "uuid"));
    const std::string name = ChildText(document->Root(), "name");
    if (uuid.empty() || name.empty()) {
      Error(VIR_ERR_XML_ERROR, VIR_FROM_DOMAIN, "the fake host needs a domain's uuid and name");
      return nullptr;
    }
    // Names are unique across domains. The check comes before the entry for the UUID is created,
    // so a refused definition leaves no trace.
    for (const auto& [other_uuid, other] : Host().domains) {
      if (other.name == name && other_uuid != uuid) {
        Error(VIR_ERR_OPERATION_FAILED, VIR_FROM_QEMU, "domain '" + name + "' already exists with another uuid");
        return nullptr;
      }
    }
    FakeDomain& domain = Host().domains[uuid];
    // A running guest keeps the definition it was started with.
    if (Active(domain) && domain.live_xml.empty()) {
      // The old document is set aside before domain.xml is overwritten. The note in split_live_
      // tells Power that this live document came from a redefinition and not from the test. A
      // second redefinition finds live_xml filled and keeps the first one, which is what the guest
      // still runs.
      domain.live_xml = domain.xml;
      Host().split_live_.insert(uuid);
    }
    domain.name = name;
    domain.xml = text;
    // Defining a running transient domain makes it persistent, so it survives its next stop.
    domain.persistent = true;
    return NewHandle<virDomainPtr>(Kind::kDomain, uuid);
  }
  static int DomainUndefineFlags(virDomainPtr domain, unsigned int flags) {
    Call call("virDomainUndefineFlags", UuidOf(domain));
    Host().flags_["virDomainUndefineFlags"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    if (Active(*found)) {
      // A running domain only loses its persistence and stays listed; Power removes it once it is
      // shut off.
      found->persistent = false;
    } else {
      Host().domains.erase(UuidOf(domain));
    }
    return 0;
  }

  // A power call: fails on an injected fault or a missing domain, else sets
  // the state `change` leaves (when it names one).
  static int Power(const char* function, virDomainPtr domain, unsigned int flags, bool needs_active,
                   std::optional<int> state_after, int reason_after) {
    Call call(function, UuidOf(domain));
    // Flags are recorded before the failure check, as in the other functions that keep them, so
    // failed calls count in FlagsOf too.
    Host().flags_[function].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    if (needs_active && !Active(*found)) return NotActive(*found);
    if (!needs_active && Active(*found)) {
      return Error(VIR_ERR_OPERATION_INVALID, VIR_FROM_QEMU, "domain is already running: " + found->name);
    }
    if (state_after) {
      found->state = *state_after;
      found->reason = reason_after;
      // A stopped guest has no live definition; one started after its
      // definition changed runs the new one.
      if (*state_after == VIR_DOMAIN_SHUTOFF || Host().split_live_.contains(UuidOf(domain))) found->live_xml.clear();
      Host().split_live_.erase(UuidOf(domain));
    }
    // This is where a transient domain ends: once it is shut off nothing is left of it, and later
    // uses of its handles report that it was not found.
    if (found->state == VIR_DOMAIN_SHUTOFF && !found->persistent) Host().domains.erase(UuidOf(domain));
    return 0;
  }
  // The reason is set along with the state, so DomainGetState reports a booted domain after a
  // start and a destroyed one after DomainDestroyFlags.
  static int DomainCreate(virDomainPtr d) {
    return Power("virDomainCreate", d, 0, false, VIR_DOMAIN_RUNNING, VIR_DOMAIN_RUNNING_BOOTED);
  }
  static int DomainDestroyFlags(virDomainPtr d, unsigned int f) {
    return Power("virDomainDestroyFlags", d, f, true, VIR_DOMAIN_SHUTOFF, VIR_DOMAIN_SHUTOFF_DESTROYED);
  }
  // The guest decides when a shutdown, reboot or reset completes: the state stays.
  static int DomainShutdownFlags(virDomainPtr d, unsigned int f) {
    return Power("virDomainShutdownFlags", d, f, true, std::nullopt, 0);
  }
  static int DomainReboot(virDomainPtr d, unsigned int f) { return Power("virDomainReboot", d, f, true, std::nullopt, 0); }
  static int DomainReset(virDomainPtr d, unsigned int f) { return Power("virDomainReset", d, f, true, std::nullopt, 0); }

  // The reason is optional for the caller; the state pointer is not and is written without a
  // check.
  static int DomainGetState(virDomainPtr domain, int* state, int* reason, unsigned int flags) {
    Call call("virDomainGetState", UuidOf(domain));
    Host().flags_["virDomainGetState"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    *state = found->state;
    if (reason != nullptr) *reason = found->reason;
    return 0;
  }
  static int DomainIsActive(virDomainPtr domain) {
    Call call("virDomainIsActive", UuidOf(domain));
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    return found == nullptr ? -1 : Active(*found) ? 1 : 0;
  }
  // Sets the link state of the interface with `mac` in `domain_xml`.
  static std::optional<std::string> WithLinkState(const std::string& domain_xml, const std::string& mac,
                                                  const std::string& state) {
    Result<xml::Document> document = xml::Document::Parse(domain_xml);
    if (!document) return std::nullopt;
    std::optional<xml::Element> devices = document->Root().FirstChild("devices");
    if (!devices) return std::nullopt;
    for (xml::Element interface : devices->Children("interface")) {
      std::optional<xml::Element> address = interface.FirstChild("mac");
      if (!address || AsciiLower(address->AttributeOr("address")) != mac) continue;
      // Existing link elements go first, so the interface ends with exactly one and its state is
      // unambiguous.
      for (xml::Element link : interface.Children("link")) link.Remove();
      interface.AppendChild("link").SetAttribute("state", state);
      Result<std::string> text = document->Serialize();
      if (!text) return std::nullopt;
      return *text;
    }
    return std::nullopt;
  }
  // Supports one kind of update: the link state of an interface, found by its MAC address. The
  // device document must be an interface with both a mac and a link element, or the call fails as
  // an XML error.
  static int DomainUpdateDeviceFlags(virDomainPtr domain, const char* text, unsigned int flags) {
    Call call("virDomainUpdateDeviceFlags", UuidOf(domain));
    Host().flags_["virDomainUpdateDeviceFlags"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    Result<xml::Document> device = xml::Document::Parse(text);
    std::optional<xml::Element> mac = device ? device->Root().FirstChild("mac") : std::nullopt;
    std::optional<xml::Element> link = device ? device->Root().FirstChild("link") : std::nullopt;
    if (!device || !device->Root().Is("interface") || !mac || !link) {
      return Error(VIR_ERR_XML_ERROR, VIR_FROM_DOMAIN, "the fake host updates only an interface's link state");
    }
    const std::string address = AsciiLower(mac->AttributeOr("address"));
    const std::string state = link->AttributeOr("state");
    const bool live = (flags & VIR_DOMAIN_AFFECT_LIVE) != 0;
    const bool config = (flags & VIR_DOMAIN_AFFECT_CONFIG) != 0;
    if (live && !Active(*found)) return NotActive(*found);
    // The starting point for the live side. It is taken before xml changes, because a guest
    // without its own live document is running xml.
    const std::string live_before = found->live_xml.empty() ? found->xml : found->live_xml;
    // The side that is not asked for passes through unchanged, so below an empty result can only
    // mean that an asked-for change found no interface.
    std::optional<std::string> new_config = config ? WithLinkState(found->xml, address, state) : found->xml;
    std::optional<std::string> new_live = live ? WithLinkState(live_before, address, state) : live_before;
    // Both new documents exist before either is stored, so an interface present in only one of
    // them leaves the domain untouched.
    if (!new_config || !new_live) {
      return Error(VIR_ERR_OPERATION_FAILED, VIR_FROM_DOMAIN, "no interface with MAC address " + address);
    }
    found->xml = *new_config;
    // After a change to the configuration alone a running guest gets the former document here.
    // With the link up and a config-only change to down, xml then says down and live_xml still
    // says up.
    if (Active(*found)) found->live_xml = *new_live;
    return 0;
  }

  // ---- statistics ----

  static int DomainGetInfo(virDomainPtr domain, virDomainInfoPtr info) {
    Call call("virDomainGetInfo", UuidOf(domain));
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    *info = virDomainInfo{};
    info->state = static_cast<unsigned char>(found->state);
    info->cpuTime = found->cpu_time_ns;
    return 0;
  }
  static int DomainMemoryStats(virDomainPtr domain, virDomainMemoryStatPtr stats, unsigned int count,
                               unsigned int flags) {
    Call call("virDomainMemoryStats", UuidOf(domain));
    Host().flags_["virDomainMemoryStats"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    if (!Active(*found)) return NotActive(*found);
    // Never writes more entries than the caller's array holds: with 5 statistics set and a count
    // of 3, the first 3 are copied and 3 is returned.
    const size_t answered = std::min<size_t>(count, found->memory_stats.size());
    std::copy_n(found->memory_stats.begin(), answered, stats);
    return static_cast<int>(answered);
  }
  static int DomainBlockStats(virDomainPtr domain, const char* target, virDomainBlockStatsPtr stats, size_t) {
    // The target is part of the subject, so a test can fail the statistics of a single disk with
    // FailCallOn and a subject made of the UUID, a space and the target.
    Call call("virDomainBlockStats", UuidOf(domain) + " " + target);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    if (!Active(*found)) return NotActive(*found);
    // Only targets the test gave counters exist; another one is an invalid path, as for a disk the
    // domain does not have.
    auto counters = found->block_stats.find(target);
    if (counters == found->block_stats.end()) {
      return Error(VIR_ERR_INVALID_ARG, VIR_FROM_QEMU, std::string("invalid path: ") + target);
    }
    *stats = counters->second;
    return 0;
  }
  static int DomainInterfaceStats(virDomainPtr domain, const char* target, virDomainInterfaceStatsPtr stats,
                                  size_t) {
    Call call("virDomainInterfaceStats", UuidOf(domain) + " " + target);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    if (!Active(*found)) return NotActive(*found);
    auto counters = found->interface_stats.find(target);
    if (counters == found->interface_stats.end()) {
      return Error(VIR_ERR_INVALID_ARG, VIR_FROM_QEMU, std::string("'") + target + "' is not a known interface");
    }
    *stats = counters->second;
    return 0;
  }

  // The result has three meanings: 1 for a job, 0 for no job with the info zeroed, and -1 for an
  // error.
  static int DomainGetBlockJobInfo(virDomainPtr domain, const char* disk, virDomainBlockJobInfoPtr info,
                                   unsigned int flags) {
    Call call("virDomainGetBlockJobInfo", UuidOf(domain));
    Host().flags_["virDomainGetBlockJobInfo"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    auto job = found->block_jobs.find(disk);
    if (job == found->block_jobs.end()) {
      *info = virDomainBlockJobInfo{};
      return 0;
    }
    *info = job->second;
    return 1;
  }

  // Answers for the running job, or with the COMPLETED flag for the last one that ended. The host
  // keeps the two apart, and EndJob moves a job from the first to the second.
  static int DomainGetJobStats(virDomainPtr domain, int* type, virTypedParameterPtr* params, int* count,
                               unsigned int flags) {
    Call call("virDomainGetJobStats", UuidOf(domain));
    Host().flags_["virDomainGetJobStats"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    const bool completed = (flags & VIR_DOMAIN_JOB_STATS_COMPLETED) != 0;
    *type = completed ? found->completed_job_type : found->job_type;
    const int operation = completed ? found->completed_job_operation : found->job_operation;
    *params = nullptr;
    *count = 0;
    // A single parameter, the operation, is given when there is a job and its operation is known;
    // -1 marks an unknown one. The array is allocated for the caller to free, and without it the
    // pointer is null and the count 0.
    if (*type != VIR_DOMAIN_JOB_NONE && operation >= 0) {
      *params = static_cast<virTypedParameterPtr>(std::calloc(1, sizeof(virTypedParameter)));
      std::snprintf((*params)[0].field, VIR_TYPED_PARAM_FIELD_LENGTH, "%s", VIR_DOMAIN_JOB_OPERATION);
      (*params)[0].type = VIR_TYPED_PARAM_INT;
      (*params)[0].value.i = operation;
      *count = 1;
    }
    // Reading a completed job uses it up unless the caller asks to keep it, so a second read
    // reports no job. The type and operation were taken above, before they are reset here.
    if (completed && (flags & VIR_DOMAIN_JOB_STATS_KEEP_COMPLETED) == 0) {
      found->completed_job_type = VIR_DOMAIN_JOB_NONE;
      found->completed_job_operation = -1;
    }
    return 0;
  }
  // Copies the operation before it clears the running job; the other way round the completed job
  // would lose it.
  static void EndJob(FakeDomain& domain, int type) {
    domain.completed_job_type = type;
    domain.completed_job_operation = domain.job_operation;
    domain.job_type = VIR_DOMAIN_JOB_NONE;
    domain.job_operation = -1;
  }
  static int DomainAbortJob(virDomainPtr domain) {
    Call call("virDomainAbortJob", UuidOf(domain));
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    if (found->job_type == VIR_DOMAIN_JOB_NONE) return Error(VIR_ERR_OPERATION_INVALID, VIR_FROM_QEMU, "no job");
    // The aborted job stays visible as a completed one of type cancelled.
    EndJob(*found, VIR_DOMAIN_JOB_CANCELLED);
    return 0;
  }
  // Only one job runs at a time, so a domain with a job refuses the backup. The document is kept
  // for DomainBackupGetXMLDesc and for the test to examine; no data is copied.
  static int DomainBackupBegin(virDomainPtr domain, const char* backup_xml, const char*, unsigned int flags) {
    Call call("virDomainBackupBegin", UuidOf(domain));
    Host().flags_["virDomainBackupBegin"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    if (found->job_type != VIR_DOMAIN_JOB_NONE) {
      return Error(VIR_ERR_OPERATION_INVALID, VIR_FROM_QEMU, "domain has an active job");
    }
    found->backup_xml = backup_xml;
    found->job_type = VIR_DOMAIN_JOB_UNBOUNDED;
    found->job_operation = VIR_DOMAIN_JOB_OPERATION_BACKUP;
    // When the test has set an outcome, the job ends within this very call, and the next query
    // finds it completed. Otherwise it runs until it is aborted or the test changes the job's
    // fields.
    if (found->backup_ends_with != VIR_DOMAIN_JOB_NONE) EndJob(*found, found->backup_ends_with);
    return 0;
  }
  static char* DomainBackupGetXMLDesc(virDomainPtr domain, unsigned int flags) {
    Call call("virDomainBackupGetXMLDesc", UuidOf(domain));
    Host().flags_["virDomainBackupGetXMLDesc"].push_back(flags);
    if (call.failed()) return nullptr;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return nullptr;
    // The stored document outlives its job, so the job fields decide whether a backup is active,
    // not the document.
    if (found->job_type == VIR_DOMAIN_JOB_NONE || found->job_operation != VIR_DOMAIN_JOB_OPERATION_BACKUP) {
      Error(VIR_ERR_NO_DOMAIN_BACKUP, VIR_FROM_DOMAIN, "no domain backup job is active");
      return nullptr;
    }
    return Copy(found->backup_xml);
  }
  // Success is the number of file systems frozen, here a fixed 1, so callers must test for a
  // negative result and not for zero.
  static int DomainFSFreeze(virDomainPtr domain, const char**, unsigned int, unsigned int flags) {
    Call call("virDomainFSFreeze", UuidOf(domain));
    Host().flags_["virDomainFSFreeze"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    found->frozen = true;
    return 1;
  }
  static int DomainFSThaw(virDomainPtr domain, const char**, unsigned int, unsigned int flags) {
    Call call("virDomainFSThaw", UuidOf(domain));
    Host().flags_["virDomainFSThaw"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    found->frozen = false;
    return 1;
  }
  static int DomainAgentSetResponseTimeout(virDomainPtr domain, int timeout, unsigned int flags) {
    Call call("virDomainAgentSetResponseTimeout", UuidOf(domain));
    Host().flags_["virDomainAgentSetResponseTimeout"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    found->agent_response_timeout = timeout;
    return 0;
  }
  // Keeps the command for the test to examine and answers with an empty successful reply, whatever
  // the command was.
  static char* DomainQemuAgentCommand(virDomainPtr domain, const char* command, int, unsigned int flags) {
    Call call("virDomainQemuAgentCommand", UuidOf(domain));
    Host().flags_["virDomainQemuAgentCommand"].push_back(flags);
    if (call.failed()) return nullptr;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return nullptr;
    found->last_agent_command = command;
    return Copy("{\"return\":{}}");
  }
  static int DomainIsPersistent(virDomainPtr domain) {
    Call call("virDomainIsPersistent", UuidOf(domain));
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    return found == nullptr ? -1 : found->persistent ? 1 : 0;
  }
  static int DomainGetAutostart(virDomainPtr domain, int* autostart) {
    Call call("virDomainGetAutostart", UuidOf(domain));
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    *autostart = found->autostart ? 1 : 0;
    return 0;
  }
  static int DomainSetAutostart(virDomainPtr domain, int autostart) {
    Call call("virDomainSetAutostart", UuidOf(domain));
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    found->autostart = autostart != 0;
    return 0;
  }
  // Gives 1 or 0 by whether the test set a managed save document; -1 means an error.
  static int DomainHasManagedSaveImage(virDomainPtr domain, unsigned int flags) {
    Call call("virDomainHasManagedSaveImage", UuidOf(domain));
    Host().flags_["virDomainHasManagedSaveImage"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    return found == nullptr ? -1 : found->managed_save_xml ? 1 : 0;
  }
  static char* DomainManagedSaveGetXMLDesc(virDomainPtr domain, unsigned int flags) {
    Call call("virDomainManagedSaveGetXMLDesc", UuidOf(domain));
    Host().flags_["virDomainManagedSaveGetXMLDesc"].push_back(flags);
    if (call.failed()) return nullptr;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return nullptr;
    if (!found->managed_save_xml) {
      Error(VIR_ERR_OPERATION_INVALID, VIR_FROM_QEMU, "domain does not have managed save image");
      return nullptr;
    }
    return Copy(*found->managed_save_xml);
  }

  // ---- snapshots and checkpoints ----

  static std::vector<std::string> NamesOf(const std::map<std::string, std::string>& documents) {
    std::vector<std::string> names;
    for (const auto& entry : documents) names.push_back(entry.first);
    return names;
  }
  // Returns the count itself, so 0 is a valid answer and only -1 is an error.
  static int DomainSnapshotNum(virDomainPtr domain, unsigned int) {
    Call call("virDomainSnapshotNum", UuidOf(domain));
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    return found == nullptr ? -1 : static_cast<int>(found->snapshots.size());
  }
  static int DomainListAllSnapshots(virDomainPtr domain, virDomainSnapshotPtr** out, unsigned int flags) {
    Call call("virDomainListAllSnapshots", UuidOf(domain));
    Host().flags_["virDomainListAllSnapshots"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    // The handles carry the domain's UUID as owner, because a snapshot name means something only
    // within its domain.
    return List(NamesOf(found->snapshots), out, Kind::kSnapshot, UuidOf(domain));
  }
  static int DomainListAllCheckpoints(virDomainPtr domain, virDomainCheckpointPtr** out, unsigned int flags) {
    Call call("virDomainListAllCheckpoints", UuidOf(domain));
    Host().flags_["virDomainListAllCheckpoints"].push_back(flags);
    if (call.failed()) return -1;
    FakeDomain* found = DomainOf(domain);
    if (found == nullptr) return -1;
    return List(NamesOf(found->checkpoints), out, Kind::kCheckpoint, UuidOf(domain));
  }
  // The document of snapshot or checkpoint `object` in `member` of its domain.
  static char* ChildXml(const char* function, const FakeObject& object,
                        std::map<std::string, std::string> FakeDomain::*member, int missing_code, unsigned int flags) {
    Call call(function, object.owner);
    Host().flags_[function].push_back(flags);
    if (call.failed()) return nullptr;
    auto domain = Host().domains.find(object.owner);
    // The domain may have gone since the handle was made, and it is checked first, so a handle
    // left over from a removed domain gets the same error as a deleted object.
    if (domain == Host().domains.end() || !(domain->second.*member).contains(object.name)) {
      Error(missing_code, VIR_FROM_DOMAIN_SNAPSHOT, "no such object: " + object.name);
      return nullptr;
    }
    return Copy((domain->second.*member).at(object.name));
  }
  static char* DomainSnapshotGetXMLDesc(virDomainSnapshotPtr snapshot, unsigned int flags) {
    return ChildXml("virDomainSnapshotGetXMLDesc", ObjectOf(snapshot), &FakeDomain::snapshots,
                    VIR_ERR_NO_DOMAIN_SNAPSHOT, flags);
  }
  static char* DomainCheckpointGetXMLDesc(virDomainCheckpointPtr checkpoint, unsigned int flags) {
    return ChildXml("virDomainCheckpointGetXMLDesc", ObjectOf(checkpoint), &FakeDomain::checkpoints,
                    VIR_ERR_NO_DOMAIN_CHECKPOINT, flags);
  }
  static int DomainSnapshotFree(virDomainSnapshotPtr snapshot) { return FreeHandle(snapshot, Kind::kSnapshot); }
  static int DomainCheckpointFree(virDomainCheckpointPtr checkpoint) {
    return FreeHandle(checkpoint, Kind::kCheckpoint);
  }

  // ---- networks ----

  static int ConnectListAllNetworks(virConnectPtr, virNetworkPtr** out, unsigned int flags) {
    Call call("virConnectListAllNetworks", "");
    if (call.failed()) return -1;
    std::vector<std::string> names;
    for (const auto& [name, active] : Host().networks) {
      if ((flags & VIR_CONNECT_LIST_NETWORKS_ACTIVE) != 0 && !active) continue;
      if ((flags & VIR_CONNECT_LIST_NETWORKS_INACTIVE) != 0 && active) continue;
      names.push_back(name);
    }
    return List(names, out, Kind::kNetwork);
  }
  static virNetworkPtr NetworkLookupByName(virConnectPtr, const char* name) {
    Call call("virNetworkLookupByName", name);
    if (call.failed()) return nullptr;
    if (!Host().networks.contains(name)) {
      Error(VIR_ERR_NO_NETWORK, VIR_FROM_NETWORK, std::string("network not found: ") + name);
      return nullptr;
    }
    return NewHandle<virNetworkPtr>(Kind::kNetwork, name);
  }
  // Tells an inactive network (0) from one that has been removed since the lookup (-1 with the
  // not-found error).
  static int NetworkIsActive(virNetworkPtr network) {
    const std::string& name = ObjectOf(network).name;
    Call call("virNetworkIsActive", name);
    if (call.failed()) return -1;
    auto found = Host().networks.find(name);
    if (found == Host().networks.end()) return Error(VIR_ERR_NO_NETWORK, VIR_FROM_NETWORK, "network not found: " + name);
    return found->second ? 1 : 0;
  }
  // The name belongs to the handle, so the pointer holds until the handle is released, even when
  // the network itself is gone.
  static const char* NetworkGetName(virNetworkPtr network) {
    Call call("virNetworkGetName", ObjectOf(network).name);
    if (call.failed()) return nullptr;
    return ObjectOf(network).name.c_str();
  }
  static int NetworkFree(virNetworkPtr network) { return FreeHandle(network, Kind::kNetwork); }

  // ---- network filters ----

  static int ConnectListAllNWFilters(virConnectPtr, virNWFilterPtr** out, unsigned int) {
    Call call("virConnectListAllNWFilters", "");
    if (call.failed()) return -1;
    return List(NamesOf(Host().filters), out, Kind::kFilter);
  }
  static virNWFilterPtr NWFilterLookupByName(virConnectPtr, const char* name) {
    Call call("virNWFilterLookupByName", name);
    if (call.failed()) return nullptr;
    if (!Host().filters.contains(name)) {
      Error(VIR_ERR_NO_NWFILTER, VIR_FROM_NWFILTER, std::string("network filter not found: ") + name);
      return nullptr;
    }
    return NewHandle<virNWFilterPtr>(Kind::kFilter, name);
  }
  // The name is an attribute of the root element here, not a child as in a domain. Defining a name
  // that exists replaces its document; handles to it then show the new text.
  static virNWFilterPtr NWFilterDefineXML(virConnectPtr, const char* text) {
    Call call("virNWFilterDefineXML", "");
    if (call.failed()) return nullptr;
    Result<xml::Document> document = xml::Document::Parse(text);
    // A document that does not parse and one without a name end in the same error, since both give
    // an empty name.
    const std::string name = document ? document->Root().AttributeOr("name") : "";
    if (name.empty()) {
      Error(VIR_ERR_XML_ERROR, VIR_FROM_NWFILTER, "malformed network filter document");
      return nullptr;
    }
    Host().filters[name] = text;
    return NewHandle<virNWFilterPtr>(Kind::kFilter, name);
  }
  static std::string* FilterOf(virNWFilterPtr filter) {
    auto found = Host().filters.find(ObjectOf(filter).name);
    if (found != Host().filters.end()) return &found->second;
    Error(VIR_ERR_NO_NWFILTER, VIR_FROM_NWFILTER, "network filter not found: " + ObjectOf(filter).name);
    return nullptr;
  }
  static char* NWFilterGetXMLDesc(virNWFilterPtr filter, unsigned int) {
    Call call("virNWFilterGetXMLDesc", ObjectOf(filter).name);
    if (call.failed()) return nullptr;
    std::string* document = FilterOf(filter);
    return document == nullptr ? nullptr : Copy(*document);
  }
  static const char* NWFilterGetName(virNWFilterPtr filter) {
    Call call("virNWFilterGetName", ObjectOf(filter).name);
    if (call.failed()) return nullptr;
    return ObjectOf(filter).name.c_str();
  }
  static int NWFilterUndefine(virNWFilterPtr filter) {
    Call call("virNWFilterUndefine", ObjectOf(filter).name);
    if (call.failed()) return -1;
    if (FilterOf(filter) == nullptr) return -1;
    // Only the filter goes; its handles remain and must still be released.
    Host().filters.erase(ObjectOf(filter).name);
    return 0;
  }
  static int NWFilterFree(virNWFilterPtr filter) { return FreeHandle(filter, Kind::kFilter); }

  // ---- storage pools ----

  static FakePool* PoolOf(virStoragePoolPtr pool) {
    auto found = Host().pools.find(ObjectOf(pool).name);
    if (found != Host().pools.end()) return &found->second;
    Error(VIR_ERR_NO_STORAGE_POOL, VIR_FROM_STORAGE, "storage pool not found: " + ObjectOf(pool).name);
    return nullptr;
  }
  static virStoragePoolPtr StoragePoolLookupByName(virConnectPtr, const char* name) {
    Call call("virStoragePoolLookupByName", name);
    if (call.failed()) return nullptr;
    if (!Host().pools.contains(name)) {
      Error(VIR_ERR_NO_STORAGE_POOL, VIR_FROM_STORAGE, std::string("storage pool not found: ") + name);
      return nullptr;
    }
    return NewHandle<virStoragePoolPtr>(Kind::kPool, name);
  }
  // Checks only that the pool exists. The volumes are already what the host holds, so there is
  // nothing to scan.
  static int StoragePoolRefresh(virStoragePoolPtr pool, unsigned int) {
    Call call("virStoragePoolRefresh", ObjectOf(pool).name);
    if (call.failed()) return -1;
    return PoolOf(pool) == nullptr ? -1 : 0;
  }
  static int StoragePoolGetInfo(virStoragePoolPtr pool, virStoragePoolInfoPtr info) {
    Call call("virStoragePoolGetInfo", ObjectOf(pool).name);
    if (call.failed()) return -1;
    FakePool* found = PoolOf(pool);
    if (found == nullptr) return -1;
    info->state = found->state;
    info->capacity = found->capacity;
    info->allocation = found->allocation;
    info->available = found->available;
    return 0;
  }
  static char* StoragePoolGetXMLDesc(virStoragePoolPtr pool, unsigned int) {
    Call call("virStoragePoolGetXMLDesc", ObjectOf(pool).name);
    if (call.failed()) return nullptr;
    FakePool* found = PoolOf(pool);
    if (found == nullptr) return nullptr;
    // A document set by the test wins; otherwise a minimal one is built from the pool's name, path
    // and type.
    return Copy(found->xml.empty() ? PoolXml(ObjectOf(pool).name, found->target_path, found->type) : found->xml);
  }
  // A yes/no answer of a pool.
  static int PoolFlag(const char* function, virStoragePoolPtr pool, bool FakePool::*member) {
    Call call(function, ObjectOf(pool).name);
    if (call.failed()) return -1;
    FakePool* found = PoolOf(pool);
    return found == nullptr ? -1 : (found->*member) ? 1 : 0;
  }
  static int StoragePoolIsActive(virStoragePoolPtr pool) {
    return PoolFlag("virStoragePoolIsActive", pool, &FakePool::active);
  }
  static int StoragePoolIsPersistent(virStoragePoolPtr pool) {
    return PoolFlag("virStoragePoolIsPersistent", pool, &FakePool::persistent);
  }
  static int StoragePoolGetAutostart(virStoragePoolPtr pool, int* autostart) {
    // The answer and the status share one value in PoolFlag but are separate in this call, so the
    // output is written only on success.
    int answer = PoolFlag("virStoragePoolGetAutostart", pool, &FakePool::autostart);
    if (answer < 0) return -1;
    *autostart = answer;
    return 0;
  }
  static int StoragePoolListAllVolumes(virStoragePoolPtr pool, virStorageVolPtr** out, unsigned int) {
    Call call("virStoragePoolListAllVolumes", ObjectOf(pool).name);
    if (call.failed()) return -1;
    FakePool* found = PoolOf(pool);
    if (found == nullptr) return -1;
    std::vector<std::string> names;
    for (const auto& entry : found->volumes) names.push_back(entry.first);
    // Each volume handle takes the pool's name as its owner, since volume names are unique only
    // within a pool.
    return List(names, out, Kind::kVolume, ObjectOf(pool).name);
  }
  // The first `max_names` volume names in the pool's order (by name), each
  // malloc'ed as libvirt hands them out.
  static int StoragePoolListVolumes(virStoragePoolPtr pool, char** const names, int max_names) {
    Call call("virStoragePoolListVolumes", ObjectOf(pool).name);
    if (call.failed()) return -1;
    FakePool* found = PoolOf(pool);
    if (found == nullptr) return -1;
    int count = 0;
    for (const auto& entry : found->volumes) {
      if (count == max_names) break;
      names[count++] = Copy(entry.first);
    }
    return count;
  }
  static int StoragePoolFree(virStoragePoolPtr pool) { return FreeHandle(pool, Kind::kPool); }

  // ---- storage volumes ----

  static std::string SubjectOf(virStorageVolPtr volume) { return ObjectOf(volume).owner + "/" + ObjectOf(volume).name; }

  // A removed pool and a removed volume give the same error here, because FindVolume returns null
  // for both.
  static FakeVolume* VolumeOf(virStorageVolPtr volume) {
    FakeVolume* found = Host().FindVolume(ObjectOf(volume).owner, ObjectOf(volume).name);
    if (found == nullptr) {
      Error(VIR_ERR_NO_STORAGE_VOL, VIR_FROM_STORAGE, "storage volume not found: " + SubjectOf(volume));
    }
    return found;
  }
  static virStorageVolPtr StorageVolLookupByName(virStoragePoolPtr pool, const char* name) {
    // Uses the same subject form as the calls on a volume handle, so one "pool/volume" string
    // matches both.
    Call call("virStorageVolLookupByName", ObjectOf(pool).name + "/" + name);
    if (call.failed()) return nullptr;
    FakePool* found = PoolOf(pool);
    if (found == nullptr) return nullptr;
    if (!found->volumes.contains(name)) {
      Error(VIR_ERR_NO_STORAGE_VOL, VIR_FROM_STORAGE, std::string("storage volume not found: ") + name);
      return nullptr;
    }
    return NewHandle<virStorageVolPtr>(Kind::kVolume, name, ObjectOf(pool).name);
  }
  // Adds the volume `text` describes to `pool`, with `bytes` as its content.
  static virStorageVolPtr CreateVolume(virStoragePoolPtr pool, const char* text, const std::string* bytes) {
    FakePool* found = PoolOf(pool);
    if (found == nullptr) return nullptr;
    Result<xml::Document> document = xml::Document::Parse(text);
    const std::string name = document ? ChildText(document->Root(), "name") : "";
    if (name.empty()) {
      Error(VIR_ERR_XML_ERROR, VIR_FROM_STORAGE, "malformed storage volume document");
      return nullptr;
    }
    if (found->volumes.contains(name)) {
      Error(VIR_ERR_STORAGE_VOL_EXIST, VIR_FROM_STORAGE, "storage volume '" + name + "' exists already");
      return nullptr;
    }
    FakeVolume volume;
    volume.definition = text;
    // Sizes come from the document alone, even when content is given, so a clone can be declared
    // larger than its source. An absent element counts as 0.
    volume.capacity = SizeOf(document->Root(), "capacity");
    volume.allocation = SizeOf(document->Root(), "allocation");
    if (std::optional<xml::Element> target = document->Root().FirstChild("target")) {
      if (std::optional<xml::Element> format = target->FirstChild("format")) {
        // A format element without a type means raw.
        volume.format = format->AttributeOr("type", "raw");
      }
    }
    if (bytes != nullptr) volume.bytes = *bytes;
    found->volumes[name] = std::move(volume);
    return NewHandle<virStorageVolPtr>(Kind::kVolume, name, ObjectOf(pool).name);
  }
  static virStorageVolPtr StorageVolCreateXML(virStoragePoolPtr pool, const char* text, unsigned int flags) {
    Call call("virStorageVolCreateXML", ObjectOf(pool).name);
    Host().flags_["virStorageVolCreateXML"].push_back(flags);
    if (call.failed()) return nullptr;
    return CreateVolume(pool, text, nullptr);
  }
  static virStorageVolPtr StorageVolCreateXMLFrom(virStoragePoolPtr pool, const char* text, virStorageVolPtr source,
                                                 unsigned int flags) {
    Call call("virStorageVolCreateXMLFrom", ObjectOf(pool).name);
    Host().flags_["virStorageVolCreateXMLFrom"].push_back(flags);
    if (call.failed()) return nullptr;
    FakeVolume* from = VolumeOf(source);
    if (from == nullptr) return nullptr;
    // A copy of the content, so the new volume is independent of the source from the start.
    const std::string bytes = from->bytes;
    return CreateVolume(pool, text, &bytes);
  }
  static int StorageVolDelete(virStorageVolPtr volume, unsigned int flags) {
    Call call("virStorageVolDelete", SubjectOf(volume));
    Host().flags_["virStorageVolDelete"].push_back(flags);
    if (call.failed()) return -1;
    // Establishes that pool and volume exist, so the lookup with `at` below cannot throw.
    if (VolumeOf(volume) == nullptr) return -1;
    Host().pools.at(ObjectOf(volume).owner).volumes.erase(ObjectOf(volume).name);
    return 0;
  }
  // Changes the recorded capacity only; the stored bytes keep their length.
  static int StorageVolResize(virStorageVolPtr volume, unsigned long long capacity, unsigned int flags) {
    Call call("virStorageVolResize", SubjectOf(volume));
    Host().flags_["virStorageVolResize"].push_back(flags);
    if (call.failed()) return -1;
    FakeVolume* found = VolumeOf(volume);
    if (found == nullptr) return -1;
    found->capacity = capacity;
    return 0;
  }
  static int StorageVolGetInfo(virStorageVolPtr volume, virStorageVolInfoPtr info) {
    Call call("virStorageVolGetInfo", SubjectOf(volume));
    if (call.failed()) return -1;
    FakeVolume* found = VolumeOf(volume);
    if (found == nullptr) return -1;
    info->type = found->type;
    info->capacity = found->capacity;
    info->allocation = found->allocation;
    return 0;
  }
  static char* StorageVolGetPath(virStorageVolPtr volume) {
    Call call("virStorageVolGetPath", SubjectOf(volume));
    if (call.failed()) return nullptr;
    // VolumePath throws for an unknown pool, so the volume is checked first and a stale handle
    // ends in a libvirt error instead.
    if (VolumeOf(volume) == nullptr) return nullptr;
    return Copy(Host().VolumePath(ObjectOf(volume).owner, ObjectOf(volume).name));
  }
  static const char* StorageVolGetName(virStorageVolPtr volume) {
    Call call("virStorageVolGetName", SubjectOf(volume));
    if (call.failed()) return nullptr;
    return ObjectOf(volume).name.c_str();
  }
  static char* StorageVolGetXMLDesc(virStorageVolPtr volume, unsigned int flags) {
    Call call("virStorageVolGetXMLDesc", SubjectOf(volume));
    Host().flags_["virStorageVolGetXMLDesc"].push_back(flags);
    if (call.failed()) return nullptr;
    FakeVolume* found = VolumeOf(volume);
    if (found == nullptr) return nullptr;
    // As with pools, a document set by the test is returned as it is; otherwise one is built from
    // the current fields, so a resize shows up in it.
    if (!found->xml.empty()) return Copy(found->xml);
    const std::string path = Host().VolumePath(ObjectOf(volume).owner, ObjectOf(volume).name);
    return Copy("<volume type='file'><name>" + ObjectOf(volume).name + "</name><key>" + path +
                "</key><capacity unit='bytes'>" + std::to_string(found->capacity) +
                "</capacity><allocation unit='bytes'>" + std::to_string(found->allocation) +
                "</allocation><target><path>" + path + "</path><format type='" + found->format +
                "'/></target></volume>");
  }
  static int StorageVolFree(virStorageVolPtr volume) { return FreeHandle(volume, Kind::kVolume); }

  // ---- streams ----

  static FakeStream& StreamOf(virStreamPtr stream) { return *static_cast<FakeStream*>(&ObjectOf(stream)); }

  static virStreamPtr StreamNew(virConnectPtr, unsigned int flags) {
    Call call("virStreamNew", "");
    Host().flags_["virStreamNew"].push_back(flags);
    if (call.failed()) return nullptr;
    // Built directly instead of through NewHandle, which would allocate the smaller FakeObject
    // without the transfer fields.
    auto* stream = new FakeStream;
    stream->kind = Kind::kStream;
    stream->name = "stream";
    Host().handles_.insert(stream);
    // Converted to the base type first, because ObjectOf reads the handle back as a FakeObject
    // pointer.
    return reinterpret_cast<virStreamPtr>(static_cast<FakeObject*>(stream));
  }
  // Binds `stream` to `volume` for a transfer in `mode`.
  static int Transfer(const char* function, virStorageVolPtr volume, virStreamPtr stream, unsigned long long offset,
                      unsigned long long length, FakeStream::Mode mode) {
    Call call(function, SubjectOf(volume));
    if (call.failed()) return -1;
    if (VolumeOf(volume) == nullptr) return -1;
    FakeStream& transfer = StreamOf(stream);
    transfer.mode = mode;
    transfer.pool = ObjectOf(volume).owner;
    transfer.volume = ObjectOf(volume).name;
    transfer.offset = offset;
    transfer.length = length;
    return 0;
  }
  static int StorageVolUpload(virStorageVolPtr volume, virStreamPtr stream, unsigned long long offset,
                              unsigned long long length, unsigned int flags) {
    Host().flags_["virStorageVolUpload"].push_back(flags);
    return Transfer("virStorageVolUpload", volume, stream, offset, length, FakeStream::Mode::kUpload);
  }
  static int StorageVolDownload(virStorageVolPtr volume, virStreamPtr stream, unsigned long long offset,
                                unsigned long long length, unsigned int) {
    return Transfer("virStorageVolDownload", volume, stream, offset, length, FakeStream::Mode::kDownload);
  }
  static int StreamError(const std::string& message) { return Error(VIR_ERR_RPC, VIR_FROM_STREAMS, message); }
  // Collects the data in the stream; the volume is unchanged until StreamFinish. Each call accepts
  // the whole buffer, so there are no partial sends to handle.
  static int StreamSend(virStreamPtr stream, const char* data, size_t size) {
    Call call("virStreamSend", "");
    if (call.failed()) return -1;
    FakeStream& transfer = StreamOf(stream);
    if (transfer.mode != FakeStream::Mode::kUpload) return StreamError("stream is not open for upload");
    transfer.sent.append(data, size);
    return static_cast<int>(size);
  }
  // Reads straight from the volume's current bytes. 0 marks the end of the data, -1 an error.
  static int StreamRecv(virStreamPtr stream, char* data, size_t size) {
    Call call("virStreamRecv", "");
    if (call.failed()) return -1;
    FakeStream& transfer = StreamOf(stream);
    if (transfer.mode != FakeStream::Mode::kDownload) return StreamError("stream is not open for download");
    FakeVolume* volume = Host().FindVolume(transfer.pool, transfer.volume);
    if (volume == nullptr) return StreamError("the volume of the stream is gone");
    const unsigned long long start = transfer.offset + transfer.received;
    unsigned long long end = volume->bytes.size();
    if (transfer.length != 0) end = std::min(end, transfer.offset + transfer.length);
    // With 100 bytes stored, offset 10, length 20 and 15 bytes received, start is 25 and end is
    // 30, so a buffer of 64 gets 5 bytes. The next call has start 30 and returns 0.
    const size_t count = start >= end ? 0 : std::min<unsigned long long>(size, end - start);
    std::memcpy(data, volume->bytes.data() + start, count);
    transfer.received += count;
    return static_cast<int>(count);
  }
  static int StreamFinish(virStreamPtr stream) {
    Call call("virStreamFinish", "");
    if (call.failed()) return -1;
    FakeStream& transfer = StreamOf(stream);
    // An upload takes effect here in one step; a download has nothing to commit.
    if (transfer.mode == FakeStream::Mode::kUpload) {
      FakeVolume* volume = Host().FindVolume(transfer.pool, transfer.volume);
      if (volume == nullptr) return StreamError("the volume of the stream is gone");
      // The volume grows when the data reaches past its end, with zeros in any gap. Three bytes
      // sent at offset 4 to an empty volume give 7 bytes, the first four zero. Content beyond the
      // written range is kept.
      if (volume->bytes.size() < transfer.offset + transfer.sent.size()) {
        volume->bytes.resize(transfer.offset + transfer.sent.size());
      }
      volume->bytes.replace(transfer.offset, transfer.sent.size(), transfer.sent);
    }
    transfer.mode = FakeStream::Mode::kIdle;
    return 0;
  }
  // Drops the collected data, so an aborted upload leaves the volume as it was.
  static int StreamAbort(virStreamPtr stream) {
    Call call("virStreamAbort", "");
    if (call.failed()) return -1;
    StreamOf(stream).mode = FakeStream::Mode::kIdle;
    StreamOf(stream).sent.clear();
    return 0;
  }
  static int StreamFree(virStreamPtr stream) { return FreeHandle(stream, Kind::kStream); }

  // Binds the functions to the names the program calls through. A new fake function takes effect
  // only once it is assigned here; entries not assigned keep LibvirtApi's own defaults.
  static LibvirtApi Table() {
    LibvirtApi api;
    api.virGetLastError = &GetLastError;
    api.virConnectOpen = &ConnectOpen;
    api.virConnectClose = &ConnectClose;
    api.virConnectRegisterCloseCallback = &ConnectRegisterCloseCallback;
    api.virConnectUnregisterCloseCallback = &ConnectUnregisterCloseCallback;
    api.virConnectDomainEventRegisterAny = &ConnectDomainEventRegisterAny;
    api.virConnectDomainEventDeregisterAny = &ConnectDomainEventDeregisterAny;
    api.virConnectGetLibVersion = &ConnectGetLibVersion;
    api.virConnectGetVersion = &ConnectGetVersion;
    api.virConnectIsAlive = &ConnectIsAlive;
    api.virConnectGetDomainCapabilities = &ConnectGetDomainCapabilities;
    api.virConnectListAllDomains = &ConnectListAllDomains;
    api.virConnectListAllNWFilters = &ConnectListAllNWFilters;
    api.virConnectListAllNetworks = &ConnectListAllNetworks;
    api.virDomainFree = &DomainFree;
    api.virDomainLookupByUUIDString = &DomainLookupByUUIDString;
    api.virDomainGetUUIDString = &DomainGetUUIDString;
    api.virDomainGetName = &DomainGetName;
    api.virDomainGetXMLDesc = &DomainGetXMLDesc;
    api.virDomainDefineXML = &DomainDefineXML;
    api.virDomainUndefineFlags = &DomainUndefineFlags;
    api.virDomainCreate = &DomainCreate;
    api.virDomainDestroyFlags = &DomainDestroyFlags;
    api.virDomainShutdownFlags = &DomainShutdownFlags;
    api.virDomainReboot = &DomainReboot;
    api.virDomainReset = &DomainReset;
    api.virDomainGetState = &DomainGetState;
    api.virDomainIsActive = &DomainIsActive;
    api.virDomainUpdateDeviceFlags = &DomainUpdateDeviceFlags;
    api.virDomainGetInfo = &DomainGetInfo;
    api.virDomainMemoryStats = &DomainMemoryStats;
    api.virDomainBlockStats = &DomainBlockStats;
    api.virDomainInterfaceStats = &DomainInterfaceStats;
    api.virDomainGetJobStats = &DomainGetJobStats;
    api.virDomainGetBlockJobInfo = &DomainGetBlockJobInfo;
    api.virDomainAbortJob = &DomainAbortJob;
    api.virDomainBackupBegin = &DomainBackupBegin;
    api.virDomainBackupGetXMLDesc = &DomainBackupGetXMLDesc;
    api.virDomainFSFreeze = &DomainFSFreeze;
    api.virDomainFSThaw = &DomainFSThaw;
    api.virDomainAgentSetResponseTimeout = &DomainAgentSetResponseTimeout;
    api.virDomainQemuAgentCommand = &DomainQemuAgentCommand;
    api.virDomainIsPersistent = &DomainIsPersistent;
    api.virDomainGetAutostart = &DomainGetAutostart;
    api.virDomainSetAutostart = &DomainSetAutostart;
    api.virDomainHasManagedSaveImage = &DomainHasManagedSaveImage;
    api.virDomainManagedSaveGetXMLDesc = &DomainManagedSaveGetXMLDesc;
    api.virDomainSnapshotNum = &DomainSnapshotNum;
    api.virDomainListAllSnapshots = &DomainListAllSnapshots;
    api.virDomainSnapshotGetXMLDesc = &DomainSnapshotGetXMLDesc;
    api.virDomainSnapshotFree = &DomainSnapshotFree;
    api.virDomainListAllCheckpoints = &DomainListAllCheckpoints;
    api.virDomainCheckpointGetXMLDesc = &DomainCheckpointGetXMLDesc;
    api.virDomainCheckpointFree = &DomainCheckpointFree;
    api.virNetworkLookupByName = &NetworkLookupByName;
    api.virNetworkIsActive = &NetworkIsActive;
    api.virNetworkGetName = &NetworkGetName;
    api.virNetworkFree = &NetworkFree;
    api.virNWFilterLookupByName = &NWFilterLookupByName;
    api.virNWFilterDefineXML = &NWFilterDefineXML;
    api.virNWFilterGetXMLDesc = &NWFilterGetXMLDesc;
    api.virNWFilterGetName = &NWFilterGetName;
    api.virNWFilterUndefine = &NWFilterUndefine;
    api.virNWFilterFree = &NWFilterFree;
    api.virStoragePoolLookupByName = &StoragePoolLookupByName;
    api.virStoragePoolRefresh = &StoragePoolRefresh;
    api.virStoragePoolGetInfo = &StoragePoolGetInfo;
    api.virStoragePoolGetXMLDesc = &StoragePoolGetXMLDesc;
    api.virStoragePoolGetAutostart = &StoragePoolGetAutostart;
    api.virStoragePoolIsActive = &StoragePoolIsActive;
    api.virStoragePoolIsPersistent = &StoragePoolIsPersistent;
    api.virStoragePoolListAllVolumes = &StoragePoolListAllVolumes;
    api.virStoragePoolListVolumes = &StoragePoolListVolumes;
    api.virStoragePoolFree = &StoragePoolFree;
    api.virStorageVolLookupByName = &StorageVolLookupByName;
    api.virStorageVolCreateXML = &StorageVolCreateXML;
    api.virStorageVolCreateXMLFrom = &StorageVolCreateXMLFrom;
    api.virStorageVolDelete = &StorageVolDelete;
    api.virStorageVolResize = &StorageVolResize;
    api.virStorageVolGetInfo = &StorageVolGetInfo;
    api.virStorageVolGetPath = &StorageVolGetPath;
    api.virStorageVolGetName = &StorageVolGetName;
    api.virStorageVolGetXMLDesc = &StorageVolGetXMLDesc;
    api.virStorageVolUpload = &StorageVolUpload;
    api.virStorageVolDownload = &StorageVolDownload;
    api.virStorageVolFree = &StorageVolFree;
    api.virStreamNew = &StreamNew;
    api.virStreamSend = &StreamSend;
    api.virStreamRecv = &StreamRecv;
    api.virStreamFinish = &StreamFinish;
    api.virStreamAbort = &StreamAbort;
    api.virStreamFree = &StreamFree;
    return api;
  }
};

// Fills the table first and then becomes the current host. A second host would divert the calls of
// the first, so that ends the test program.
FakeHost::FakeHost() : api_(FakeCalls::Table()) {
  if (current_host != nullptr) {
    ADD_FAILURE() << "a second FakeHost while one exists";
    std::abort();
  }
  current_host = this;
}

FakeHost::~FakeHost() {
  // Registrations still in place end with the host, as with a closed
  // connection: libvirt frees their data.
  for (const auto& [conn, registered] : close_callbacks_) {
    if (registered.free != nullptr) registered.free(registered.opaque);
  }
  for (const auto& [id, registered] : event_callbacks_) {
    if (registered.free != nullptr) registered.free(registered.opaque);
  }
  for (const void* handle : handles_) delete static_cast<const FakeObject*>(handle);
  current_host = nullptr;
}

// Lists connections opened through virConnectOpen and not yet closed, which shows a test whether
// some were leaked. The shared one from Connection() is not among them.
std::vector<virConnectPtr> FakeHost::OpenConnections() const {
  std::lock_guard lock(mu_);
  std::vector<virConnectPtr> open;
  for (const void* handle : handles_) {
    const auto* object = static_cast<const FakeObject*>(handle);
    if (object->kind != Kind::kConnection) continue;
    open.push_back(reinterpret_cast<virConnectPtr>(const_cast<FakeObject*>(object)));
  }
  return open;
}

// Imitates a lost connection by calling each registered close callback with `reason`. The
// registrations stay in place, as does `alive`.
void FakeHost::DropConnections(int reason) {
  std::map<virConnectPtr, CloseCallback> registered;
  {
    std::lock_guard lock(mu_);
    // The callbacks run on a copy and without the lock, so one may unregister itself without
    // disturbing the loop, or wait for another thread that needs the host.
    registered = close_callbacks_;
  }
  for (const auto& [conn, callback] : registered) callback.callback(conn, reason, callback.opaque);
}

// Counts close and event callbacks together; 0 after a shutdown shows that all of them were
// unregistered.
int FakeHost::Registrations() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(event_callbacks_.size() + close_callbacks_.size());
}

// The address of a static byte serves as a connection that is valid as an argument and needs no
// closing. Fake functions only compare it or use it as a key, so nothing is read through it.
virConnectPtr FakeHost::Connection() const {
  static char connection;
  return reinterpret_cast<virConnectPtr>(&connection);
}

// Writes into an existing entry when the UUID is known; fields other than name, document and state
// then keep their values. The returned reference lets the test set the rest.
FakeDomain& FakeHost::AddDomain(const std::string& uuid, const std::string& name, const std::string& xml, int state) {
  FakeDomain& domain = domains[AsciiLower(uuid)];
  domain.name = name;
  domain.xml = xml;
  domain.state = state;
  return domain;
}

// Returns null without setting an error, because callers report the loss in different ways:
// VolumeOf as a storage error, the stream functions as a stream error.
FakeVolume* FakeHost::FindVolume(const std::string& pool, const std::string& name) {
  auto found_pool = pools.find(pool);
  if (found_pool == pools.end()) return nullptr;
  auto found = found_pool->second.volumes.find(name);
  return found == found_pool->second.volumes.end() ? nullptr : &found->second;
}

// The pool must exist, since `at` throws otherwise. A path set on the volume wins; otherwise it is
// the pool's target and the name, so "/pool" and "a.qcow2" give "/pool/a.qcow2".
std::string FakeHost::VolumePath(const std::string& pool, const std::string& name) const {
  const FakePool& found = pools.at(pool);
  auto volume = found.volumes.find(name);
  if (volume != found.volumes.end() && !volume->second.path.empty()) return volume->second.path;
  return found.target_path + "/" + name;
}

// Calls are counted from 1 as of now: first 2 and times 3 make the 2nd, 3rd and 4th call fail, and
// times 0 makes every call from `first` on fail. The empty subject matches any object.
void FakeHost::FailCall(const std::string& function, FakeError error, int first, int times) {
  faults_.push_back(Fault{function, "", std::move(error), first, times});
}

// Only calls with exactly this subject are counted, so `first` refers to calls on that object and
// not to calls of the function as a whole.
void FakeHost::FailCallOn(const std::string& function, const std::string& subject, FakeError error, int first,
                          int times) {
  faults_.push_back(Fault{function, subject, std::move(error), first, times});
}

FakePool& FakeHost::AddPool(const std::string& name, const std::string& target_path) {
  FakePool& pool = pools[name];
  pool.target_path = target_path;
  return pool;
}

// The hook runs inside the call before its body and before faults are applied, so a change it
// makes is already visible to the call, such as a domain removed just before it is used.
void FakeHost::BeforeCall(const std::string& function, std::function<void()> hook) {
  hooks_.push_back(Hook{function, true, std::move(hook)});
}

// Runs as the call ends, also when the call failed.
void FakeHost::AfterCall(const std::string& function, std::function<void()> hook) {
  hooks_.push_back(Hook{function, false, std::move(hook)});
}

void FakeHost::SetLastError(const FakeError& error) {
  // The error struct points to its text without owning it, so the message is first copied into the
  // host, where it stays until the next error replaces it.
  last_message_ = error.message;
  last_error_ = virError{};
  last_error_.code = error.code;
  last_error_.domain = error.domain;
  last_error_.message = last_message_.data();
  last_error_.level = VIR_ERR_ERROR;
}

// `call` must be the whole recorded entry: the function name alone, or the name, a space and the
// subject.
bool FakeHost::Called(const std::string& call) const {
  return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
}

int FakeHost::CallCount(const std::string& function) const {
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const std::string& call) {
    // The space after the name keeps longer function names out: counting virStorageVolCreateXML
    // does not pick up virStorageVolCreateXMLFrom.
    return call == function || call.starts_with(function + " ");
  }));
}

// One entry per call, in order. Only functions that record their flags appear; for another one the
// list is empty.
std::vector<unsigned int> FakeHost::FlagsOf(const std::string& function) const {
  auto found = flags_.find(function);
  return found == flags_.end() ? std::vector<unsigned int>{} : found->second;
}

// 0 stands both for a last call without flags and for no call at all; FlagsOf tells the two apart.
unsigned int FakeHost::LastFlags(const std::string& function) const {
  std::vector<unsigned int> flags = FlagsOf(function);
  return flags.empty() ? 0 : flags.back();
}

// The common start of a fake call, run with the lock held. The order is fixed: record, clear the
// old error, run hooks, then decide about faults. False means the call must fail, with its error
// already set.
bool FakeHost::BeginCall(const std::string& function, const std::string& subject) {
  calls_.push_back(subject.empty() ? function : function + " " + subject);
  // Clears the previous error, so one seen after this call belongs to it or to a call nested in
  // its hooks.
  last_error_ = virError{};
  for (Hook& hook : hooks_) {
    if (hook.before && hook.function == function) hook.run();
  }
  const Fault* failing = nullptr;
  for (Fault& fault : faults_) {
    if (fault.function != function) continue;
    if (!fault.subject.empty() && fault.subject != subject) continue;
    // Every matching fault counts the call, even when an earlier one has already been chosen, so
    // overlapping faults keep their own numbering.
    const int number = ++fault.seen;
    if (number < fault.first) continue;
    // The window ends before first + times: with 2 and 3 the calls from number 5 on pass again.
    if (fault.times > 0 && number >= fault.first + fault.times) continue;
    // When several faults apply, the one added first supplies the error.
    if (failing == nullptr) failing = &fault;
  }
  if (failing == nullptr) return true;
  // Set only after the hooks have run, because a fake call made by a hook would clear it.
  SetLastError(failing->error);
  return false;
}

void FakeHost::EndCall(const std::string& function) {
  for (Hook& hook : hooks_) {
    if (!hook.before && hook.function == function) hook.run();
  }
}

// The values go into the text as they are, without escaping, so they must not contain XML special
// characters.
std::string PoolXml(const std::string& name, const std::string& target, const std::string& type) {
  return "<pool type='" + type + "'><name>" + name + "</name><target><path>" + target + "</path></target></pool>";
}

}  // namespace zarn::hypervisor::testing
