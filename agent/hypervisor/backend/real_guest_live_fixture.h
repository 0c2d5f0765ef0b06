// Test support (tests only): a real guest created by the system, for live
// tests that need a guest to react: the fixed pools over a throw-away
// directory tree, the test guest of scripts/guest-image placed as a
// template, a transient isolated network, and a VM created from the
// template through the backend's CreateVM, converted to QEMU's software
// emulation (testing/guest/software_emulation.h: this host's KVM cannot
// boot a Linux kernel) and booted until its guest agent answers.
//
//   class MyLiveTest : public real_guest::RealGuestLiveTest {};
//   TEST_F(MyLiveTest, ...) { ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest()); ... Backend() ... uuid_ ... }
//
// Skips when the host already has fixed storage pools; everything the
// fixture made (domain, volumes, filter, template, pools, network,
// directory) goes again after each test. LoadAllowance raises time targets
// on a loaded machine.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/lifecycle/delete.h"
#include "agent/hypervisor/storage/pool_configuration.h"
#include "agent/hypervisor/storage_pools.h"
#include "base/json/tree.h"
#include "testing/guest/guest_agent.h"
#include "testing/guest/guest_template.h"
#include "testing/guest/software_emulation.h"

namespace zarn::hypervisor::real_guest {

namespace fs = std::filesystem;
namespace guest = ::zarn::testing;
using testing::AnyFixedPoolDefined;
using testing::FreshUuid;
using testing::RemoveFixedPoolsUnder;
using testing::RunShell;
using testing::ShellQuote;
using testing::Virsh;

inline constexpr double kAgentTargetSeconds = 15.0;
inline constexpr double kPowerOffTargetSeconds = 3.0;
inline constexpr const char* kGuestReport = "/run/guest-report";

// The factor on the targets: 1.5 when the machine is loaded, that is when
// its 1-minute load average exceeds half its CPUs (other work then competes
// with the guest's emulation threads), else 1.
inline double LoadAllowance() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const double cpus = static_cast<double>(std::thread::hardware_concurrency());
  if (load <= cpus / 2) return 1.0;
  fmt::print("machine loaded (load average {:.1f} on {} CPUs): targets raised by half\n", load, cpus);
  return 1.5;
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

inline std::string StringMember(const json::Value& object, std::string_view name) {
  const json::Value* member = object.Find(name);
  return member != nullptr && member->AsString() != nullptr ? *member->AsString() : "";
}

// The seed volume as the system wrote it, read without the system: the
// volume downloaded by virsh, its files listed and extracted by isoinfo.
struct SeedReading {
  std::map<std::string, std::string> digests;  // file name -> SHA-256
  std::string hostname;                        // meta-data's local-hostname
  std::vector<std::string> addresses;          // network-config's first ethernets entry
};

inline Result<SeedReading> ReadSeedVolume(const std::string& uuid, const std::string& directory) {
  const std::string image = directory + "/seed-" + uuid + ".iso";
  if (Result<std::string> downloaded = Virsh("vol-download --pool " + std::string(kSeedPool) + " " +
                                             ShellQuote(SeedVolumeName(uuid)) + " " + ShellQuote(image));
      !downloaded) {
    return Fail(downloaded.error());
  }
  Result<std::string> listing = RunShell("isoinfo -R -f -i " + ShellQuote(image));
  if (!listing) return Fail(listing.error());
  SeedReading seed;
  std::istringstream lines(*listing);
  for (std::string path; std::getline(lines, path);) {
    if (path.empty() || path[0] != '/') continue;
    const std::string extract = "isoinfo -R -i " + ShellQuote(image) + " -x " + ShellQuote(path);
    Result<std::string> digest = RunShell(extract + " | sha256sum | cut -d' ' -f1");
    Result<std::string> content = RunShell(extract);
    if (!digest || !content) return Fail(NewError("cannot extract " + path + " from the seed volume"));
    const std::string name = path.substr(1);
    seed.digests[name] = Trimmed(*digest);
    Result<json::Value> document = json::ParseValue(*content);
    if (name == "meta-data" && document) seed.hostname = StringMember(*document, "local-hostname");
    if (name != "network-config" || !document) continue;
    const json::Value* ethernets = document->Find("ethernets");
    if (ethernets == nullptr || ethernets->AsObject() == nullptr || ethernets->AsObject()->empty()) continue;
    const json::Value* addresses = ethernets->AsObject()->front().value.Find("addresses");
    if (addresses == nullptr || addresses->AsArray() == nullptr) continue;
    for (const json::Value& address : *addresses->AsArray()) {
      if (address.AsString() != nullptr) seed.addresses.push_back(*address.AsString());
    }
  }
  return seed;
}

// The seed digests the guest reported at boot (its "seed-file" lines), by
// file name.
inline std::map<std::string, std::string> ReportedSeedDigests(const guest::GuestReport& report) {
  std::map<std::string, std::string> digests;
  for (const std::string& line : report.Values("seed-file")) {
    const size_t space = line.find(' ');
    digests[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return digests;
}

class RealGuestLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<const LibvirtApi*> loaded = LoadLibvirtApi();
    ASSERT_TRUE(loaded) << loaded.error().message();
    Result<void> loop = StartLibvirtEventLoop(**loaded);
    ASSERT_TRUE(loop) << loop.error().message();
  }

  void SetUp() override {
    if (AnyFixedPoolDefined()) GTEST_SKIP() << "the host already has fixed storage pools; not touching them";
    Result<testing::SystemLibvirt> libvirt = testing::OpenSystemLibvirt();
    ASSERT_TRUE(libvirt) << libvirt.error().message();
    api_ = libvirt->api;
    conn_ = std::move(libvirt->conn);

    Result<std::string> root = testing::MakeReachableTempDir("zarn-test-real-guest");
    ASSERT_TRUE(root) << root.error().message();
    root_ = *root;
    const StorageConfigurationRequest storage = testing::MakeStorageDirectories(root_);
    const std::vector<std::string> roots = {root_};
    Result<StorageConfigurationResult> configured =
        ConfigureStoragePools(Background(), *api_, conn_.get(), roots, root_ + "/journal.storage-config.lock", storage);
    ASSERT_TRUE(configured) << configured.error().message();
    pools_configured_ = true;
    template_id_ = "guest-" + std::to_string(getpid());
    Result<ImageTemplate> entry =
        guest::PlaceTestGuestTemplate(*api_, conn_.get(), storage.template_directory, template_id_);
    ASSERT_TRUE(entry) << entry.error().message();
    template_ = *entry;

    // A transient isolated network (no addresses on the host side).
    network_ = "zarn-guest-" + std::to_string(getpid());
    const std::string network_xml = root_ + "/network.xml";
    std::ofstream(network_xml) << "<network><name>" << network_ << "</name><bridge name='zrg"
                               << getpid() % 1000000 << "' stp='on' delay='0'/></network>";
    Result<std::string> network = Virsh("net-create " + ShellQuote(network_xml));
    ASSERT_TRUE(network) << network.error().message();
    network_created_ = true;

    local_.firmware_loader = testing::kSeaBiosLoader;
    local_.firmware_nvram_template = root_ + "/vars-template.fd";
    std::ofstream(local_.firmware_nvram_template, std::ios::binary) << std::string(256 * 1024, '\0');
    fs::permissions(local_.firmware_nvram_template, fs::perms(0644));
    local_.nvram_directory = testing::MakeReachableDir(root_ + "/nvram");
    local_.traffic_state_path = root_ + "/journal.traffic.json";
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open(local_.traffic_state_path);
    ASSERT_TRUE(traffic) << traffic.error().message();
    traffic_ = std::shared_ptr<TrafficStore>(std::move(*traffic));
  }

  void TearDown() override {
    if (!uuid_.empty()) {
      (void)Virsh("destroy " + uuid_);
      (void)Virsh("undefine --nvram " + uuid_);
      (void)Virsh("vol-delete --pool " + std::string(kManagedPool) + " " + RootVolumeName(uuid_));
      (void)Virsh("vol-delete --pool " + std::string(kSeedPool) + " " + SeedVolumeName(uuid_));
      (void)Virsh("nwfilter-undefine " + NetworkFilterName(uuid_));
    }
    if (pools_configured_) {
      (void)Virsh("vol-delete --pool " + std::string(kTemplatePool) + " " + TemplateVolumeName(template_id_));
      (void)Virsh("vol-delete --pool " + std::string(kTemplatePool) + " " + TemplateMetadataVolumeName(template_id_));
      RemoveFixedPoolsUnder(root_);
    }
    if (network_created_) (void)Virsh("net-destroy " + ShellQuote(network_));
    if (!root_.empty()) fs::remove_all(root_);
  }

  LibvirtBackend Backend() {
    return LibvirtBackend(*api_, conn_.get(), local_, traffic_, /*local_version=*/0, /*daemon_version=*/0);
  }

  // Creates a VM from the test guest through the backend, converts it to
  // software emulation and waits for its guest agent (within the target);
  // prints the time from the start to the agent's first answer.
  void CreateAndBootGuest() {
    ASSERT_NO_FATAL_FAILURE(CreateGuest());
    const std::string metadata_before = ManagedMetadataText();
    Result<void> converted = guest::ConvertToSoftwareEmulation(*api_, conn_.get(), uuid_);
    ASSERT_TRUE(converted) << converted.error().message();
    const double limit = kAgentTargetSeconds * LoadAllowance();
    Result<double> answered = guest::WaitForGuestAgent(uuid_, limit);
    ASSERT_TRUE(answered) << answered.error().message();
    fmt::print("guest agent answered {:.2f} s after start (target {:.1f} s)\n", *answered, limit);

    EXPECT_FALSE(metadata_before.empty());
    EXPECT_EQ(ManagedMetadataText(), metadata_before) << "the conversion must keep the managed metadata";
  }

  // Creates a VM from the test guest through the backend (creation starts
  // it as a KVM guest, which does not boot here).
  void CreateGuest() {
    uuid_ = FreshUuid();
    CreateVMRequest request;
    request.uuid = uuid_;
    request.domain_name = LibvirtDomainName(81, uuid_).value();
    request.source = "cloud";
    request.name = "real-guest";
    request.hostname = "real-guest-" + std::to_string(getpid()) + ".example.com";
    request.vcpu = 2;
    request.memory_mib = 256;
    request.disk_gib = 1;
    request.bandwidth_mbps = 100;
    request.network = "network:" + network_;
    request.template_id = template_.id;
    request.template_revision = template_.revision;
    request.template_generation_token = template_.generation_token;
    request.root_password = "Guest-Secret-1";
    request.public_pool_key = std::string(32, 'e');
    request.public_pool_cidr = "185.78.0.0/24";
    request.public_ip_cidr = "185.78.0." + std::to_string(10 + getpid() % 200) + "/24";
    request.gateway = "185.78.0.1";
    request.dns_servers = std::vector<std::string>{"1.1.1.1"};
    request.platform_network_policy_snapshot = testing::SmtpPolicy(1, "Block SMTP");
    request_ = request;
    Result<VMMetadata> created = Backend().CreateVM(Background(), request);
    ASSERT_TRUE(created) << created.error().message();
  }

  // The <metadata> element of the persistent definition, as virsh shows it.
  std::string ManagedMetadataText() {
    const std::string xml = Virsh("dumpxml --inactive " + uuid_).value_or("");
    const size_t begin = xml.find("<metadata>");
    const size_t end = xml.find("</metadata>");
    if (begin == std::string::npos || end == std::string::npos) return "";
    return xml.substr(begin, end - begin);
  }

  // The agent's guest-fsfreeze-status.
  std::string FreezeStatus() {
    Result<json::Value> status = guest::GuestAgentCommand(uuid_, R"({"execute":"guest-fsfreeze-status"})");
    return status && status->AsString() != nullptr ? *status->AsString() : "";
  }

  std::string DomainState() { return Trimmed(Virsh("domstate " + uuid_).value_or("")); }

  const LibvirtApi* api_ = nullptr;
  Connection conn_;
  std::string root_;
  bool pools_configured_ = false;
  std::string template_id_;
  ImageTemplate template_;
  std::string network_;
  bool network_created_ = false;
  LocalConfig local_;
  std::shared_ptr<TrafficStore> traffic_;
  std::string uuid_;
  CreateVMRequest request_;
};

}  // namespace zarn::hypervisor::real_guest
