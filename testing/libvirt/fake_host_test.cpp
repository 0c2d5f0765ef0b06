/*
 * Drives a FakeHost through the libvirt function table it hands out, then compares the answers
 * with the host's own state, such as its domains, volumes and recorded calls. The Own helpers wrap
 * the returned handles and release them at scope end, which lets the tests check that the live
 * handle count comes back to zero. A failed call is followed directly by CaptureLibvirtError,
 * because a later successful call clears the last error. Faults and hooks are set on the host
 * before the calls they are meant to affect.
 */
#include "testing/libvirt/fake_host.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "agent/hypervisor/libvirt/error.h"
#include "agent/hypervisor/libvirt/handles.h"

namespace zarn::hypervisor {
namespace {

using testing::FakeError;
using testing::FakeHost;

// Kept in lower case because the tests also use it as a direct key into host_.domains.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string DomainXml(const std::string& uuid, const std::string& name) {
  // Both values go in unescaped, so they must not contain XML markup characters such as "<" or
  // "&".
  return "<domain type='kvm'><name>" + name + "</name><uuid>" + uuid + "</uuid></domain>";
}

// GoogleTest builds a new fixture for each test, so domains, faults and hooks set on host_ do not
// carry over to the next one.
class FakeHostTest : public ::testing::Test {
 protected:
  // This runs after the test body's locals are destroyed, so wrapped handles are already released.
  // A handle kept as a raw pointer has to be freed by hand before the body ends. The connection
  // from conn() is not part of the count.
  void TearDown() override { EXPECT_EQ(host_.LiveHandles(), 0); }

  const LibvirtApi& api() { return host_.Api(); }
  virConnectPtr conn() { return host_.Connection(); }

  FakeHost host_;
};

TEST_F(FakeHostTest, DomainsAreDefinedStartedStoppedAndUndefined) {
  // The UUID is given in upper case here and looked up in lower case below. This handle is held to
  // the end of the test, to see what it answers once the domain has been removed through another
  // one.
  Domain defined = OwnDomain(api(), api().virDomainDefineXML(conn(), DomainXml("0F8FAD5B-D9CB-469F-A165-70867728950E", "vm-1").c_str()));
  ASSERT_TRUE(defined);
  ASSERT_TRUE(host_.domains.contains(kUuid));  // kept under the lower-case UUID
  EXPECT_EQ(host_.domains.at(kUuid).name, "vm-1");

  Domain domain = OwnDomain(api(), api().virDomainLookupByUUIDString(conn(), kUuid));
  ASSERT_TRUE(domain);
  EXPECT_STREQ(api().virDomainGetName(domain.get()), "vm-1");
  EXPECT_EQ(api().virDomainIsActive(domain.get()), 0);
  EXPECT_EQ(api().virDomainCreate(domain.get()), 0);
  EXPECT_EQ(api().virDomainIsActive(domain.get()), 1);
  EXPECT_EQ(api().virDomainCreate(domain.get()), -1);  // already running
  // The error has to be captured before the next call, since the virDomainDestroyFlags and other
  // successes that follow would clear it.
  EXPECT_EQ(LibvirtErrorCode(CaptureLibvirtError(api(), "virDomainCreate")), VIR_ERR_OPERATION_INVALID);

  // A shutdown is left to the guest; a destroy stops it at once.
  EXPECT_EQ(api().virDomainShutdownFlags(domain.get(), VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN), 0);
  EXPECT_EQ(host_.LastFlags("virDomainShutdownFlags"), unsigned{VIR_DOMAIN_SHUTDOWN_ACPI_POWER_BTN});
  EXPECT_EQ(host_.domains.at(kUuid).state, VIR_DOMAIN_RUNNING);
  // The stopped domain stays in the map because it is still defined. A domain without a definition
  // would be dropped here, as ATransientDomainGoesWhenItStops shows.
  EXPECT_EQ(api().virDomainDestroyFlags(domain.get(), 0), 0);
  EXPECT_EQ(host_.domains.at(kUuid).state, VIR_DOMAIN_SHUTOFF);

  // Undefined, the domain is gone and its handles answer "no domain".
  EXPECT_EQ(api().virDomainUndefineFlags(domain.get(), VIR_DOMAIN_UNDEFINE_NVRAM), 0);
  EXPECT_TRUE(host_.domains.empty());
  // The undefine went through the other handle, so this shows that handles look the domain up at
  // each call instead of keeping their own copy of its name.
  EXPECT_EQ(api().virDomainGetName(defined.get()), nullptr);
  EXPECT_EQ(LibvirtErrorCode(CaptureLibvirtError(api(), "virDomainGetName")), VIR_ERR_NO_DOMAIN);
  EXPECT_EQ(api().virDomainLookupByUUIDString(conn(), kUuid), nullptr);

  // A call is recorded as the function name, a space and its subject, here the domain's UUID.
  EXPECT_TRUE(host_.Called(std::string("virDomainCreate ") + kUuid));
  // The refused second start counts as well as the successful first one.
  EXPECT_EQ(host_.CallCount("virDomainCreate"), 2);
}

TEST_F(FakeHostTest, DomainsAreListedInTheSetOrderThenByUuid) {
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  const std::string c = "00000000-0000-4000-8000-00000000000c";
  // Each domain is named after its UUID, so the list of names below shows the order directly.
  for (const std::string& uuid : {a, b, c}) host_.AddDomain(uuid, uuid, DomainXml(uuid, uuid));
  host_.domain_order = {c, "00000000-0000-4000-8000-0000000000ff"};  // a missing one is skipped
  virDomainPtr* array = nullptr;
  const int count = api().virConnectListAllDomains(conn(), &array, 0);
  // OwnList takes over the array and its elements, and is given the function that frees one
  // element.
  std::vector<Domain> domains = OwnList(array, count, api().virDomainFree);
  std::vector<std::string> names;
  for (const Domain& domain : domains) names.push_back(api().virDomainGetName(domain.get()));
  // The order list puts c first and its second entry matches no domain. The domains it leaves out,
  // a and b, then follow by UUID, giving c, a, b.
  EXPECT_EQ(names, (std::vector<std::string>{c, a, b}));
}

TEST_F(FakeHostTest, ATransientDomainGoesWhenItStops) {
  host_.AddDomain(kUuid, "vm-1", DomainXml(kUuid, "vm-1"), VIR_DOMAIN_RUNNING);
  Domain domain = OwnDomain(api(), api().virDomainLookupByUUIDString(conn(), kUuid));
  // Undefining a running domain only takes away its persistence: the entry survives, as the next
  // call shows, until the destroy stops it.
  EXPECT_EQ(api().virDomainUndefineFlags(domain.get(), 0), 0);
  EXPECT_EQ(api().virDomainIsPersistent(domain.get()), 0);
  EXPECT_EQ(api().virDomainDestroyFlags(domain.get(), 0), 0);
  EXPECT_TRUE(host_.domains.empty());
}

TEST_F(FakeHostTest, VolumesAreCreatedClonedUploadedDownloadedAndDeleted) {
  host_.AddPool("images", "/var/lib/images");
  StoragePool pool = OwnStoragePool(api(), api().virStoragePoolLookupByName(conn(), "images"));
  ASSERT_TRUE(pool);

  StorageVolume base = OwnStorageVolume(
      api(), api().virStorageVolCreateXML(pool.get(),
                                          "<volume><name>base.raw</name><capacity unit='KiB'>4</capacity>"
                                          "<target><format type='raw'/></target></volume>",
                                          0));
  ASSERT_TRUE(base);
  // The capacity is converted to bytes by its unit: 4 KiB is 4 * 1024 = 4096.
  EXPECT_EQ(host_.FindVolume("images", "base.raw")->capacity, 4096u);
  char* path = api().virStorageVolGetPath(base.get());
  EXPECT_STREQ(path, "/var/lib/images/base.raw");
  // The path is a string the caller owns and must free, unlike the name from virDomainGetName,
  // which belongs to the domain handle.
  std::free(path);

  // An upload writes the volume's bytes when the stream finishes.
  Stream upload = OwnStream(api(), api().virStreamNew(conn(), 0));
  // The upload covers offset 0 and length 5, which matches the five bytes of "hello" sent next.
  ASSERT_EQ(api().virStorageVolUpload(base.get(), upload.get(), 0, 5, 0), 0);
  EXPECT_EQ(api().virStreamSend(upload.get(), "hello", 5), 5);
  EXPECT_EQ(host_.FindVolume("images", "base.raw")->bytes, "");
  EXPECT_EQ(api().virStreamFinish(upload.get()), 0);
  EXPECT_EQ(host_.FindVolume("images", "base.raw")->bytes, "hello");

  // A clone carries the bytes and its own format.
  StorageVolume clone = OwnStorageVolume(
      api(), api().virStorageVolCreateXMLFrom(
                 pool.get(), "<volume><name>root.qcow2</name><target><format type='qcow2'/></target></volume>",
                 base.get(), 0));
  ASSERT_TRUE(clone);
  // The base volume is raw, so "qcow2" can only have come from the clone's own XML.
  EXPECT_EQ(host_.FindVolume("images", "root.qcow2")->format, "qcow2");

  // A download reads a range of the bytes, then the end.
  Stream download = OwnStream(api(), api().virStreamNew(conn(), 0));
  // Offset 1 and length 3 of "hello" select "ell". Reading it from the clone also proves that the
  // bytes were copied.
  ASSERT_EQ(api().virStorageVolDownload(clone.get(), download.get(), 1, 3, 0), 0);
  // Two bytes are fewer than the three in the range, so the download needs more than one receive:
  // "el", then "l", then 0 for the end.
  char buffer[2];
  EXPECT_EQ(api().virStreamRecv(download.get(), buffer, sizeof buffer), 2);
  EXPECT_EQ(std::string(buffer, 2), "el");
  EXPECT_EQ(api().virStreamRecv(download.get(), buffer, sizeof buffer), 1);
  // Only the first byte is checked, because this receive wrote one byte and the second still holds
  // what the previous one left.
  EXPECT_EQ(buffer[0], 'l');
  EXPECT_EQ(api().virStreamRecv(download.get(), buffer, sizeof buffer), 0);
  EXPECT_EQ(api().virStreamFinish(download.get()), 0);

  EXPECT_EQ(api().virStorageVolDelete(base.get(), 0), 0);
  EXPECT_EQ(host_.FindVolume("images", "base.raw"), nullptr);
  virStorageVolInfo info{};
  // Deleting the volume does not release the handle. It can still be passed to calls, which fail
  // because the volume no longer exists, and its wrapper still has to free it.
  EXPECT_EQ(api().virStorageVolGetInfo(base.get(), &info), -1);
  EXPECT_EQ(LibvirtErrorCode(CaptureLibvirtError(api(), "virStorageVolGetInfo")), VIR_ERR_NO_STORAGE_VOL);
}

TEST(FakeHostFaultTest, FaultsFailChosenCallsWithTheirError) {
  struct Case {
    const char* name;
    std::function<void(FakeHost&, const FakeError&)> inject;
    // Entry i is the expected outcome of lookup i + 1, where true means that the lookup fails.
    std::vector<bool> fails;  // of five lookups of "default"
  };
  // The lambdas below capture this string by reference, so it has to outlive the cases.
  const std::string lookup = "virNetworkLookupByName";
  // The optional numbers after the error are the first matching call to fail, counted from 1, and
  // how many calls fail from there. So 2, 1 fails the second alone, while 3 without a count fails
  // the third and all later ones.
  const Case cases[] = {
      {"every call", [&](FakeHost& h, const FakeError& e) { h.FailCall(lookup, e); }, {true, true, true, true, true}},
      {"the second only", [&](FakeHost& h, const FakeError& e) { h.FailCall(lookup, e, 2, 1); },
       {false, true, false, false, false}},
      {"from the third on", [&](FakeHost& h, const FakeError& e) { h.FailCall(lookup, e, 3); },
       {false, false, true, true, true}},
      {"on its subject", [&](FakeHost& h, const FakeError& e) { h.FailCallOn(lookup, "default", e); },
       {true, true, true, true, true}},
      {"on another subject", [&](FakeHost& h, const FakeError& e) { h.FailCallOn(lookup, "lab", e); },
       {false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    FakeHost host;
    // Both networks exist, so a failed lookup can only come from the injected fault.
    host.networks = {{"default", true}, {"lab", true}};
    const LibvirtApi& api = host.Api();
    // The case name doubles as the error message, which lets the check below prove that the
    // message comes back unchanged.
    c.inject(host, FakeError(VIR_ERR_RPC, VIR_FROM_RPC, c.name));
    for (size_t i = 0; i < c.fails.size(); ++i) {
      Network network = OwnNetwork(api, api.virNetworkLookupByName(host.Connection(), "default"));
      EXPECT_EQ(!network, c.fails[i]) << c.name << ", call " << i + 1;
      if (!network) {
        Error error = CaptureLibvirtError(api, "virNetworkLookupByName");
        const LibvirtError* node = FindNode<LibvirtError>(error);
        // This must stop the test on null, since node is dereferenced next.
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->code(), VIR_ERR_RPC);
        EXPECT_EQ(node->domain(), VIR_FROM_RPC);
        EXPECT_EQ(node->libvirt_message(), c.name);
      } else {
        EXPECT_EQ(api.virGetLastError(), nullptr) << "a successful call clears the last error";
      }
    }
    // The fixture's TearDown does not cover this test, so each host is checked here, after the
    // loop's wrappers have released their networks.
    EXPECT_EQ(host.LiveHandles(), 0);
  }
}

TEST_F(FakeHostTest, HooksRunAroundTheCall) {
  host_.AddDomain(kUuid, "vm-1", DomainXml(kUuid, "vm-1"), VIR_DOMAIN_RUNNING);
  std::vector<std::string> seen;
  // The domain vanishes between the lookup and the state read.
  host_.AfterCall("virDomainLookupByUUIDString", [&] {
    seen.push_back("after lookup");
    host_.domains.clear();
  });
  host_.BeforeCall("virDomainGetState", [&] { seen.push_back("before state"); });
  Domain domain = OwnDomain(api(), api().virDomainLookupByUUIDString(conn(), kUuid));
  ASSERT_TRUE(domain);
  int state = 0;
  int reason = 0;
  EXPECT_EQ(api().virDomainGetState(domain.get(), &state, &reason, 0), -1);
  EXPECT_EQ(LibvirtErrorCode(CaptureLibvirtError(api(), "virDomainGetState")), VIR_ERR_NO_DOMAIN);
  EXPECT_EQ(seen, (std::vector<std::string>{"after lookup", "before state"}));
}

TEST_F(FakeHostTest, EveryHandleIsCountedUntilReleased) {
  host_.AddDomain(kUuid, "vm-1", DomainXml(kUuid, "vm-1"));
  host_.domains.at(kUuid).snapshots = {{"s1", "<domainsnapshot/>"}, {"s2", "<domainsnapshot/>"}};
  host_.filters = {{"clean-traffic", "<filter name='clean-traffic'/>"}};
  {
    // The inner block ends the wrappers' lifetime early, so the drop to zero can be checked within
    // the test.
    Domain domain = OwnDomain(api(), api().virDomainLookupByUUIDString(conn(), kUuid));
    virDomainSnapshotPtr* array = nullptr;
    const int count = api().virDomainListAllSnapshots(domain.get(), &array, 0);
    std::vector<DomainSnapshot> snapshots = OwnList(array, count, api().virDomainSnapshotFree);
    EXPECT_EQ(snapshots.size(), 2u);
    NetworkFilter filter = OwnNetworkFilter(api(), api().virNWFilterLookupByName(conn(), "clean-traffic"));
    virConnectPtr opened = api().virConnectOpen("qemu:///system");
    // One domain, two snapshots, one filter and the opened connection make five. The fixture's own
    // connection is not counted.
    EXPECT_EQ(host_.LiveHandles(), 5);
    api().virConnectClose(opened);
    EXPECT_EQ(host_.LiveHandles(), 4);
  }
  EXPECT_EQ(host_.LiveHandles(), 0);
}

TEST_F(FakeHostTest, ReleasingAHandleTwiceFailsTheTest) {
  host_.AddPool("images", "/var/lib/images");
  // The pointer stays raw because a wrapper would free it once more at scope end.
  virStoragePoolPtr pool = api().virStoragePoolLookupByName(conn(), "images");
  EXPECT_EQ(api().virStoragePoolFree(pool), 0);
  // The host reports the second release as a GoogleTest failure. This macro absorbs it and passes
  // only if there is exactly one nonfatal failure containing the given text.
  EXPECT_NONFATAL_FAILURE(api().virStoragePoolFree(pool), "does not hold");
}

TEST_F(FakeHostTest, PoolsAnswerFromTheirState) {
  // The reference points at the host's own pool, so the changes below show up in what the handle
  // answers.
  testing::FakePool& images = host_.AddPool("images", "/var/lib/images");
  images.autostart = false;
  images.available = 42;
  images.volumes["a"] = {};
  StoragePool pool = OwnStoragePool(api(), api().virStoragePoolLookupByName(conn(), "images"));
  char* xml = api().virStoragePoolGetXMLDesc(pool.get(), 0);
  EXPECT_STREQ(xml, "<pool type='dir'><name>images</name><target><path>/var/lib/images</path></target></pool>");
  std::free(xml);
  // Starting from 1 makes the later 0 proof that the call wrote the value.
  int autostart = 1;
  EXPECT_EQ(api().virStoragePoolGetAutostart(pool.get(), &autostart), 0);
  EXPECT_EQ(autostart, 0);
  virStoragePoolInfo info{};
  EXPECT_EQ(api().virStoragePoolGetInfo(pool.get(), &info), 0);
  EXPECT_EQ(info.available, 42u);
  virStorageVolPtr* volumes = nullptr;
  const int count = api().virStoragePoolListAllVolumes(pool.get(), &volumes, 0);
  EXPECT_EQ(OwnList(volumes, count, api().virStorageVolFree).size(), 1u);
  EXPECT_EQ(api().virStoragePoolLookupByName(conn(), "missing"), nullptr);
  EXPECT_EQ(LibvirtErrorCode(CaptureLibvirtError(api(), "virStoragePoolLookupByName")), VIR_ERR_NO_STORAGE_POOL);
}

TEST_F(FakeHostTest, ConnectionsKeepTheirCallbacksUntilTheRegistrationEnds) {
  // The callbacks receive this struct as their opaque pointer, so it has to outlive the
  // registrations. The initial reason of -1 shows whether a close was reported.
  struct Seen {
    int closes = 0;
    int reason = -1;
    int freed = 0;
  } seen;
  // The lambdas capture nothing, which is what lets them convert to the plain function pointers
  // libvirt takes. Their state travels through opaque instead.
  auto on_close = [](virConnectPtr, int reason, void* opaque) {
    static_cast<Seen*>(opaque)->closes++;
    static_cast<Seen*>(opaque)->reason = reason;
  };
  auto on_free = [](void* opaque) { static_cast<Seen*>(opaque)->freed++; };
  auto on_event = [](virConnectPtr, virDomainPtr, void*) {};

  virConnectPtr opened = api().virConnectOpen("qemu:///system");
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(host_.OpenConnections(), std::vector<virConnectPtr>{opened});
  ASSERT_EQ(api().virConnectRegisterCloseCallback(opened, on_close, &seen, on_free), 0);
  EXPECT_EQ(api().virConnectRegisterCloseCallback(opened, on_close, &seen, on_free), -1);  // one at a time
  // The unary plus turns the lambda into a function pointer first, because the macro casts to
  // another function pointer type and a lambda cannot be cast there directly.
  const int id = api().virConnectDomainEventRegisterAny(opened, nullptr, VIR_DOMAIN_EVENT_ID_JOB_COMPLETED,
                                                        VIR_DOMAIN_EVENT_CALLBACK(+on_event), &seen, on_free);
  ASSERT_GT(id, 0);
  EXPECT_TRUE(host_.Called("virConnectDomainEventRegisterAny " + std::to_string(VIR_DOMAIN_EVENT_ID_JOB_COMPLETED)));
  // The close callback and the domain event make two. The refused second close callback added
  // nothing.
  EXPECT_EQ(host_.Registrations(), 2);

  // Dropping reports the close to the callback but ends neither the registrations nor the
  // connection, so both still have to be ended below.
  host_.DropConnections(VIR_CONNECT_CLOSE_REASON_EOF);
  EXPECT_EQ(seen.closes, 1);
  EXPECT_EQ(seen.reason, VIR_CONNECT_CLOSE_REASON_EOF);

  // Ending a registration frees its data; a callback that is not the
  // registered one is refused.
  EXPECT_EQ(api().virConnectDomainEventDeregisterAny(opened, id), 0);
  EXPECT_TRUE(host_.Called("virConnectDomainEventDeregisterAny " + std::to_string(id)));
  EXPECT_EQ(seen.freed, 1);
  // The id is spent after the first call. The refusal must not free the data again, which the
  // later total of 2 confirms.
  EXPECT_EQ(api().virConnectDomainEventDeregisterAny(opened, id), -1);
  EXPECT_EQ(api().virConnectUnregisterCloseCallback(opened, [](virConnectPtr, int, void*) {}), -1);
  EXPECT_EQ(api().virConnectUnregisterCloseCallback(opened, on_close), 0);
  EXPECT_EQ(seen.freed, 2);
  EXPECT_EQ(host_.Registrations(), 0);

  // The fault covers the first close only, so the retry below goes through.
  host_.FailCall("virConnectClose", FakeError(VIR_ERR_SYSTEM_ERROR), 1, 1);
  EXPECT_EQ(api().virConnectClose(opened), -1);  // a failed close keeps the connection
  EXPECT_EQ(host_.OpenConnections().size(), 1u);
  EXPECT_EQ(api().virConnectClose(opened), 0);
  EXPECT_TRUE(host_.OpenConnections().empty());
}

}  // namespace
}  // namespace zarn::hypervisor
