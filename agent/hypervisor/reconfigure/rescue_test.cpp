// Rescue mode on the fake libvirt host: the state in every state, entry,
// force start and exit with their refusals, failure classes and the
// libvirt answers they must survive.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/hypervisor/reconfigure/network_state.h"
#include "agent/hypervisor/reconfigure/rescue_host_fixture.h"
#include "agent/hypervisor/reconfigure/rescue_layout.h"
#include "agent/hypervisor/libvirt/error.h"
#include "agent/operation/failure.h"

namespace zarn::hypervisor {
namespace {

using rescue_testing::CodeAndMessage;
using rescue_testing::kOtherTemplateId;
using rescue_testing::kTemplateId;
using rescue_testing::kUuid;
using testing::FakeError;

class RescueTest : public rescue_testing::RescueHostTest {};

// The failure's class: "uncertain", "not applied" or "definite".
std::string ClassOf(const Error& error) {
  // Uncertainty is asked first, so an uncertain error is named as such whatever its effect flag
  // says. The flag only separates the two remaining classes.
  if (operation::IsUncertain(error)) return "uncertain";
  return operation::ClassifyFailure(error).effect_may_have_applied ? "definite" : "not applied";
}

// One string lets a test compare five fields at once. An empty template id prints as "template= ".
// The warning is not part of the string, so tests that care about it check it separately.
std::string Flags(const RescueState& s) {
  return fmt::format("active={} staged={} pending={} template={} suspended={}", s.active, s.staged,
                     s.pending_manual_restart, s.template_id, s.network_suspended);
}

// Gives one entry per interface in document order, with "none" for an interface that has no
// <link>. The XML must parse and must have a <devices> element, because neither is checked here.
std::vector<std::string> LinkStates(const std::string& domain_xml) {
  std::vector<std::string> states;
  xml::Document document = xml::Document::Parse(domain_xml).value();
  for (const xml::Element& interface : document.Root().FirstChild("devices")->Children("interface")) {
    std::optional<xml::Element> link = interface.FirstChild("link");
    states.push_back(link ? link->AttributeOr("state") : "none");
  }
  return states;
}

// ---- the state ----

TEST_F(RescueTest, NormalVmReadsNoRescueImage) {
  Result<RescueState> state = State();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(Flags(*state), "active=false staged=false pending=false template= suspended=false");
  // No recorded call may contain this text: the state of a VM outside rescue has to come from its
  // own definition, without a look at the rescue images.
  for (const std::string& call : host_->Calls()) EXPECT_EQ(call.find("zarn-cloud-rescue-isos"), std::string::npos);
}

// Suspended takes at least one interface and a down link on each of them. An interface without a
// <link> counts as up, so one of those beside a down one already gives false, and so does an empty
// interface list.
TEST_F(RescueTest, NetworkSuspendedNeedsEveryLinkDown) {
  const auto with_link = [](const std::string& mac, const std::string& link) {
    std::string interface = resize_testing::Interface(mac);
    // The link goes in just before the closing tag, and the lambda returns a copy, so the local
    // string may go out of scope.
    return interface.insert(interface.rfind("</interface>"), link);
  };
  const std::string down_a = with_link("52:54:00:aa:bb:01", "<link state='down'/>");
  const std::string down_b = with_link("52:54:00:aa:bb:02", "<link state='down'/>");
  struct Case {
    std::string name;
    std::string interfaces;
    bool suspended;
  } cases[] = {
      {"no interface", "", false},
      {"every link down", down_a + down_b, true},
      {"one without a link", down_a + resize_testing::Interface("52:54:00:aa:bb:02"), false},
      {"one up", down_a + with_link("52:54:00:aa:bb:02", "<link state='up'/>"), false},
  };
  for (const Case& c : cases) {
    VM().xml = DomainXml(c.interfaces);
    Result<RescueState> state = State();
    ASSERT_TRUE(state) << c.name << ": " << state.error().message();
    EXPECT_EQ(state->network_suspended, c.suspended) << c.name;
  }
}

// Takes one VM through the states in turn, each step building on the one before. Staged means that
// only the persistent definition carries the rescue marker; active means that the running
// definition carries the same marker too.
TEST_F(RescueTest, StateInEveryState) {
  // Staged and stopped.
  StageStopped();
  EXPECT_EQ(Flags(State().value()), fmt::format("active=false staged=true pending=true template={} suspended=false",
                                                kTemplateId));
  // Active: started on the rescue definition.
  ASSERT_TRUE(ForceStart());
  EXPECT_EQ(Flags(State().value()),
            fmt::format("active=true staged=false pending=false template={} suspended=false", kTemplateId));
  // Staged while the normal guest runs: the live definition has no marker.
  VM().live_xml = DomainXml();
  // Only the live XML was replaced, so the persistent one still holds the rescue marker. A guest
  // running without the marker means the rescue is waiting for a restart, hence pending=true
  // again.
  EXPECT_EQ(Flags(State().value()), fmt::format("active=false staged=true pending=true template={} suspended=false",
                                                kTemplateId));
  // A live marker naming another template is no state.
  VM().live_xml = MutateManagedMetadata(VM().xml, [](ManagedMetadata& m) -> Result<void> {
                    // The live XML is derived from the persistent one with just the template id
                    // changed, so both sides carry a marker and the id is what makes them
                    // disagree.
                    m.rescue_template_id = kOtherTemplateId;
                    return {};
                  }).value();
  Result<RescueState> mismatch = State();
  // Neither staged nor active would be true here, so the read fails instead of choosing one of the
  // two markers.
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(CodeAndMessage(mismatch.error()), "rescue_state_mismatch: live and persistent rescue markers do not match");
}

TEST_F(RescueTest, LegacyLayoutCountsAsRescue) {
  StageStopped();
  // The older form: boot devices on <os>, none per disk.
  ManagedDomainDocument legacy = Definition();
  // Elements act as handles into the document: what is removed and appended through them below is
  // part of the text that legacy.document serializes afterwards.
  xml::Element domain = legacy.document.Root();
  for (xml::Element disk : domain.FirstChild("devices")->Children("disk")) {
    for (xml::Element boot : disk.Children("boot")) boot.Remove();
  }
  xml::Element os = *domain.FirstChild("os");
  // The order of the <boot> elements is the boot order. With cdrom before hd the rescue image is
  // tried first; the other way round the guest would boot its own disk.
  os.AppendChild("boot").SetAttribute("dev", "cdrom");
  os.AppendChild("boot").SetAttribute("dev", "hd");
  VM().xml = legacy.document.Serialize().value();
  EXPECT_TRUE(State().value().staged);
  // Force start requires a verified staged rescue, so its success shows that the older layout
  // passes that check as well, not only the state read.
  ASSERT_TRUE(ForceStart());
  EXPECT_TRUE(State().value().active);
}

// ---- entry ----

TEST_F(RescueTest, EntryOnAStoppedVmBootsTheRescueAndKeepsAutostartAndLinks) {
  // Autostart on and the link down are both set before the entry, so that the checks below can
  // tell a kept value from a default one.
  VM().autostart = true;
  // The insert position is searched in a second Interface() string. That fits the first one
  // because both calls produce the same text.
  VM().xml = DomainXml(
      resize_testing::Interface().insert(resize_testing::Interface().rfind("</interface>"), "<link state='down'/>"));
  Result<RescueState> entered = Enter();
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(Flags(*entered), fmt::format("active=true staged=false pending=false template={} suspended=true",
                                         kTemplateId));
  EXPECT_EQ(entered->warning, "");
  EXPECT_TRUE(Running());
  EXPECT_TRUE(VM().autostart);
  // The VM was stopped, so there is no guest to ask for a shutdown and the entry goes straight to
  // the start.
  EXPECT_FALSE(host_->Called("virDomainShutdownFlags " + std::string(kUuid)));
  const ManagedDomainDocument rescue = Definition();
  EXPECT_EQ(rescue.metadata.rescue_template_id, kTemplateId);
  // The metadata holds the situation before the entry, here a stopped VM with autostart on, and
  // not the running rescue guest that exists by now.
  EXPECT_FALSE(rescue.metadata.rescue_was_running);
  EXPECT_TRUE(rescue.metadata.rescue_original_autostart);
  EXPECT_EQ(LinkStates(VM().xml), std::vector<std::string>{"down"});
  EXPECT_TRUE(ValidateRescueDefinition(VM().xml, kTemplateId, IsoPath()));
}

TEST_F(RescueTest, EntryOnARunningVmPowersItOffThroughAcpi) {
  RunGuest();
  Result<RescueState> entered = Enter();
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_TRUE(entered->active);
  EXPECT_EQ(host_->LastFlags("virDomainShutdownFlags"), 1u);  // the ACPI power button
  // The guest obeys the power button, so the entry gets it down without forcing it off.
  EXPECT_FALSE(host_->Called("virDomainDestroyFlags " + std::string(kUuid)));
  EXPECT_TRUE(Definition().metadata.rescue_was_running);
}

TEST_F(RescueTest, GuestThatIgnoresAcpiKeepsRunningWithTheRescueStaged) {
  VM().autostart = true;
  // The guest stays up after the shutdown request. The entry still succeeds, because the rescue
  // definition is stored and takes effect at the next cold start; the warning tells the caller
  // that this has not happened yet.
  RunGuest(/*obeys_acpi=*/false);
  Result<RescueState> entered = Enter();
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(Flags(*entered), fmt::format("active=false staged=true pending=true template={} suspended=false",
                                         kTemplateId));
  EXPECT_EQ(entered->warning, kRescueShutdownWarning);
  EXPECT_TRUE(Running());
  EXPECT_TRUE(VM().autostart);
  // Entry does not force a guest off. That step loses unsaved data and is left to ForceStart,
  // which demands an acknowledgement for it.
  EXPECT_FALSE(host_->Called("virDomainDestroyFlags " + std::string(kUuid)));
}

TEST_F(RescueTest, EntryRefusalsChangeNothing) {
  // This disk occupies sdb, the target the rescue disk needs, so the entry cannot add its own disk
  // to the definition.
  const std::string sdb_cdrom =
      "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/><source file='/srv/other.iso'/>"
      "<target dev='sdb' bus='sata'/><readonly/></disk>";
  // The three bad ids surround the accepted form: 32 characters in upper case, then one lower-case
  // character too few and one too many. The refusal text is matched as a prefix, so a row may give
  // the code alone or the code with its message.
  struct Case {
    std::string name;
    std::string template_id;
    std::function<void(RescueTest&)> arrange;
    std::string refusal;
    // Set for a refusal that comes from the request alone, before libvirt is called at all.
    bool reads_nothing = false;
  } cases[] = {
      {"upper-case id", "0123456789ABCDEF0123456789ABCDEF", nullptr,
       "invalid_template_id: rescue template id is invalid", true},
      {"31 digits", std::string(31, 'a'), nullptr, "invalid_template_id: rescue template id is invalid", true},
      {"33 digits", std::string(33, 'a'), nullptr, "invalid_template_id: rescue template id is invalid", true},
      {"image not on this host", kTemplateId,
       [](RescueTest& t) {
         // Removes just the image's volume and leaves the pool, so the refusal is about the volume
         // and not about a missing pool.
         t.host_->pools.at(std::string(kRescuePool)).volumes.erase(RescueImageVolumeName(kTemplateId));
       },
       "rescue_volume_missing"},
      {"libvirt snapshot", kTemplateId, [](RescueTest& t) { t.VM().snapshots["s1"] = "<domainsnapshot/>"; },
       "snapshots_present"},
      {"managed save image", kTemplateId, [](RescueTest& t) { t.VM().managed_save_xml = "<domain/>"; },
       "managed_save_present"},
      {"already in rescue", kOtherTemplateId, [](RescueTest& t) { ASSERT_TRUE(t.Enter()); },
       "rescue_already_active: VM already has a staged or active rescue boot"},
      {"sdb in use", kTemplateId,
       [&](RescueTest& t) { t.VM().xml.insert(t.VM().xml.find("</devices>"), sdb_cdrom); },
       "invalid_domain: managed rescue disk target is already in use"},
  };
  for (const Case& c : cases) {
    // Every row gets a fresh host. Without it the erased image or the rescue entered by one row
    // would decide the outcome of the rows after it.
    TearDown();
    SetUp();
    // Rows that need no preparation hold an empty std::function, and calling one of those would
    // throw.
    if (c.arrange) {
      c.arrange(*this);
    }
    // Both snapshots are taken after the arrangement. In the "already in rescue" row the first
    // entry has redefined the VM and made many calls, and neither may count against the refused
    // second entry.
    const std::string before = VM().xml;
    const size_t calls_before = host_->Calls().size();
    Result<RescueState> entered = Enter(c.template_id);
    // Ends the whole test when a row is not refused, because the lines below read an error that a
    // success does not have.
    ASSERT_FALSE(entered) << c.name;
    // For example, "snapshots_present" matches any message after that code, while the rows with a
    // full text also pin the start of the wording.
    EXPECT_TRUE(CodeAndMessage(entered.error()).starts_with(c.refusal))
        << c.name << ": " << CodeAndMessage(entered.error());
    EXPECT_EQ(ClassOf(entered.error()), "not applied") << c.name;
    EXPECT_EQ(VM().xml, before) << c.name;
    if (c.reads_nothing) {
      EXPECT_EQ(host_->Calls().size(), calls_before) << c.name;
    }
  }
}

// virDomainDefineXML that defines the document and then reports a failure
// anyway, as when the answer is lost.
const LibvirtApi* fake_api = nullptr;
// A plain function pointer can carry no state, so the working table is reached through fake_api.
// The test has to set it before the entry runs.
virDomainPtr DefineAndReportFailure(virConnectPtr conn, const char* text) {
  // The define takes real effect here. The handle it returns is freed at once, because the caller
  // sees null and so has nothing to free.
  fake_api->virDomainFree(fake_api->virDomainDefineXML(conn, text));
  return nullptr;
}

// Both halves give the entry a failed define, so the error alone cannot decide the class. What
// differs is the stored definition afterwards: still the old one gives "definite", already the
// rescue one gives "uncertain".
TEST_F(RescueTest, DefineFailureIsDefiniteOnlyWhenTheDefinitionIsUnchanged) {
  host_->FailCall("virDomainDefineXML", FakeError(VIR_ERR_XML_ERROR, VIR_FROM_DOMAIN));
  Result<RescueState> refused = Enter();
  ASSERT_FALSE(refused);
  EXPECT_EQ(ClassOf(refused.error()), "definite") << refused.error().message();

  // The define "failed" but the rescue definition is in place.
  TearDown();
  SetUp();
  fake_api = &host_->Api();
  // A copy of the table, so that one entry can be replaced. fake_api keeps pointing at the host's
  // own table; if it pointed at this copy, the replacement would call itself without end.
  LibvirtApi api = host_->Api();
  api.virDomainDefineXML = &DefineAndReportFailure;
  testing::FakeHost& host = *host_;
  // Calls EnterRescue directly, so that the patched table can be passed in place of the host's
  // own.
  Result<RescueState> lost = EnterRescue(Background(), api, host.Connection(), kUuid,
                                         RescueRequest{.operation_id = "", .template_id = kTemplateId}, rescue_testing::kTestShutdownWait);
  ASSERT_FALSE(lost);
  EXPECT_EQ(ClassOf(lost.error()), "uncertain") << lost.error().message();
}

TEST_F(RescueTest, StartErrorWhileTheRescueGuestRunsIsASuccessWithWarning) {
  // The start reports a timeout and yet the guest is running afterwards. The entry has to go by
  // the state it finds then and turn the error into a warning.
  host_->AfterCall("virDomainCreate", [this] { VM().state = VIR_DOMAIN_RUNNING; });
  host_->FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_TIMEOUT));
  Result<RescueState> entered = Enter();
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_TRUE(entered->active);
  EXPECT_EQ(entered->warning, kRescueStartErrorWarning);

  // A start that fails with the guest down is uncertain.
  TearDown();
  SetUp();
  // The same failing call, but without the hook that sets the guest running, so nothing makes up
  // for the error this time.
  host_->FailCall("virDomainCreate", FakeError(VIR_ERR_OPERATION_FAILED));
  Result<RescueState> failed = Enter();
  ASSERT_FALSE(failed);
  EXPECT_EQ(ClassOf(failed.error()), "uncertain");
  // A failed start does not put the old definition back. The VM stays in rescue, which is why the
  // outcome cannot be reported as not applied.
  EXPECT_TRUE(Definition().metadata.rescue_template_id == kTemplateId);
}

// ---- force start ----

TEST_F(RescueTest, ForceStartRefusals) {
  // Without the acknowledgement nothing is looked up.
  Result<RescueState> unacknowledged = ForceStart(/*ack=*/false);
  ASSERT_FALSE(unacknowledged);
  EXPECT_EQ(CodeAndMessage(unacknowledged.error()), "data_loss_ack_required: ack_data_loss must be true");
  EXPECT_TRUE(host_->Calls().empty());

  // Not in rescue, and already active.
  for (bool active : {false, true}) {
    // Both rounds use the same VM. The first finds it outside rescue, the second with the rescue
    // guest already running; force start accepts only the staged state between these two.
    if (active) {
      ASSERT_TRUE(Enter());
    }
    const std::string before = VM().xml;
    Result<RescueState> refused = ForceStart();
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeAndMessage(refused.error()), "rescue_not_staged: a verified staged rescue boot is required");
    EXPECT_EQ(ClassOf(refused.error()), "not applied");
    EXPECT_EQ(VM().xml, before);
    // The second round matters most here: the refusal must come before the destroy, or it would
    // cut off a working rescue guest.
    EXPECT_FALSE(host_->Called("virDomainDestroyFlags " + std::string(kUuid)));
  }
}

TEST_F(RescueTest, ForceStartOfAStoppedStagedVmStartsWithoutDestroy) {
  StageStopped();
  Result<RescueState> started = ForceStart();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->active);
  // A stopped domain has nothing to force off, and libvirt reports an error when asked to destroy
  // an inactive domain.
  EXPECT_FALSE(host_->Called("virDomainDestroyFlags " + std::string(kUuid)));
}

TEST_F(RescueTest, ForceStartOfARunningNormalGuestDestroysAndColdStarts) {
  VM().autostart = true;
  // The normal guest keeps running while the rescue is staged. A running domain keeps the
  // definition it was started with, so the staged one is used only after a stop and a new start.
  StageRunning();
  Result<RescueState> started = ForceStart();
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->active);
  // Flags of 0 ask for the plain destroy, without libvirt's graceful flag, which would refuse to
  // kill a guest that does not end in time.
  EXPECT_EQ(host_->LastFlags("virDomainDestroyFlags"), 0u);
  EXPECT_TRUE(VM().autostart);
}

TEST_F(RescueTest, ForceStartNoticesAChangedAutostart) {
  StageStopped();
  VM().autostart = true;  // changed after entry, which recorded false
  Result<RescueState> started = ForceStart();
  ASSERT_FALSE(started);
  EXPECT_EQ(CodeAndMessage(started.error()),
            "rescue_autostart_changed: rescue force-start did not preserve autostart");
  // By the time the difference is found the rescue guest has been started, as the next check
  // shows, so the failure cannot claim that nothing was applied.
  EXPECT_EQ(ClassOf(started.error()), "uncertain");
  EXPECT_TRUE(Running());
}

// ---- exit ----

TEST_F(RescueTest, ExitRequestChecks) {
  // The missing network choice is reported before the missing acknowledgement, as the second row
  // shows, where both are absent. An explicit false is a valid choice and passes the first check;
  // only an absent value fails it.
  struct Case {
    std::optional<bool> suspended;
    bool ack;
    const char* refusal;
  } cases[] = {
      {std::nullopt, true, "network_state_required: network_suspended must be provided"},
      {std::nullopt, false, "network_state_required: network_suspended must be provided"},
      {false, false, "data_loss_ack_required: ack_data_loss must be true"},
      {true, false, "data_loss_ack_required: ack_data_loss must be true"},
  };
  for (const Case& c : cases) {
    Result<RescueState> refused = Exit(c.suspended, c.ack);
    ASSERT_FALSE(refused) << c.refusal;
    EXPECT_EQ(CodeAndMessage(refused.error()), c.refusal);
    EXPECT_EQ(ClassOf(refused.error()), "not applied");
  }
  // Holds for all the rows together, since they share one host: each refusal comes from the
  // request's own values.
  EXPECT_TRUE(host_->Calls().empty());
}

TEST_F(RescueTest, ExitRefusalsBeforeAnyChange) {
  // On a VM outside rescue the network choice and the acknowledgement are both in order, so what
  // refuses is the state itself.
  Result<RescueState> normal = Exit(false);
  ASSERT_FALSE(normal);
  EXPECT_EQ(CodeAndMessage(normal.error()), "rescue_not_active: VM has no staged or active rescue boot");
  EXPECT_EQ(ClassOf(normal.error()), "not applied");

  // No interface to carry the link state.
  VM().xml = DomainXml("");
  // The interfaces are taken away before staging. The rescue can be staged without any, so it is
  // the exit that needs an interface to store the link state on.
  StageStopped();
  const std::string staged = VM().xml;
  Result<RescueState> unlinked = Exit(true);
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(CodeAndMessage(unlinked.error()), "network_layout_changed: domain has no managed network interfaces");
  EXPECT_EQ(ClassOf(unlinked.error()), "not applied");
  // The refusal leaves the staged rescue as it was: the interface check comes before the normal
  // definition is written.
  EXPECT_EQ(VM().xml, staged);
}

TEST_F(RescueTest, ExitOfAnActiveRescueRestartsTheNormalGuestCutOff) {
  VM().autostart = true;
  ASSERT_TRUE(Enter());
  Result<RescueState> exited = Exit(/*suspended=*/true);
  ASSERT_TRUE(exited) << exited.error().message();
  // active=false although the guest runs, because the flag speaks of the rescue guest and the one
  // running now is the normal one. Only suspended=true shows the choice passed to Exit.
  EXPECT_EQ(Flags(*exited), "active=false staged=false pending=false template= suspended=true");
  EXPECT_EQ(host_->LastFlags("virDomainDestroyFlags"), 0u);
  EXPECT_TRUE(Running());
  EXPECT_TRUE(VM().autostart);

  const ManagedDomainDocument normal = Definition();
  const xml::Element domain = normal.document.Root();
  // The normal definition boots from <os> again, with the hard disk first.
  EXPECT_EQ(domain.FirstChild("os")->FirstChild("boot")->AttributeOr("dev"), "hd");
  // The rescue disk has left the definition, and the two disks of the normal one remain.
  EXPECT_EQ(domain.FirstChild("devices")->Children("disk").size(), 2u);
  EXPECT_EQ(normal.metadata.rescue_template_id, "");
  // The values recorded at entry are cleared together with the template id, so a later entry
  // starts without old records.
  EXPECT_FALSE(normal.metadata.rescue_was_running);
  EXPECT_FALSE(normal.metadata.rescue_original_autostart);
  EXPECT_EQ(LinkStates(VM().xml), std::vector<std::string>{"down"});
  EXPECT_TRUE(DomainNetworkLinksMatch(VM().xml, /*link_up=*/false));
}

TEST_F(RescueTest, ExitOfAStagedRescueWhileTheNormalGuestRunsChangesLinksLive) {
  StageRunning();
  // Staging a running guest may itself have called virDomainCreate, so the count is compared with
  // this value and not with zero.
  const int creates = host_->CallCount("virDomainCreate");
  Result<RescueState> exited = Exit(/*suspended=*/false);
  ASSERT_TRUE(exited) << exited.error().message();
  EXPECT_EQ(Flags(*exited), "active=false staged=false pending=false template= suspended=false");
  EXPECT_EQ(host_->CallCount("virDomainCreate"), creates);
  // The normal guest is already the one running, so the exit neither stops nor starts anything and
  // the guest goes through without an interruption.
  EXPECT_FALSE(host_->Called("virDomainDestroyFlags " + std::string(kUuid)));
  // The device update addresses the live domain only, so the two checks below look at both
  // definitions: the running guest and the next start must agree on the link.
  EXPECT_EQ(host_->LastFlags("virDomainUpdateDeviceFlags"), static_cast<unsigned>(VIR_DOMAIN_AFFECT_LIVE));
  EXPECT_EQ(LinkStates(VM().xml), std::vector<std::string>{"up"});
  EXPECT_EQ(LinkStates(VM().live_xml), std::vector<std::string>{"up"});
}

TEST_F(RescueTest, ExitOfAStoppedVmStartsTheNormalGuest) {
  StageStopped();
  Result<RescueState> exited = Exit(/*suspended=*/false);
  ASSERT_TRUE(exited) << exited.error().message();
  // The VM was down when the exit began. Exit does not leave it so but starts the normal guest,
  // without a destroy, as there was no rescue guest to stop.
  EXPECT_TRUE(Running());
  EXPECT_FALSE(host_->Called("virDomainDestroyFlags " + std::string(kUuid)));
  EXPECT_EQ(Definition().metadata.rescue_template_id, "");
}

// Once a mutation has changed the host, every failure is uncertain; a
// start error while the wanted guest runs is a success with a warning.
TEST_F(RescueTest, AfterTheChangeFailuresAreUncertainOrWarnings) {
  using Step = std::function<void(RescueTest&)>;
  using Run = std::function<Result<RescueState>(RescueTest&)>;
  const Run enter = [](RescueTest& t) { return t.Enter(); };
  const Run force_start = [](RescueTest& t) { return t.ForceStart(); };
  const Run exit = [](RescueTest& t) { return t.Exit(false); };
  // The loop calls arrange without asking whether it is empty, so a row without preparation needs
  // a function that does nothing.
  const Step nothing = [](RescueTest&) {};
  const Step staged_running = [](RescueTest& t) { t.StageRunning(); };
  const Step active = [](RescueTest& t) { ASSERT_TRUE(t.Enter()); };
  // Gives back a closure that runs only when the loop reaches the row. It captures by value,
  // because the parameters of this lambda are gone by then.
  const auto fail = [](const char* function, int code = VIR_ERR_OPERATION_FAILED) {
    return [=](RescueTest& t) { t.host_->FailCall(function, FakeError(code)); };
  };
  // Makes the call report an error while its effect happens anyway. The inner &t refers to the
  // fixture object itself, so it is still valid when the hook fires long after the outer lambda
  // has returned.
  const auto fail_but_run = [](const char* function) {
    return [=](RescueTest& t) {
      t.host_->FailCall(function, FakeError(VIR_ERR_OPERATION_FAILED));
      t.host_->AfterCall(function, [&t] { t.VM().state = VIR_DOMAIN_RUNNING; });
    };
  };
  struct Case {
    std::string name;
    Step arrange;
    Step fault;
    Run run;
    std::string outcome;  // "warning: <text>", "ok" or the uncertain failure's code
  } cases[] = {
      {"entry: autostart not restored", nothing, fail("virDomainSetAutostart"), enter, "uncertain"},
      {"entry: the guest came up on its normal boot", nothing,
       [](RescueTest& t) {
         // The start succeeds, but the live definition is replaced by one without the rescue
         // marker. A running guest is not enough for the entry; it has to be the rescue guest.
         t.host_->AfterCall("virDomainCreate", [&t] { t.VM().live_xml = RescueTest::DomainXml(); });
       },
       enter, "rescue_start_unconfirmed"},
      {"entry: the shutdown request refused, the guest still runs",
       [](RescueTest& t) { t.RunGuest(/*obeys_acpi=*/false); }, fail("virDomainShutdownFlags"), enter,
       std::string("warning: ") + std::string(kRescueShutdownWarning)},
      {"entry: the activity after the shutdown unreadable", [](RescueTest& t) { t.RunGuest(/*obeys_acpi=*/false); },
       [](RescueTest& t) {
         // The first activity check is let through so that the entry gets as far as the shutdown
         // request. The failures start with the second check, when the definition has already
         // changed.
         t.host_->FailCall("virDomainIsActive", FakeError(VIR_ERR_INTERNAL_ERROR), /*first=*/2);
       },
       enter, "uncertain"},
      {"force start: destroy failed, the guest is down anyway", staged_running,
       [](RescueTest& t) {
         // The error and the effect disagree: the destroy reports a failure, yet the guest is off.
         // The later activity check decides, so the force start goes on and ends without a
         // warning.
         t.host_->FailCall("virDomainDestroyFlags", FakeError(VIR_ERR_OPERATION_FAILED));
         t.host_->AfterCall("virDomainDestroyFlags", [&t] { t.VM().state = VIR_DOMAIN_SHUTOFF; });
       },
       force_start, "ok"},
      {"force start: destroy failed, the guest runs", staged_running, fail("virDomainDestroyFlags"), force_start,
       "uncertain"},
      {"force start: start error, the rescue runs", staged_running, fail_but_run("virDomainCreate"), force_start,
       std::string("warning: ") + std::string(kRescueStartErrorWarning)},
      {"force start: start failed", staged_running, fail("virDomainCreate"), force_start, "uncertain"},
      {"exit: destroy without effect", active,
       [](RescueTest& t) { t.host_->AfterCall("virDomainDestroyFlags", [&t] { t.VM().state = VIR_DOMAIN_RUNNING; }); },
       exit, "rescue_exit_domain_still_active"},
      {"exit: define failed", active, fail("virDomainDefineXML"), exit, "uncertain"},
      {"exit: live link not set", staged_running, fail("virDomainUpdateDeviceFlags"), exit, "uncertain"},
      {"exit: start error, the normal guest runs", active, fail_but_run("virDomainCreate"), exit,
       std::string("warning: ") + std::string(kNormalStartErrorWarning)},
      {"exit: start failed", active, fail("virDomainCreate"), exit, "uncertain"},
      {"exit: the live links stay as they were", staged_running,
       [](RescueTest& t) {
         // The live XML is put back to interfaces without a <link>, which count as up. The row
         // therefore exits with suspended=true; with the shared exit, which passes false, these
         // links would match and nothing would fail.
         t.host_->AfterCall("virDomainUpdateDeviceFlags", [&t] { t.VM().live_xml = RescueTest::DomainXml(); });
       },
       [](RescueTest& t) { return t.Exit(true); }, "rescue_exit_network_unconfirmed"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    // The order matters: the fault is installed after the arrangement, so that the entry or
    // staging done there does not run into it.
    c.arrange(*this);
    c.fault(*this);
    Result<RescueState> result = c.run(*this);
    if (c.outcome == "ok") {
      // An "ok" row also demands an empty warning, which keeps it apart from a success that had to
      // overlook an error.
      EXPECT_TRUE(result && result->warning.empty()) << c.name << ": " << (result ? result->warning : result.error().message());
    } else if (c.outcome.starts_with("warning: ")) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      // The prefix is put in front of the warning again, so that the whole outcome text is
      // compared and not just a part of it.
      EXPECT_EQ("warning: " + result->warning, c.outcome) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(ClassOf(result.error()), "uncertain") << c.name << ": " << result.error().message();
      // A row saying "uncertain" fixes only the class. Any other text is a code that must match in
      // addition: "rescue_exit_domain_still_active" has to be uncertain and carry that very code.
      if (c.outcome != "uncertain") {
        EXPECT_EQ(FindHypervisorError(result.error())->code(), c.outcome) << c.name << ": " << result.error().message();
      }
    }
  }
}

// ---- the forced stop ----

TEST(ForceStopRescueForExitTest, InactiveAfterwardsIsTheOnlySuccess) {
  const Error destroy_failure = MakeLibvirtError("virDomainDestroyFlags", VIR_ERR_OPERATION_FAILED, VIR_FROM_QEMU,
                                                 "destroy refused");
  const Error check_failure =
      MakeLibvirtError("virDomainIsActive", VIR_ERR_INTERNAL_ERROR, VIR_FROM_QEMU, "check refused");
  // The activity check decides, not the destroy. In the second row the destroy fails and the stop
  // still succeeds, since the domain is down; in the last the destroy works but nothing confirms
  // it, so the stop fails.
  struct Case {
    std::string name;
    bool destroy_fails;
    std::optional<bool> active;  // absent: the check fails
    std::string failure;         // empty: success; else a text the failure holds
  } cases[] = {
      {"destroyed", false, false, ""},
      {"destroy failed but the domain is down", true, false, ""},
      {"destroyed yet still active", false, true, "rescue domain remained active after force stop"},
      {"destroy failed, still active", true, true, "force off rescue domain before exit"},
      {"destroy failed, check failed", true, std::nullopt, "recheck rescue domain activity after force stop"},
      {"destroyed, check failed", false, std::nullopt, "rescue domain remained active after force stop"},
  };
  for (const Case& c : cases) {
    std::vector<unsigned int> destroy_flags;
    // ForceStopRescueForExit reaches the domain only through these two callables, so each
    // combination of answers can be given without a fake host.
    RescueExitDomainControl control{
        .destroy_flags = [&](unsigned int flags) -> Result<void> {
          // Recorded before the failure is returned, so a refused destroy is counted too.
          destroy_flags.push_back(flags);
          if (c.destroy_fails) return Fail(destroy_failure);
          return {};
        },
        .is_active = [&]() -> Result<bool> {
          if (!c.active) return Fail(check_failure);
          return *c.active;
        }};
    Result<void> stopped = ForceStopRescueForExit(control);
    // Exactly one destroy with flags 0, also in the rows where it fails: there is no second
    // attempt.
    EXPECT_EQ(destroy_flags, std::vector<unsigned int>{0}) << c.name;
    if (c.failure.empty()) {
      EXPECT_TRUE(stopped) << c.name;
      continue;
    }
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_TRUE(operation::IsUncertain(stopped.error())) << c.name;
    // Looks for a part of the message, because the expected text may be wrapped together with the
    // underlying libvirt error.
    EXPECT_NE(stopped.error().message().find(c.failure), std::string::npos) << c.name << ": "
                                                                            << stopped.error().message();
  }
}

TEST(DomainNetworkLinksMatchTest, UpAndDownByInterface) {
  const auto domain = [](const std::string& interfaces) {
    return "<domain><devices>" + interfaces + "</devices></domain>";
  };
  const auto interface = [](const std::string& link) { return "<interface type='network'>" + link + "</interface>"; };
  // Up and down are not opposites: with no interface, or with one link down and another up, both
  // questions are answered false. A missing or empty state counts as up, the state is read without
  // regard to case, and text that is no XML gives false and not an error.
  struct Case {
    std::string xml;
    bool up;
    bool down;
  } cases[] = {
      {domain(""), false, false},
      {"<domain/>", false, false},
      {"not xml", false, false},
      {domain(interface("")), true, false},
      {domain(interface("<link state=''/>")), true, false},
      {domain(interface("<link state='up'/>")), true, false},
      {domain(interface("<link state='down'/>")), false, true},
      {domain(interface("<link state='DOWN'/>")), false, true},
      {domain(interface("<link state='down'/>") + interface("<link state='up'/>")), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DomainNetworkLinksMatch(c.xml, true), c.up) << c.xml;
    EXPECT_EQ(DomainNetworkLinksMatch(c.xml, false), c.down) << c.xml;
  }
}

}  // namespace
}  // namespace zarn::hypervisor
