// Test support (tests only): a real guest created by the system, for live
// tests against the libvirt daemon. The fixture configures the fixed
// storage pools over a throw-away directory tree (it skips when the host
// already has fixed pools), places the tiny Linux test guest of
// scripts/guest-image as a template, creates an isolated transient network
// and a traffic store; CreateAndBootGuest() creates a VM from the template
// through the backend's CreateVM, turns it into a software-emulated one
// (testing/guest/software_emulation.h: this host's KVM cannot boot a Linux
// kernel) and waits for its guest agent. Everything it made goes again
// after each test.
//
//   TEST_F(RealGuestLiveTest, Something) {
//     ASSERT_NO_FATAL_FAILURE(CreateAndBootGuest());
//     ... Backend(), uuid_, api_, conn_.get(), Virsh(...) ...
//   }
//
// Needs the libvirt daemon, isoinfo and the test guest images (built by
// scripts/guest-image when missing; a failure to build them fails the test).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/backend/libvirt_backend.h"
#include "agent/hypervisor/domain/definition.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/validators.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/live_test_support.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"
#include "agent/hypervisor/storage/pool_configuration.h"
#include "agent/hypervisor/storage_pools.h"
#include "base/json/tree.h"
#include "testing/guest/guest_agent.h"
#include "testing/guest/guest_template.h"
#include "testing/guest/software_emulation.h"

namespace zarn::hypervisor {
namespace testing {

// The target for the guest agent's first answer after the start.
inline constexpr double kAgentTargetSeconds = 15.0;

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


}  // namespace testing

class RealGuestLiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<const LibvirtApi*> loaded = LoadLibvirtApi();
    ASSERT_TRUE(loaded) << loaded.error().message();
    Result<void> loop = StartLibvirtEventLoop(**loaded);
    ASSERT_TRUE(loop) << loop.error().message();
  }

  void SetUp() override {
    if (testing::AnyFixedPoolDefined()) GTEST_SKIP() << "the host already has fixed storage pools; not touching them";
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
        ::zarn::testing::PlaceTestGuestTemplate(*api_, conn_.get(), storage.template_directory, template_id_);
    ASSERT_TRUE(entry) << entry.error().message();
    template_ = *entry;

    // A transient isolated network (no addresses on the host side).
    network_ = "zarn-guest-" + std::to_string(getpid());
    const std::string network_xml = root_ + "/network.xml";
    std::ofstream(network_xml) << "<network><name>" << network_ << "</name><bridge name='zrg"
                               << getpid() % 1000000 << "' stp='on' delay='0'/></network>";
    Result<std::string> network = testing::Virsh("net-create " + testing::ShellQuote(network_xml));
    ASSERT_TRUE(network) << network.error().message();
    network_created_ = true;

    local_.firmware_loader = testing::kSeaBiosLoader;
    local_.firmware_nvram_template = root_ + "/vars-template.fd";
    std::ofstream(local_.firmware_nvram_template, std::ios::binary) << std::string(256 * 1024, '\0');
    std::filesystem::permissions(local_.firmware_nvram_template, std::filesystem::perms(0644));
    local_.nvram_directory = testing::MakeReachableDir(root_ + "/nvram");
    local_.traffic_state_path = root_ + "/journal.traffic.json";
    Result<std::unique_ptr<TrafficStore>> traffic = TrafficStore::Open(local_.traffic_state_path);
    ASSERT_TRUE(traffic) << traffic.error().message();
    traffic_ = std::shared_ptr<TrafficStore>(std::move(*traffic));
  }

  void TearDown() override {
    if (!uuid_.empty()) {
      (void)testing::Virsh("destroy " + uuid_);
      (void)testing::Virsh("undefine --nvram " + uuid_);
      (void)testing::Virsh("vol-delete --pool " + std::string(kManagedPool) + " " + RootVolumeName(uuid_));
      (void)testing::Virsh("vol-delete --pool " + std::string(kSeedPool) + " " + SeedVolumeName(uuid_));
      (void)testing::Virsh("nwfilter-undefine " + NetworkFilterName(uuid_));
    }
    if (pools_configured_) {
      (void)testing::Virsh("vol-delete --pool " + std::string(kTemplatePool) + " " + TemplateVolumeName(template_id_));
      (void)testing::Virsh("vol-delete --pool " + std::string(kTemplatePool) + " " +
                           TemplateMetadataVolumeName(template_id_));
      testing::RemoveFixedPoolsUnder(root_);
    }
    if (network_created_) (void)testing::Virsh("net-destroy " + testing::ShellQuote(network_));
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  LibvirtBackend Backend() {
    return LibvirtBackend(*api_, conn_.get(), local_, traffic_, /*local_version=*/0, /*daemon_version=*/0);
  }

  // Creates a VM from the test guest through the backend, converts it to
  // software emulation and waits for its guest agent (within the target);
  // prints the time from the start to the agent's first answer.
  void CreateAndBootGuest() {
    uuid_ = testing::FreshUuid();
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

    const std::string metadata_before = ManagedMetadataText();
    Result<void> converted = ::zarn::testing::ConvertToSoftwareEmulation(*api_, conn_.get(), uuid_);
    ASSERT_TRUE(converted) << converted.error().message();
    const double limit = testing::kAgentTargetSeconds * testing::LoadAllowance();
    Result<double> answered = ::zarn::testing::WaitForGuestAgent(uuid_, limit);
    ASSERT_TRUE(answered) << answered.error().message();
    fmt::print("guest agent answered {:.2f} s after start (target {:.1f} s)\n", *answered, limit);

    EXPECT_FALSE(metadata_before.empty());
    EXPECT_EQ(ManagedMetadataText(), metadata_before) << "the conversion must keep the managed metadata";
  }

  // The <metadata> element of the persistent definition, as virsh shows it.
  std::string ManagedMetadataText() {
    const std::string xml = testing::Virsh("dumpxml --inactive " + uuid_).value_or("");
    const size_t begin = xml.find("<metadata>");
    const size_t end = xml.find("</metadata>");
    if (begin == std::string::npos || end == std::string::npos) return "";
    return xml.substr(begin, end - begin);
  }

  // The agent's guest-fsfreeze-status.
  std::string FreezeStatus() {
    Result<json::Value> status = ::zarn::testing::GuestAgentCommand(uuid_, R"({"execute":"guest-fsfreeze-status"})");
    return status && status->AsString() != nullptr ? *status->AsString() : "";
  }

  std::string DomainState() { return testing::Trimmed(testing::Virsh("domstate " + uuid_).value_or("")); }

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

}  // namespace zarn::hypervisor
