// Test support (tests only): a fixture for tests against the running libvirt
// daemon ("qemu:///system") around two domains: a managed blank guest (a
// qcow2 disk without an operating system, booted by SeaBIOS; defined, not
// started) and an unmanaged domain beside it.
//
//   class PowerLiveTest : public testing::BlankGuestLiveTest {
//    protected:
//     PowerLiveTest() : BlankGuestLiveTest({.name = "power-live", .owner_id = 77, .unmanaged_metadata = "",
//                                           .start_event_loop = false}) {}
//   };
//   TEST_F(PowerLiveTest, Starts) { ... api_, conn_.get(), managed_uuid_ ... }
//
// Each test gets fresh UUIDs and a directory QEMU can reach for the guest's
// disk and firmware variables; both domains and the directory go again
// after it. Skips when the daemon is not reachable.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "agent/hypervisor/admission.h"
#include "agent/hypervisor/domain/test_domains.h"
#include "agent/hypervisor/domain/xml.h"
#include "agent/hypervisor/libvirt/api.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/event_loop.h"
#include "agent/hypervisor/libvirt/handles.h"
#include "agent/hypervisor/libvirt/lookups.h"
#include "agent/hypervisor/libvirt/storage_test_pool.h"

namespace zarn::hypervisor::testing {

struct BlankGuestLiveSetup {
  // The guest's display name; "zarn-<name>" also names the unmanaged domain
  // (with a UUID prefix) and the directory.
  std::string name;
  int64_t owner_id = 0;
  // The content of the unmanaged domain's <metadata>; none when empty.
  std::string unmanaged_metadata;
  // Starts the process's libvirt event loop before the connection opens:
  // stream events reach only connections opened after it started.
  bool start_event_loop = false;
};

class BlankGuestLiveTest : public ::testing::Test {
 protected:
  explicit BlankGuestLiveTest(BlankGuestLiveSetup setup) : setup_(std::move(setup)) {}

  void SetUp() override {
    if (!RunShell("virsh -c qemu:///system version >/dev/null 2>&1")) GTEST_SKIP() << "libvirt daemon not reachable";
    Result<const LibvirtApi*> api = LoadLibvirtApi();
    ASSERT_TRUE(api.has_value()) << api.error().message();
    api_ = *api;
    if (setup_.start_event_loop) {
      ASSERT_TRUE(StartLibvirtEventLoop(*api_).has_value());
    }
    Result<Connection> conn = OpenLibvirtConnection(*api_, "qemu:///system");
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    conn_ = std::move(*conn);

    // QEMU runs as another user: the directory must be reachable.
    Result<std::string> directory = MakeReachableTempDir("zarn-" + setup_.name);
    ASSERT_TRUE(directory.has_value()) << directory.error().message();
    directory_ = *directory;
    managed_uuid_ = FreshUuid();
    unmanaged_uuid_ = FreshUuid();
    DefineManaged();
    DefineUnmanaged();
  }

  void TearDown() override {
    if (api_ != nullptr) {
      for (const std::string& uuid : {managed_uuid_, unmanaged_uuid_}) Remove(uuid);
    }
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  void Define(const std::string& xml) {
    Domain domain = OwnDomain(*api_, api_->virDomainDefineXML(conn_.get(), xml.c_str()));
    ASSERT_TRUE(domain) << CaptureLibvirtError(*api_, "virDomainDefineXML").message() << "\n" << xml;
  }

  // Powers the domain off if it runs and undefines it with its firmware
  // variables; nothing when it is not there.
  void Remove(const std::string& uuid) {
    Domain domain = OwnDomain(*api_, api_->virDomainLookupByUUIDString(conn_.get(), uuid.c_str()));
    if (!domain) return;
    if (api_->virDomainIsActive(domain.get()) == 1) api_->virDomainDestroyFlags(domain.get(), 0);
    api_->virDomainUndefineFlags(domain.get(), VIR_DOMAIN_UNDEFINE_NVRAM);
  }

  const LibvirtApi* api_ = nullptr;
  Connection conn_;
  std::filesystem::path directory_;
  std::string managed_uuid_;
  std::string managed_name_;  // the guest's libvirt name
  std::string unmanaged_uuid_;

 private:
  void DefineManaged() {
    const std::string disk = (directory_ / RootVolumeName(managed_uuid_)).string();
    Result<std::string> created = RunShell("qemu-img create -q -f qcow2 " + disk + " 64M 2>&1");
    ASSERT_TRUE(created.has_value()) << created.error().message();
    const std::string vars_template = (directory_ / "VARS.fd").string();
    std::ofstream(vars_template) << std::string(256 * 1024, '\0');

    const DomainDefinition definition =
        BlankGuestDefinition({.uuid = managed_uuid_,
                              .owner_id = setup_.owner_id,
                              .display_name = setup_.name,
                              .root_disk_path = disk,
                              .nvram_template = vars_template,
                              .nvram_path = (directory_ / (managed_uuid_ + "_VARS.fd")).string()});
    Result<std::string> xml = BuildDomainXML(definition);
    ASSERT_TRUE(xml.has_value()) << xml.error().message();
    Define(*xml);
    managed_name_ = definition.domain_name;
  }

  void DefineUnmanaged() {
    const std::string metadata =
        setup_.unmanaged_metadata.empty() ? "" : "<metadata>" + setup_.unmanaged_metadata + "</metadata>";
    Define(fmt::format("<domain type='kvm'><name>zarn-{}-{}</name><uuid>{}</uuid>"
                       "<memory unit='MiB'>128</memory><os><type arch='x86_64'>hvm</type></os>{}</domain>",
                       setup_.name, unmanaged_uuid_.substr(0, 8), unmanaged_uuid_, metadata));
  }

  const BlankGuestLiveSetup setup_;
};

}  // namespace zarn::hypervisor::testing
