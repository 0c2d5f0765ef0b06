#include "agent/hypervisor/lifecycle/create.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/cloudinit/seed.h"
#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/managed_domain_test_support.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/hypervisor_error.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/error_translation.h"
#include "agent/hypervisor/storage/fake_libvirt_calls.h"
#include "agent/operation/failure.h"
#include "base/json/binding.h"

namespace zarn::hypervisor {
namespace {

using testing::FakeFailure;
using testing::Of;

// ---- an in-memory libvirt host behind a table of fake functions ----

struct FakeVolume {
  std::string bytes;
  uint64_t capacity = 0;
  std::string format;
};

struct FakePoolState {
  std::string directory;  // target path of the dir pool
  std::map<std::string, FakeVolume> volumes;
};

struct FakeDomain {
  std::string xml;
  int autostart = 0;
  bool active = false;
};

struct FakeHost : testing::FakeLibvirtCalls {
  std::map<std::string, FakePoolState> pools;
  std::map<std::string, std::string> filters;   // name -> document
  std::map<std::string, FakeDomain> domains;    // lower-case uuid -> domain
  std::vector<std::string> domain_order;        // listing order
  // A failing virDomainDefineXML still stores the domain.
  bool define_failure_keeps_domain = false;
  // virStorageVolCreateXMLFrom keeps the source's capacity, as some libvirt
  // versions do.
  bool clone_keeps_source_capacity = true;
  // virStorageVolResize succeeds without changing the capacity.
  bool resize_ignored = false;
  // Runs when virDomainDefineXML is called, before it succeeds or fails.
  std::function<void()> before_define;
};

FakeHost* host = nullptr;

using PoolHandle = testing::FakePoolHandle;
using VolumeHandle = testing::FakeVolumeHandle;
struct StreamHandle {
  std::string pool;
  std::string name;
  uint64_t length = 0;
  uint64_t position = 0;
};
struct FilterHandle {
  std::string name;
};
struct DomainHandle {
  std::string uuid;
};

// The table's free functions.
template <class Object, class Pointer>
int Free(Pointer pointer) {
  return host->Free<Object>(pointer);
}

FakeVolume* FindVolume(const std::string& pool, const std::string& name) {
  auto found = host->pools.find(pool);
  if (found == host->pools.end()) return nullptr;
  auto volume = found->second.volumes.find(name);
  return volume == found->second.volumes.end() ? nullptr : &volume->second;
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  const size_t start = text.find(open);
  if (start == std::string::npos) return "";
  const size_t from = start + open.size();
  return text.substr(from, text.find(close, from) - from);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

virErrorPtr FakeGetLastError() { return &host->last_error; }

// Pools and volumes.

virStoragePoolPtr FakePoolLookupByName(virConnectPtr, const char* name) {
  if (host->Fails("virStoragePoolLookupByName", name)) return nullptr;
  if (host->pools.count(name) == 0) {
    host->SetError(VIR_ERR_NO_STORAGE_POOL);
    return nullptr;
  }
  return host->Handle<virStoragePoolPtr>(new PoolHandle{name});
}

int FakePoolRefresh(virStoragePoolPtr pool, unsigned int) {
  return host->Fails("virStoragePoolRefresh", Of<PoolHandle>(pool).pool) ? -1 : 0;
}

char* FakePoolGetXMLDesc(virStoragePoolPtr pool, unsigned int) {
  const std::string& name = Of<PoolHandle>(pool).pool;
  if (host->Fails("virStoragePoolGetXMLDesc", name)) return nullptr;
  const std::string xml = "<pool type='dir'><name>" + name + "</name><target><path>" + host->pools[name].directory +
                          "</path></target></pool>";
  return strdup(xml.c_str());
}

virStorageVolPtr FakeVolLookupByName(virStoragePoolPtr pool, const char* name) {
  const std::string& pool_name = Of<PoolHandle>(pool).pool;
  if (host->Fails("virStorageVolLookupByName", name)) return nullptr;
  if (FindVolume(pool_name, name) == nullptr) {
    host->SetError(VIR_ERR_NO_STORAGE_VOL);
    return nullptr;
  }
  return host->Handle<virStorageVolPtr>(new VolumeHandle{pool_name, name});
}

int FakeVolGetInfo(virStorageVolPtr volume, virStorageVolInfoPtr info) {
  const VolumeHandle& handle = Of<VolumeHandle>(volume);
  if (host->Fails("virStorageVolGetInfo", handle.name)) return -1;
  FakeVolume* found = FindVolume(handle.pool, handle.name);
  if (found == nullptr) return host->SetError(VIR_ERR_NO_STORAGE_VOL);
  *info = virStorageVolInfo{};
  info->capacity = found->capacity;
  info->allocation = found->bytes.size();
  return 0;
}

char* FakeVolGetPath(virStorageVolPtr volume) {
  const VolumeHandle& handle = Of<VolumeHandle>(volume);
  if (host->Fails("virStorageVolGetPath", handle.name)) return nullptr;
  return strdup((host->pools[handle.pool].directory + "/" + handle.name).c_str());
}

int FakeVolDelete(virStorageVolPtr volume, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  const VolumeHandle& handle = Of<VolumeHandle>(volume);
  if (host->Fails("virStorageVolDelete", handle.name)) return -1;
  if (host->pools[handle.pool].volumes.erase(handle.name) == 0) return host->SetError(VIR_ERR_NO_STORAGE_VOL);
  return 0;
}

// Adds the volume that `xml_text` describes to `pool`.
virStorageVolPtr AddVolume(const std::string& pool, const std::string& xml_text, uint64_t capacity_override) {
  const std::string name = Between(xml_text, "<name>", "</name>");
  if (FindVolume(pool, name) != nullptr) {
    host->SetError(VIR_ERR_STORAGE_VOL_EXIST);
    return nullptr;
  }
  uint64_t capacity = std::stoull(Between(xml_text, "<capacity unit=\"bytes\">", "</capacity>"));
  if (capacity_override != 0) capacity = capacity_override;
  host->pools[pool].volumes[name] =
      FakeVolume{.bytes = {}, .capacity = capacity, .format = Between(xml_text, "<format type=\"", "\"")};
  return host->Handle<virStorageVolPtr>(new VolumeHandle{pool, name});
}

virStorageVolPtr FakeVolCreateXML(virStoragePoolPtr pool, const char* xml_text, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  if (host->Fails("virStorageVolCreateXML", Between(xml_text, "<name>", "</name>"))) return nullptr;
  return AddVolume(Of<PoolHandle>(pool).pool, xml_text, 0);
}

virStorageVolPtr FakeVolCreateXMLFrom(virStoragePoolPtr pool, const char* xml_text, virStorageVolPtr source,
                                      unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  if (host->Fails("virStorageVolCreateXMLFrom", Between(xml_text, "<name>", "</name>"))) return nullptr;
  const VolumeHandle& from = Of<VolumeHandle>(source);
  const uint64_t source_capacity = FindVolume(from.pool, from.name)->capacity;
  return AddVolume(Of<PoolHandle>(pool).pool, xml_text, host->clone_keeps_source_capacity ? source_capacity : 0);
}

int FakeVolResize(virStorageVolPtr volume, unsigned long long capacity, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  const VolumeHandle& handle = Of<VolumeHandle>(volume);
  if (host->Fails("virStorageVolResize", handle.name)) return -1;
  if (!host->resize_ignored) FindVolume(handle.pool, handle.name)->capacity = capacity;
  return 0;
}

char* FakeVolGetXMLDesc(virStorageVolPtr volume, unsigned int) {
  const VolumeHandle& handle = Of<VolumeHandle>(volume);
  if (host->Fails("virStorageVolGetXMLDesc", handle.name)) return nullptr;
  const FakeVolume* found = FindVolume(handle.pool, handle.name);
  const std::string xml = "<volume type='file'><name>" + handle.name + "</name><capacity unit='bytes'>" +
                          std::to_string(found->capacity) + "</capacity><target><format type='" + found->format +
                          "'/></target></volume>";
  return strdup(xml.c_str());
}

// Streams: always ready, so the transfer never waits for an event.

virStreamPtr FakeStreamNew(virConnectPtr, unsigned int) {
  if (host->Fails("virStreamNew", "")) return nullptr;
  return host->Handle<virStreamPtr>(new StreamHandle{});
}

int AttachStream(const char* function, virStorageVolPtr volume, virStreamPtr stream, unsigned long long length) {
  const VolumeHandle& target = Of<VolumeHandle>(volume);
  if (host->Fails(function, target.name)) return -1;
  Of<StreamHandle>(stream) = StreamHandle{target.pool, target.name, length, 0};
  return 0;
}

int FakeVolUpload(virStorageVolPtr volume, virStreamPtr stream, unsigned long long, unsigned long long length,
                  unsigned int) {
  return AttachStream("virStorageVolUpload", volume, stream, length);
}

int FakeVolDownload(virStorageVolPtr volume, virStreamPtr stream, unsigned long long, unsigned long long length,
                    unsigned int) {
  return AttachStream("virStorageVolDownload", volume, stream, length);
}

int FakeStreamSend(virStreamPtr stream, const char* data, size_t size) {
  StreamHandle& handle = Of<StreamHandle>(stream);
  if (host->Fails("virStreamSend", handle.name)) return -1;
  FindVolume(handle.pool, handle.name)->bytes.append(data, size);
  handle.position += size;
  return static_cast<int>(size);
}

int FakeStreamRecv(virStreamPtr stream, char* data, size_t size) {
  StreamHandle& handle = Of<StreamHandle>(stream);
  if (host->Fails("virStreamRecv", handle.name)) return -1;
  const FakeVolume* volume = FindVolume(handle.pool, handle.name);
  const size_t count = static_cast<size_t>(std::min<uint64_t>(handle.length - handle.position, size));
  volume->bytes.copy(data, count, handle.position);
  handle.position += count;
  return static_cast<int>(count);
}

int FakeStreamFinish(virStreamPtr stream) {
  return host->Fails("virStreamFinish", Of<StreamHandle>(stream).name) ? -1 : 0;
}
int FakeStreamAbort(virStreamPtr stream) {
  host->calls.push_back("virStreamAbort " + Of<StreamHandle>(stream).name);
  return 0;
}
int FakeStreamEventAdd(virStreamPtr, int, virStreamEventCallback, void*, virFreeCallback) { return 0; }
int FakeStreamEventUpdate(virStreamPtr, int) { return 0; }
int FakeStreamEventRemove(virStreamPtr) { return 0; }

// Network filters.

virNWFilterPtr FakeFilterDefineXML(virConnectPtr, const char* xml_text) {
  const std::string name = Between(xml_text, "name=\"", "\"");
  if (host->Fails("virNWFilterDefineXML", name)) return nullptr;
  host->filters[name] = xml_text;
  return host->Handle<virNWFilterPtr>(new FilterHandle{name});
}

virNWFilterPtr FakeFilterLookupByName(virConnectPtr, const char* name) {
  if (host->Fails("virNWFilterLookupByName", name)) return nullptr;
  if (host->filters.count(name) == 0) {
    host->SetError(VIR_ERR_NO_NWFILTER);
    return nullptr;
  }
  return host->Handle<virNWFilterPtr>(new FilterHandle{name});
}

char* FakeFilterGetXMLDesc(virNWFilterPtr filter, unsigned int) {
  const std::string& name = Of<FilterHandle>(filter).name;
  if (host->Fails("virNWFilterGetXMLDesc", name)) return nullptr;
  return strdup(host->filters[name].c_str());
}

int FakeFilterUndefine(virNWFilterPtr filter) {
  const std::string& name = Of<FilterHandle>(filter).name;
  if (host->Fails("virNWFilterUndefine", name)) return -1;
  host->filters.erase(name);
  return 0;
}

// Domains.

int FakeListAllDomains(virConnectPtr, virDomainPtr** domains, unsigned int flags) {
  EXPECT_EQ(flags, 0u);
  if (host->Fails("virConnectListAllDomains", "")) return -1;
  const int count = static_cast<int>(host->domain_order.size());
  auto* array = static_cast<virDomainPtr*>(calloc(static_cast<size_t>(count) + 1, sizeof(virDomainPtr)));
  for (int i = 0; i < count; ++i) array[i] = host->Handle<virDomainPtr>(new DomainHandle{host->domain_order[i]});
  *domains = array;
  return count;
}

FakeDomain* FindDomain(virDomainPtr domain) {
  auto found = host->domains.find(Of<DomainHandle>(domain).uuid);
  return found == host->domains.end() ? nullptr : &found->second;
}

char* FakeDomainGetXMLDesc(virDomainPtr domain, unsigned int) {
  if (host->Fails("virDomainGetXMLDesc", Of<DomainHandle>(domain).uuid)) return nullptr;
  FakeDomain* found = FindDomain(domain);
  if (found == nullptr) {
    host->SetError(VIR_ERR_NO_DOMAIN);
    return nullptr;
  }
  return strdup(found->xml.c_str());
}

void AddDomain(const std::string& xml) {
  const std::string uuid = Lower(Between(xml, "<uuid>", "</uuid>"));
  if (host->domains.count(uuid) == 0) host->domain_order.push_back(uuid);
  host->domains[uuid].xml = xml;
}

virDomainPtr FakeDomainDefineXML(virConnectPtr, const char* xml_text) {
  const std::string uuid = Lower(Between(xml_text, "<uuid>", "</uuid>"));
  if (host->before_define) host->before_define();
  if (host->Fails("virDomainDefineXML", uuid)) {
    if (host->define_failure_keeps_domain) AddDomain(xml_text);
    return nullptr;
  }
  AddDomain(xml_text);
  return host->Handle<virDomainPtr>(new DomainHandle{uuid});
}

virDomainPtr FakeDomainLookupByUUIDString(virConnectPtr, const char* uuid) {
  if (host->Fails("virDomainLookupByUUIDString", uuid)) return nullptr;
  if (host->domains.count(Lower(uuid)) == 0) {
    host->SetError(VIR_ERR_NO_DOMAIN);
    return nullptr;
  }
  return host->Handle<virDomainPtr>(new DomainHandle{Lower(uuid)});
}

int FakeDomainSetAutostart(virDomainPtr domain, int autostart) {
  if (host->Fails("virDomainSetAutostart", Of<DomainHandle>(domain).uuid)) return -1;
  FindDomain(domain)->autostart = autostart;
  return 0;
}

int FakeDomainGetAutostart(virDomainPtr domain, int* autostart) {
  if (host->Fails("virDomainGetAutostart", Of<DomainHandle>(domain).uuid)) return -1;
  *autostart = FindDomain(domain)->autostart;
  return 0;
}

int FakeDomainUndefineFlags(virDomainPtr domain, unsigned int flags) {
  EXPECT_EQ(flags, static_cast<unsigned int>(VIR_DOMAIN_UNDEFINE_NVRAM));
  const std::string uuid = Of<DomainHandle>(domain).uuid;
  if (host->Fails("virDomainUndefineFlags", uuid)) return -1;
  host->domains.erase(uuid);
  std::erase(host->domain_order, uuid);
  return 0;
}

int FakeDomainCreate(virDomainPtr domain) {
  if (host->Fails("virDomainCreate", Of<DomainHandle>(domain).uuid)) return -1;
  FindDomain(domain)->active = true;
  return 0;
}

int FakeDomainIsActive(virDomainPtr domain) {
  if (host->Fails("virDomainIsActive", Of<DomainHandle>(domain).uuid)) return -1;
  return FindDomain(domain)->active ? 1 : 0;
}

const LibvirtApi& FakeApi() {
  static const LibvirtApi api = [] {
    LibvirtApi table;
    table.virGetLastError = &FakeGetLastError;
    table.virStoragePoolLookupByName = &FakePoolLookupByName;
    table.virStoragePoolFree = &Free<PoolHandle, virStoragePoolPtr>;
    table.virStoragePoolRefresh = &FakePoolRefresh;
    table.virStoragePoolGetXMLDesc = &FakePoolGetXMLDesc;
    table.virStorageVolLookupByName = &FakeVolLookupByName;
    table.virStorageVolFree = &Free<VolumeHandle, virStorageVolPtr>;
    table.virStorageVolGetInfo = &FakeVolGetInfo;
    table.virStorageVolGetPath = &FakeVolGetPath;
    table.virStorageVolDelete = &FakeVolDelete;
    table.virStorageVolCreateXML = &FakeVolCreateXML;
    table.virStorageVolCreateXMLFrom = &FakeVolCreateXMLFrom;
    table.virStorageVolResize = &FakeVolResize;
    table.virStorageVolGetXMLDesc = &FakeVolGetXMLDesc;
    table.virStorageVolUpload = &FakeVolUpload;
    table.virStorageVolDownload = &FakeVolDownload;
    table.virStreamNew = &FakeStreamNew;
    table.virStreamFree = &Free<StreamHandle, virStreamPtr>;
    table.virStreamSend = &FakeStreamSend;
    table.virStreamRecv = &FakeStreamRecv;
    table.virStreamFinish = &FakeStreamFinish;
    table.virStreamAbort = &FakeStreamAbort;
    table.virStreamEventAddCallback = &FakeStreamEventAdd;
    table.virStreamEventUpdateCallback = &FakeStreamEventUpdate;
    table.virStreamEventRemoveCallback = &FakeStreamEventRemove;
    table.virNWFilterDefineXML = &FakeFilterDefineXML;
    table.virNWFilterLookupByName = &FakeFilterLookupByName;
    table.virNWFilterGetXMLDesc = &FakeFilterGetXMLDesc;
    table.virNWFilterUndefine = &FakeFilterUndefine;
    table.virNWFilterFree = &Free<FilterHandle, virNWFilterPtr>;
    table.virConnectListAllDomains = &FakeListAllDomains;
    table.virDomainFree = &Free<DomainHandle, virDomainPtr>;
    table.virDomainGetXMLDesc = &FakeDomainGetXMLDesc;
    table.virDomainDefineXML = &FakeDomainDefineXML;
    table.virDomainLookupByUUIDString = &FakeDomainLookupByUUIDString;
    table.virDomainSetAutostart = &FakeDomainSetAutostart;
    table.virDomainGetAutostart = &FakeDomainGetAutostart;
    table.virDomainUndefineFlags = &FakeDomainUndefineFlags;
    table.virDomainCreate = &FakeDomainCreate;
    table.virDomainIsActive = &FakeDomainIsActive;
    return table;
  }();
  return api;
}

virConnectPtr FakeConnection() { return reinterpret_cast<virConnectPtr>(0x1); }

// ---- fixtures ----

std::string CodeOf(const Error& error) { return operation::PublicCodeFromError(error); }

std::string MessageOf(const Error& error) { return operation::PublicMessageFromError(error); }

// The code of the first hypervisor error below the first stage error.
std::string StageCauseCode(const Error& error) {
  const CreateVMStageError* stage = FindNode<CreateVMStageError>(error);
  if (stage == nullptr || stage->causes().empty()) return "";
  const HypervisorError* cause = FindHypervisorError(stage->causes()[0]);
  return cause == nullptr ? "" : cause->code();
}

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kUpperUuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
constexpr const char* kToken = "gen_token-0123456789";
constexpr const char* kTemplateId = "debian-12";
constexpr uint64_t kTemplateCapacity = 10ULL << 30;

PlatformNetworkPolicyRule PlatformRule(std::string id) { return testing::SmtpBlockRule(std::move(id), "Block SMTP"); }

PlatformNetworkPolicySnapshot Policy(std::vector<std::string> rule_ids) {
  std::vector<PlatformNetworkPolicyRule> rules;
  for (std::string& id : rule_ids) rules.push_back(PlatformRule(std::move(id)));
  return testing::SealedPolicy(std::move(rules), /*base_policy_version=*/3);
}

CreateVMRequest ValidRequest(std::string uuid = kUuid) {
  CreateVMRequest request = testing::SampleCreation();
  request.operation_id = "op-create-0001";
  request.uuid = std::move(uuid);
  request.domain_name = "42:vm-0f8fad5bd9cb";
  request.template_id = kTemplateId;
  request.template_generation_token = kToken;
  request.public_pool_cidr = "185.10.20.0/24";
  request.public_ip_cidr = "185.10.20.10/24";
  request.gateway = "185.10.20.1";
  request.dns_servers = std::vector<std::string>{"1.1.1.1", "9.9.9.9"};
  request.platform_network_policy_snapshot = Policy({"smtp", "dns-out", "irc"});
  return request;
}

ImageTemplate TemplateEntry(uint64_t revision = 4) {
  return ImageTemplate{.id = kTemplateId,
                       .name = "Debian 12",
                       .os_family = " Debian ",
                       .version = "12",
                       .architecture = "x86_64",
                       .size_bytes = 1048576,
                       .virtual_size_bytes = kTemplateCapacity,
                       .sha256 = std::string(64, 'a'),
                       .revision = revision,
                       .generation_token = kToken,
                       .created_at = "2026-12-01T10:00:00Z"};
}

// A managed domain of another machine, as the identity check reads it.
std::string PeerDomain(std::string_view uuid, std::string_view public_ip_cidr, std::string_view mac) {
  ManagedMetadata metadata = managed_domain_testing::GoodMetadata();
  metadata.public_ip_cidr = std::string(public_ip_cidr);
  metadata.root_volume = RootVolumeName(uuid);
  const std::string devices =
      managed_domain_testing::RootDisk("qcow2", "/var/lib/zarn/managed/" + RootVolumeName(uuid)) +
      "<interface type='bridge'><mac address='" + std::string(mac) + "'/><source bridge='br0'/></interface>";
  return managed_domain_testing::DomainXml(metadata, devices.c_str(), uuid);
}

class CreateVMTest : public ::testing::Test {
 public:  // the case tables below change the fixture
  void SetUp() override {
    host = &fake_;
    root_ = ::testing::TempDir() + "zarn-create-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(root_);
    for (std::string_view pool : {kManagedPool, kSeedPool, kTemplatePool}) {
      const std::string directory = root_ + "/" + std::string(pool);
      std::filesystem::create_directories(directory);
      fake_.pools[std::string(pool)].directory = directory;
    }
    PlaceTemplate(TemplateEntry());
    local_.firmware_loader = "/usr/share/seabios/bios-256k.bin";
    local_.firmware_nvram_template = "/var/lib/zarn/vars-template.fd";
    local_.nvram_directory = "/var/lib/zarn/nvram/";
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open(root_ + "/journal.traffic.json");
    ASSERT_TRUE(traffic) << traffic.error().message();
    traffic_ = std::move(*traffic);
  }

  void TearDown() override {
    EXPECT_EQ(fake_.live_handles, 0) << "a libvirt handle was not released";
    host = nullptr;
    std::filesystem::remove_all(root_);
  }

  void PlaceTemplate(const ImageTemplate& entry) {
    const std::string document = json::Encode(entry).value();
    auto& volumes = fake_.pools[std::string(kTemplatePool)].volumes;
    volumes[TemplateMetadataVolumeName(kTemplateId)] =
        FakeVolume{.bytes = document, .capacity = document.size(), .format = "raw"};
    volumes[TemplateVolumeName(kTemplateId)] =
        FakeVolume{.bytes = {}, .capacity = entry.virtual_size_bytes, .format = "qcow2"};
  }

  VMCreationHost Host() {
    return VMCreationHost{.api = FakeApi(),
                          .conn = FakeConnection(),
                          .local = local_,
                          .traffic = *traffic_,
                          .network_probe =
                              [this](const NetworkSelector& selector) {
                                probed_.push_back(selector.kind + ":" + selector.name);
                                return CapabilityCheck{.available = network_available_, .reason = {}};
                              },
                          .clock = clock_};
  }

  Result<VMMetadata> Create(const CreateVMRequest& request) { return CreateVM(Background(), Host(), request); }

  const std::map<std::string, FakeVolume>& Volumes(std::string_view pool) {
    return fake_.pools[std::string(pool)].volumes;
  }

  // True when nothing creation makes is on the host.
  void ExpectNothingLeft(std::string_view uuid = kUuid) {
    EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(uuid)), 0u);
    EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(uuid)), 0u);
    EXPECT_EQ(fake_.filters.count(NetworkFilterName(uuid)), 0u);
    EXPECT_EQ(fake_.domains.count(Lower(std::string(uuid))), 0u);
    EXPECT_FALSE(traffic_->Contains(uuid));
  }

  // True when every artifact of a creation is on the host.
  void ExpectEverythingLeft(std::string_view uuid = kUuid) {
    EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(uuid)), 1u);
    EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(uuid)), 1u);
    EXPECT_EQ(fake_.filters.count(NetworkFilterName(uuid)), 1u);
    EXPECT_TRUE(traffic_->Contains(uuid));
  }

  FakeHost fake_;
  std::string root_;
  LocalConfig local_;
  std::unique_ptr<TrafficStore> traffic_;
  FakeClock clock_{FromUnixSeconds(1800000000)};
  bool network_available_ = true;
  std::vector<std::string> probed_;
};

// ---- stages and small rules ----

TEST(CreateVMStageTest, StageErrorShowsTheStageAndKeepsItsCause) {
  Error cause = NewError(ErrConflict(), "template_catalog_invalid", "template catalog metadata is invalid");
  Error staged = WrapInStage(kStageTemplateLookup, cause);
  EXPECT_EQ(staged.message(), "template metadata or volume could not be located");
  EXPECT_EQ(CodeOf(staged), "template_lookup_failed");
  EXPECT_EQ(MessageOf(staged), "template metadata or volume could not be located");
  EXPECT_TRUE(Is(staged, cause));
  EXPECT_TRUE(Is(staged, ErrConflict()));
  // Uncertainty around a stage keeps the stage's code as the cause code.
  operation::FailureOutcome outcome = operation::ClassifyFailure(operation::MarkUncertain(staged));
  EXPECT_EQ(outcome.error.code, "result_unconfirmed");
  EXPECT_EQ(outcome.cause_code, "template_lookup_failed");
}

TEST(CreateVMStageTest, IsDebian12Template) {
  struct Case {
    const char* os_family;
    const char* version;
    bool expected;
  } cases[] = {{" Debian ", "12", true}, {"DEBIAN", " 12\t", true}, {"debian", "12.4", false},
               {"ubuntu", "12", false},  {"debian", "", false},     {"debian", "012", false}};
  for (const Case& c : cases) {
    ImageTemplate entry;
    entry.os_family = c.os_family;
    entry.version = c.version;
    EXPECT_EQ(IsDebian12Template(entry), c.expected) << c.os_family << "/" << c.version;
  }
}

TEST(CreateVMStageTest, DomainMayExistAfterDefineOnlyUnlessNoDomain) {
  EXPECT_TRUE(DomainMayExistAfterDefine(std::nullopt));
  EXPECT_FALSE(DomainMayExistAfterDefine(MakeLibvirtError("lookup", kLibvirtNoDomain, 0, "no domain")));
  EXPECT_FALSE(DomainMayExistAfterDefine(Wrap("wrapped", MakeLibvirtError("lookup", kLibvirtNoDomain, 0, ""))));
  EXPECT_TRUE(DomainMayExistAfterDefine(MakeLibvirtError("lookup", kLibvirtRpc, 0, "rpc")));
  EXPECT_TRUE(DomainMayExistAfterDefine(NewError("no libvirt error at all")));
}

TEST(CreateVMStageTest, TrafficCleanupFailureIsUncertainAndKeepsBoth) {
  Error result = WrapInStage(kStageDomainDefine, NewError("define failed"));
  Error removal = NewError("disk full");
  Error marked = MarkTrafficCleanupUncertain(result, removal);
  EXPECT_TRUE(operation::IsUncertain(marked));
  EXPECT_TRUE(Is(marked, result));
  EXPECT_TRUE(Is(marked, removal));
  EXPECT_EQ(CodeOf(marked), "domain_define_failed");
  const HypervisorError* cleanup = FindNode<HypervisorError>(marked);
  ASSERT_NE(cleanup, nullptr);
  EXPECT_EQ(cleanup->code(), "traffic_state_unavailable");
  EXPECT_EQ(cleanup->public_message(), "unused VM traffic baseline could not be removed");
}

// ---- the whole creation ----

TEST_F(CreateVMTest, CreatesEveryArtifactAndReturnsTheRequestedValues) {
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->status, "running");
  EXPECT_EQ(created->disk_gib, 20u);
  EXPECT_EQ(created->bandwidth_mbps, 100u);
  EXPECT_EQ(created->hostname, "web-1.example.com");
  EXPECT_EQ(created->public_ip_cidr, "185.10.20.10/24");
  EXPECT_EQ(created->template_id, kTemplateId);
  EXPECT_EQ(created->name, "web-1");

  // The root disk has the requested size, not the template's, even though
  // the clone kept the template's.
  const FakeVolume& root = Volumes(kManagedPool).at(RootVolumeName(kUuid));
  EXPECT_EQ(root.capacity, 20ULL << 30);
  EXPECT_EQ(root.format, "qcow2");
  EXPECT_TRUE(host->Called("virStorageVolResize " + RootVolumeName(kUuid)));
  // The seed volume holds the image, raw, at its exact size; its network
  // configuration is for systemd-networkd (a Debian 12 template).
  const FakeVolume& seed = Volumes(kSeedPool).at(SeedVolumeName(kUuid));
  EXPECT_EQ(seed.format, "raw");
  EXPECT_EQ(seed.capacity, seed.bytes.size());
  Result<cloudinit::SeedFiles> files = cloudinit::ReadSeedISO(seed.bytes);
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_NE(files->MetaData.find(kUuid), std::string::npos);
  EXPECT_NE(files->NetworkConfig.find(VMMACAddress(kUuid)), std::string::npos);

  const FakeDomain& domain = fake_.domains.at(kUuid);
  EXPECT_EQ(domain.autostart, 1);
  EXPECT_TRUE(domain.active);
  EXPECT_NE(domain.xml.find(local_.nvram_directory + std::string(kUuid) + "_VARS.fd"), std::string::npos);
  EXPECT_NE(domain.xml.find(fake_.pools[std::string(kSeedPool)].directory + "/" + SeedVolumeName(kUuid)),
            std::string::npos);
  EXPECT_EQ(fake_.filters.count(NetworkFilterName(kUuid)), 1u);
  EXPECT_TRUE(traffic_->Contains(kUuid));
  EXPECT_EQ(probed_, std::vector<std::string>{"bridge:br0"});
}

TEST_F(CreateVMTest, UpperCaseUUIDNamesArtifactsLowerCaseButKeepsTheVariablesFileCase) {
  Result<VMMetadata> created = Create(ValidRequest(kUpperUuid));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(Volumes(kManagedPool).count(std::string(kUuid) + "-root.qcow2"), 1u);
  EXPECT_EQ(Volumes(kSeedPool).count(std::string(kUuid) + "-seed.iso"), 1u);
  EXPECT_EQ(fake_.filters.count("zarn-" + std::string(kUuid)), 1u);
  EXPECT_NE(fake_.domains.at(kUuid).xml.find("/var/lib/zarn/nvram/" + std::string(kUpperUuid) + "_VARS.fd"),
            std::string::npos);
}

TEST_F(CreateVMTest, EndedContextMakesNoLibvirtCall) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Result<VMMetadata> created = CreateVM(ctx, Host(), ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(Is(created.error(), Canceled()));
  EXPECT_TRUE(fake_.calls.empty());
  EXPECT_TRUE(probed_.empty());
}

TEST_F(CreateVMTest, RefusalsBeforeAnythingIsMade) {
  struct Case {
    const char* name;
    std::function<void(CreateVMTest&, CreateVMRequest&)> change;
    const char* code;
  };
  const Case cases[] = {
      {"invalid request", [](CreateVMTest&, CreateVMRequest& r) { r.vcpu = 0; }, "invalid_vcpus"},
      {"network inactive", [](CreateVMTest& t, CreateVMRequest&) { t.network_available_ = false; },
       "network_unavailable"},
      {"generation token changed",
       [](CreateVMTest&, CreateVMRequest& r) { r.template_generation_token = "another-token-0123"; },
       "template_generation_changed"},
      {"template entry missing",
       [](CreateVMTest& t, CreateVMRequest&) {
         t.fake_.pools[std::string(kTemplatePool)].volumes.erase(TemplateMetadataVolumeName(kTemplateId));
       },
       "template_lookup_failed"},
      {"seed refused",
       [](CreateVMTest&, CreateVMRequest& r) {
         r.dns_servers = std::vector<std::string>{"1.1.1.1", "2606:4700:4700::1111"};
       },
       "invalid_cloud_init"},
      {"public address in use",
       [](CreateVMTest&, CreateVMRequest&) {
         AddDomain(PeerDomain("1b4e28ba-2fa1-41d2-883f-0016d3cca427", "185.10.20.10/28", "52:54:00:00:00:01"));
       },
       "network_identity_conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.domains.clear();
    fake_.domain_order.clear();
    fake_.calls.clear();
    network_available_ = true;
    PlaceTemplate(TemplateEntry());
    CreateVMRequest request = ValidRequest();
    c.change(*this, request);
    Result<VMMetadata> created = Create(request);
    ASSERT_FALSE(created);
    EXPECT_EQ(CodeOf(created.error()), c.code) << created.error().message();
    EXPECT_FALSE(operation::IsUncertain(created.error()));
    for (const std::string& call : fake_.calls) {
      EXPECT_EQ(call.find("Create"), std::string::npos) << call;
      EXPECT_EQ(call.find("Define"), std::string::npos) << call;
    }
    ExpectNothingLeft();
  }
}

TEST_F(CreateVMTest, OtherRevisionWithTheSameTokenIsAccepted) {
  PlaceTemplate(TemplateEntry(/*revision=*/9));
  Result<VMMetadata> created = Create(ValidRequest());
  EXPECT_TRUE(created) << created.error().message();
}

// A definite failure at each stage after the first artifact: the stage's
// code, not uncertain, and nothing that creation made is left.
TEST_F(CreateVMTest, DefiniteFailuresRollEverythingBack) {
  struct Case {
    const char* function;
    int code;
    int successes;
    const char* stage;
  };
  const Case cases[] = {
      {"virStorageVolGetInfo", VIR_ERR_INTERNAL_ERROR, 4, "template_capacity_failed"},
      {"virStorageVolCreateXMLFrom", VIR_ERR_INTERNAL_ERROR, 0, "storage_clone_failed"},
      {"virStorageVolResize", VIR_ERR_INTERNAL_ERROR, 0, "storage_clone_failed"},
      {"virStorageVolGetPath", VIR_ERR_INTERNAL_ERROR, 0, "storage_clone_failed"},
      {"virStorageVolCreateXML", VIR_ERR_INTERNAL_ERROR, 0, "seed_create_failed"},
      {"virStreamSend", VIR_ERR_INTERNAL_ERROR, 0, "seed_upload_failed"},
      {"virStorageVolGetPath", VIR_ERR_INTERNAL_ERROR, 1, "seed_create_failed"},
      {"virNWFilterDefineXML", VIR_ERR_INTERNAL_ERROR, 0, "nwfilter_define_failed"},
      {"virDomainDefineXML", VIR_ERR_INTERNAL_ERROR, 0, "domain_define_failed"},
      {"virDomainSetAutostart", VIR_ERR_INTERNAL_ERROR, 0, "domain_autostart_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.successes));
    fake_.failures.clear();
    fake_.failures[c.function] = FakeFailure{c.code, c.successes};
    Result<VMMetadata> created = Create(ValidRequest());
    ASSERT_FALSE(created);
    EXPECT_EQ(CodeOf(created.error()), c.stage) << created.error().message();
    EXPECT_FALSE(operation::IsUncertain(created.error())) << created.error().message();
    fake_.failures.clear();
    ExpectNothingLeft();
  }
}

TEST_F(CreateVMTest, TemplateOneByteLargerThanTheDiskIsRefused) {
  ImageTemplate entry = TemplateEntry();
  entry.virtual_size_bytes = (20ULL << 30) + 1;
  PlaceTemplate(entry);
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(CodeOf(created.error()), "template_capacity_failed");
  EXPECT_EQ(StageCauseCode(created.error()), "disk_smaller_than_template");

  entry.virtual_size_bytes = 20ULL << 30;  // equal is fine
  PlaceTemplate(entry);
  Result<VMMetadata> equal = Create(ValidRequest());
  EXPECT_TRUE(equal) << equal.error().message();
}

TEST_F(CreateVMTest, CloneThatKeepsTheWrongSizeAfterResizeIsDeleted) {
  fake_.resize_ignored = true;
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(CodeOf(created.error()), "storage_clone_failed");
  EXPECT_EQ(StageCauseCode(created.error()), "invalid_qcow2_volume");
  EXPECT_FALSE(operation::IsUncertain(created.error()));
  ExpectNothingLeft();
}

TEST_F(CreateVMTest, ExistingRootVolumeMakesTheCloneUncertainAndIsLeftAlone) {
  fake_.pools[std::string(kManagedPool)].volumes[RootVolumeName(kUuid)] =
      FakeVolume{.bytes = "precious", .capacity = 5, .format = "qcow2"};
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(CodeOf(created.error()), "storage_clone_failed");
  EXPECT_EQ(Volumes(kManagedPool).at(RootVolumeName(kUuid)).bytes, "precious");
  EXPECT_FALSE(host->Called("virStorageVolDelete " + RootVolumeName(kUuid)));
}

TEST_F(CreateVMTest, SeedCreateFailureProvenAbsentIsDefinite) {
  fake_.failures["virStorageVolCreateXML"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(CodeOf(created.error()), "seed_create_failed");
  EXPECT_FALSE(operation::IsUncertain(created.error()));
  EXPECT_TRUE(host->Called("virStoragePoolRefresh " + std::string(kSeedPool)));
}

TEST_F(CreateVMTest, UploadStoppedByTheContextLeavesTheSeedVolume) {
  // A definite send failure deletes the volume again; an ended context
  // (cancelled or past its deadline) is uncertain and leaves it.
  auto [ctx, cancel] = WithCancel(Background());
  fake_.failures["virStreamSend"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  Result<StorageVolume> seed = CreateSeedVolume(ctx, FakeApi(), FakeConnection(), kUuid, "image");
  ASSERT_FALSE(seed);
  EXPECT_FALSE(operation::IsUncertain(seed.error()));
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);

  fake_.failures.clear();
  fake_.calls.clear();
  cancel();
  seed = CreateSeedVolume(ctx, FakeApi(), FakeConnection(), kUuid, "image");
  ASSERT_FALSE(seed);
  EXPECT_TRUE(operation::IsUncertain(seed.error()));
  EXPECT_EQ(operation::ClassifyFailure(seed.error()).error.code, "result_unconfirmed");
  EXPECT_EQ(operation::ClassifyFailure(seed.error()).cause_code, "seed_upload_failed");
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 1u);
  EXPECT_FALSE(host->Called("virStorageVolDelete " + SeedVolumeName(kUuid)));
}

TEST_F(CreateVMTest, UploadRollbackThatFailsIsUncertain) {
  fake_.failures["virStreamSend"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  fake_.failures["virStorageVolDelete"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  Result<StorageVolume> seed = CreateSeedVolume(Background(), FakeApi(), FakeConnection(), kUuid, "image");
  ASSERT_FALSE(seed);
  EXPECT_TRUE(operation::IsUncertain(seed.error()));
  EXPECT_EQ(operation::ClassifyFailure(seed.error()).cause_code, "seed_upload_failed");
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 1u);
}

TEST_F(CreateVMTest, FilterDefineFailureWithTheFilterPresentIsUncertain) {
  fake_.filters[NetworkFilterName(kUuid)] = "<filter name='zarn-x'/>";
  fake_.failures["virNWFilterDefineXML"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "nwfilter_define_failed");
  // The volumes made before are still rolled back; the filter that may be
  // someone else's is not touched.
  EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);
  EXPECT_EQ(fake_.filters.count(NetworkFilterName(kUuid)), 1u);
}

TEST_F(CreateVMTest, DefineFailureWhileTheDomainMayExistKeepsEverything) {
  for (bool lookup_fails : {false, true}) {
    SCOPED_TRACE(lookup_fails ? "lookup fails" : "domain found");
    fake_.failures.clear();
    fake_.domains.clear();
    fake_.domain_order.clear();
    fake_.pools[std::string(kManagedPool)].volumes.clear();
    fake_.pools[std::string(kSeedPool)].volumes.clear();
    fake_.filters.clear();
    (void)traffic_->Remove(kUuid);
    fake_.failures["virDomainDefineXML"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
    fake_.define_failure_keeps_domain = !lookup_fails;
    if (lookup_fails) fake_.failures["virDomainLookupByUUIDString"] = FakeFailure{VIR_ERR_RPC, 0};
    Result<VMMetadata> created = Create(ValidRequest());
    ASSERT_FALSE(created);
    EXPECT_TRUE(operation::IsUncertain(created.error()));
    EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_define_failed");
    ExpectEverythingLeft();
  }
}

TEST_F(CreateVMTest, AutostartFailureWhoseAbsenceCannotBeProvenKeepsEverything) {
  fake_.failures["virDomainSetAutostart"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  fake_.failures["virDomainLookupByUUIDString"] = FakeFailure{VIR_ERR_RPC, 0};
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_autostart_failed");
  ExpectEverythingLeft();
}

TEST_F(CreateVMTest, AutostartFailureWithAFailedUndefineIsUncertainButRollsBack) {
  fake_.failures["virDomainSetAutostart"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  fake_.failures["virDomainUndefineFlags"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  // The undefine reports a failure, yet libvirt says the domain is gone.
  fake_.define_failure_keeps_domain = false;
  fake_.failures["virDomainLookupByUUIDString"] = FakeFailure{VIR_ERR_NO_DOMAIN, 0};
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_autostart_failed");
  EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);
  EXPECT_EQ(fake_.filters.count(NetworkFilterName(kUuid)), 0u);
  EXPECT_FALSE(traffic_->Contains(kUuid));
}

TEST_F(CreateVMTest, StartAndVerificationFailuresAreUncertainAndKeepEverything) {
  struct Case {
    const char* function;
    int successes;
    const char* cause_code;
  };
  const Case cases[] = {
      {"virDomainCreate", 0, "domain_start_failed"},
      {"virDomainGetAutostart", 0, "libvirt_error"},
      {"virNWFilterGetXMLDesc", 0, "libvirt_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    fake_.failures.clear();
    fake_.domains.clear();
    fake_.domain_order.clear();
    fake_.pools[std::string(kManagedPool)].volumes.clear();
    fake_.pools[std::string(kSeedPool)].volumes.clear();
    fake_.filters.clear();
    fake_.failures[c.function] = FakeFailure{VIR_ERR_INTERNAL_ERROR, c.successes};
    Result<VMMetadata> created = Create(ValidRequest());
    ASSERT_FALSE(created);
    EXPECT_TRUE(operation::IsUncertain(created.error()));
    EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, c.cause_code) << created.error().message();
    EXPECT_EQ(fake_.domains.count(kUuid), 1u);
    ExpectEverythingLeft();
  }
}

TEST_F(CreateVMTest, FailedFilterRollbackIsUncertainWithTheStageCodeAndVolumesStillGo) {
  fake_.failures["virDomainDefineXML"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  fake_.failures["virNWFilterUndefine"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_define_failed");
  EXPECT_EQ(fake_.filters.count(NetworkFilterName(kUuid)), 1u);
  EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);
  EXPECT_FALSE(traffic_->Contains(kUuid));
}

TEST_F(CreateVMTest, TrafficEntryThatExistedBeforeIsKept) {
  ASSERT_TRUE(traffic_->Initialize(kUuid, clock_.Now()));
  fake_.failures["virDomainDefineXML"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_EQ(CodeOf(created.error()), "domain_define_failed");
  EXPECT_TRUE(traffic_->Contains(kUuid));
}

TEST_F(CreateVMTest, FailedTrafficRemovalMakesTheOutcomeUncertain) {
  // The traffic file turns unreadable after the baseline was recorded, so
  // the rollback cannot remove the new entry.
  fake_.before_define = [this] { std::ofstream(root_ + "/journal.traffic.json") << "not json"; };
  fake_.failures["virDomainDefineXML"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  Result<VMMetadata> created = Create(ValidRequest());
  ASSERT_FALSE(created);
  EXPECT_TRUE(operation::IsUncertain(created.error()));
  EXPECT_EQ(operation::ClassifyFailure(created.error()).cause_code, "domain_define_failed");
  EXPECT_NE(created.error().message().find("unused VM traffic baseline could not be removed"), std::string::npos)
      << created.error().message();
  // The other rollbacks still ran.
  EXPECT_EQ(fake_.filters.count(NetworkFilterName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kSeedPool).count(SeedVolumeName(kUuid)), 0u);
  EXPECT_EQ(Volumes(kManagedPool).count(RootVolumeName(kUuid)), 0u);
}

// ---- the network identity check ----

TEST_F(CreateVMTest, NetworkIdentityConflicts) {
  const std::string other = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const std::string mac = VMMACAddress(kUuid);
  std::string upper_mac = mac;
  for (char& ch : upper_mac) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string domain_xml;
    bool conflict;
  } cases[] = {
      {"same address, other prefix", PeerDomain(other, "185.10.20.10/28", "52:54:00:00:00:01"), true},
      {"other address", PeerDomain(other, "185.10.20.11/24", "52:54:00:00:00:01"), false},
      {"same MAC in upper case", PeerDomain(other, "185.10.20.11/24", upper_mac), true},
      {"own domain in upper case", PeerDomain(kUpperUuid, "185.10.20.10/24", mac), false},
      {"unmanaged domain with the MAC",
       "<domain type='kvm'><name>x</name><uuid>" + other + "</uuid><devices><interface type='bridge'><mac address='" +
           mac + "'/></interface></devices></domain>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.domains.clear();
    fake_.domain_order.clear();
    AddDomain(c.domain_xml);
    Result<bool> conflict =
        NetworkIdentityConflict(Background(), FakeApi(), FakeConnection(), kUuid, mac, "185.10.20.10/24");
    ASSERT_TRUE(conflict) << conflict.error().message();
    EXPECT_EQ(*conflict, c.conflict);
  }
}

TEST_F(CreateVMTest, NetworkIdentityFailures) {
  Result<bool> bad = NetworkIdentityConflict(Background(), FakeApi(), FakeConnection(), kUuid, "02:00:00:00:00:01",
                                             "185.10.20.300/24");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "invalid_public_ip");

  // A managed domain whose element does not validate stops the check.
  ManagedMetadata broken = managed_domain_testing::GoodMetadata();
  broken.root_volume = "someone-else.qcow2";
  AddDomain(managed_domain_testing::DomainXml(broken, "", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
  Result<bool> stopped =
      NetworkIdentityConflict(Background(), FakeApi(), FakeConnection(), kUuid, "02:00:00:00:00:01", "185.10.20.10/24");
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), ErrConflict())) << stopped.error().message();

  fake_.failures["virConnectListAllDomains"] = FakeFailure{VIR_ERR_INTERNAL_ERROR, 0};
  Result<bool> unlisted =
      NetworkIdentityConflict(Background(), FakeApi(), FakeConnection(), kUuid, "02:00:00:00:00:01", "185.10.20.10/24");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(MessageOf(unlisted.error()), "list domains for network identity validation failed");
}

// ---- verification ----

class VerifyCreatedDomainTest : public CreateVMTest {
 protected:
  // Defines the domain that creation would, started and autostarted, and
  // the filter; returns its handle.
  Domain Created(const std::function<void(std::string&)>& edit_xml = nullptr) {
    Result<VMMetadata> created = Create(ValidRequest());
    EXPECT_TRUE(created) << created.error().message();
    if (edit_xml) edit_xml(fake_.domains.at(kUuid).xml);
    return OwnDomain(FakeApi(), FakeDomainLookupByUUIDString(FakeConnection(), kUuid));
  }

  Result<void> Verify(const Domain& domain, const CreateVMRequest& request = ValidRequest()) {
    return VerifyCreatedDomain(FakeApi(), FakeConnection(), domain.get(), NetworkFilterName(kUuid), VMMACAddress(kUuid),
                               request);
  }
};

void ReplaceFirst(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

TEST_F(VerifyCreatedDomainTest, NamesEachMismatch) {
  {
    Domain domain = Created();
    EXPECT_TRUE(Verify(domain));
    fake_.domains.at(kUuid).autostart = 0;
    Result<void> verified = Verify(domain);
    ASSERT_FALSE(verified);
    EXPECT_EQ(CodeOf(verified.error()), "libvirt_error");
    EXPECT_EQ(MessageOf(verified.error()), "verify domain autostart failed");
    fake_.domains.at(kUuid).autostart = 1;
    fake_.domains.at(kUuid).active = false;
    verified = Verify(domain);
    ASSERT_FALSE(verified);
    EXPECT_EQ(MessageOf(verified.error()), "verify newly created domain state failed");
    fake_.domains.at(kUuid).active = true;
  }
  struct Case {
    const char* name;
    std::function<void(CreateVMRequest&)> change_request;
    const char* code;
    const char* message;
  } cases[] = {
      {"display name", [](CreateVMRequest& r) { r.name = "web-2"; }, "create_observation_mismatch",
       "new domain identity or network metadata did not match the requested intent"},
      {"domain name", [](CreateVMRequest& r) { r.domain_name = "43:vm-0f8fad5bd9cb"; }, "create_observation_mismatch",
       "new domain identity or network metadata did not match the requested intent"},
      {"prefix length", [](CreateVMRequest& r) { r.public_ip_cidr = "185.10.20.10/25"; }, "create_observation_mismatch",
       "new domain identity or network metadata did not match the requested intent"},
      {"pool key", [](CreateVMRequest& r) { r.public_pool_key = std::string(32, 'b'); }, "create_observation_mismatch",
       "new domain identity or network metadata did not match the requested intent"},
      {"policy digest", [](CreateVMRequest& r) { r.platform_network_policy_snapshot.digest = std::string(64, 'f'); },
       "firewall_observation_mismatch", "new domain platform policy metadata did not match the requested snapshot"},
      {"upper-case UUID", [](CreateVMRequest& r) { r.uuid = kUpperUuid; }, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Domain domain = OwnDomain(FakeApi(), FakeDomainLookupByUUIDString(FakeConnection(), kUuid));
    CreateVMRequest request = ValidRequest();
    c.change_request(request);
    Result<void> verified = Verify(domain, request);
    if (c.code == nullptr) {
      EXPECT_TRUE(verified) << verified.error().message();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(CodeOf(verified.error()), c.code);
    EXPECT_EQ(MessageOf(verified.error()), c.message);
  }
}

TEST_F(VerifyCreatedDomainTest, InterfaceAndFilterBinding) {
  const std::string filter_ref = "<filterref filter=\"" + NetworkFilterName(kUuid) + "\">";
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    const char* code;
    const char* message;
  } cases[] = {
      {"two interfaces",
       [](std::string& xml) {
         ReplaceFirst(xml, "</devices>", "<interface type='network'><source network='default'/></interface></devices>");
       },
       "create_observation_mismatch", "new domain identity or network metadata did not match the requested intent"},
      {"other MAC", [](std::string& xml) { ReplaceFirst(xml, VMMACAddress(kUuid), "02:00:00:00:00:99"); },
       "firewall_observation_mismatch", "new domain did not attach the expected network filter"},
      {"other filter", [&](std::string& xml) { ReplaceFirst(xml, filter_ref, "<filterref filter=\"clean-traffic\">"); },
       "firewall_observation_mismatch", "new domain did not attach the expected network filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.domains.clear();
    fake_.domain_order.clear();
    fake_.pools[std::string(kManagedPool)].volumes.clear();
    fake_.pools[std::string(kSeedPool)].volumes.clear();
    fake_.filters.clear();
    (void)traffic_->Remove(kUuid);
    Domain domain = Created(c.edit);
    Result<void> verified = Verify(domain);
    ASSERT_FALSE(verified);
    EXPECT_EQ(CodeOf(verified.error()), c.code);
    EXPECT_EQ(MessageOf(verified.error()), c.message);
  }
}

TEST_F(CreateVMTest, ManagedFilterContent) {
  const std::string name = NetworkFilterName(kUuid);
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> rules;
    const char* message;  // null: passes
  } cases[] = {
      {"single quotes",
       "<filter><filterref filter='clean-traffic'/><rule comment='a'/><rule comment='b'/></filter>",
       {"a", "b"},
       nullptr},
      {"double quotes", "<filter><filterref filter=\"clean-traffic\"/><rule comment=\"a\"/></filter>", {"a"}, nullptr},
      {"no rules", "<filter><filterref filter='clean-traffic'/></filter>", {}, nullptr},
      {"no baseline",
       "<filter><rule comment='a'/></filter>",
       {"a"},
       "new VM filter is missing the platform clean-traffic baseline"},
      {"second of three missing",
       "<filter><filterref filter='clean-traffic'/><rule comment='a'/><rule comment='c'/></filter>",
       {"a", "b", "c"},
       "new VM filter is missing a platform policy rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.filters[name] = c.document;
    PlatformNetworkPolicySnapshot snapshot;
    std::vector<PlatformNetworkPolicyRule> rules;
    for (const std::string& id : c.rules) rules.push_back(PlatformRule(id));
    snapshot.rules = rules;
    Result<void> verified = VerifyManagedFilter(FakeApi(), FakeConnection(), name, snapshot);
    if (c.message == nullptr) {
      EXPECT_TRUE(verified) << verified.error().message();
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(CodeOf(verified.error()), "firewall_observation_mismatch");
    EXPECT_EQ(MessageOf(verified.error()), c.message);
  }
  fake_.filters.clear();
  Result<void> missing = VerifyManagedFilter(FakeApi(), FakeConnection(), name, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeOf(missing.error()), "firewall_filter_not_found");
}

// ---- network resolution ----

TEST_F(CreateVMTest, ResolvePublicNetworkFillsOnlyTheMatchingSource) {
  CreateVMRequest request = ValidRequest();
  Result<NetworkAttachment> bridge = ResolvePublicNetwork(Background(), Host(), request);
  ASSERT_TRUE(bridge) << bridge.error().message();
  EXPECT_EQ(bridge->bridge, "br0");
  EXPECT_EQ(bridge->network, "");
  EXPECT_EQ(bridge->mac, "");

  request.network = "network:default";
  Result<NetworkAttachment> network = ResolvePublicNetwork(Background(), Host(), request);
  ASSERT_TRUE(network) << network.error().message();
  EXPECT_EQ(network->network, "default");
  EXPECT_EQ(network->bridge, "");

  request.public_ip_cidr = "198.51.100.10/24";  // outside the pool
  Result<NetworkAttachment> outside = ResolvePublicNetwork(Background(), Host(), request);
  ASSERT_FALSE(outside);
  EXPECT_EQ(CodeOf(outside.error()), "public_ip_outside_pool");
}

}  // namespace
}  // namespace zarn::hypervisor
