// Devices: MAC values, the device record's document shape, the manager's in-place merge, status
// notifications, the coalesced delayed refresh on the injected clock, and the sub-device
// managers' refresh calls.
#include "client/devices/device_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/domain/site_manager.h"
#include "client/client_test_util.h"
#include "support/eventually.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

// The device tests draw all their IDs from this one base: small numbers are devices, and cameras
// start at 100, so the two kinds do not collide.
TGUID DeviceManagerId(int n) { return NumberedID("{DE000000-0000-4000-8000-000000000000}", n); }

TEST(MACAddress, TextIntegerAndBack) {
  const TMACAddress mac{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  EXPECT_EQ(MACAddressToString(mac), "00-1A-2B-3C-4D-5E");
  // The first byte of the array is the most significant one, so the bytes 00 1A 2B 3C 4D 5E read
  // straight across as the hex digits of the integer.
  EXPECT_EQ(MACAddressToInt64(mac), 0x001A2B3C4D5Ell);
  EXPECT_EQ(Int64ToMACAddress(0x001A2B3C4D5Ell), mac);
  EXPECT_EQ(Int64ToMACAddress(0x7FFF001A2B3C4D5Ell), mac);  // bits above 47 ignored
  EXPECT_TRUE(IsNullMACAddress(TMACAddress{}));
  EXPECT_FALSE(IsNullMACAddress(mac));
  EXPECT_TRUE(CompareMACAddresses(mac, Int64ToMACAddress(MACAddressToInt64(mac))));
}

// Builds one device's record as the list reply carries it. Each camera pair is a number and its
// Enabled flag, and camera 7 gets the ID numbered 107. Every device gets the same MAC, so a test
// must tell devices apart by ID or name. The Cameras list is written even when no camera is given.
IVqDataPtr DeviceDoc(int n, const std::string& name, std::vector<std::pair<int, bool>> cameras = {}) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteGUID("DeviceID", DeviceManagerId(n));
  doc->WriteText("Name", name);
  doc->WriteInt64("MAC", 0x001A2B3C4D5Ell);
  IVqDataPtr list = doc->WriteVqData("DeviceSubDevices")->WriteVqData("Cameras");
  for (auto [camera, enabled] : cameras) {
    IVqDataPtr item = list->AddVqData();
    item->WriteGUID("SubDeviceID", DeviceManagerId(100 + camera));
    item->WriteBoolean("Enabled", enabled);
  }
  return doc;
}

// The address and port are written whatever internal_valid says, so a test that gets an empty
// address back knows that the flag decided it and not a missing field.
IVqDataPtr StatusDoc(const char* status, bool internal_valid = false) {
  IVqDataPtr doc = CreateVqData();
  doc->WriteString("DeviceStatus", status);
  IVqDataPtr network = doc->WriteVqData("NetworkAddress");
  network->WriteBoolean("Valid", internal_valid);
  // The first octet sits in the lowest byte: 0xC0 is 192, 0xA8 is 168, 0x01 is 1 and 0x0A is 10.
  network->WriteVqData("IPAddress")->WriteInteger("IP", 0x0A01A8C0);  // 192.168.1.10
  network->WriteInteger("TCPPort", 8000);
  return doc;
}

TEST(Device, LoadsSavesAndKeepsItsGroupsApart) {
  TVqDevice device;
  device.LoadFromVqData(DeviceDoc(1, "Gate", {{1, false}}));
  device.SetStatus(StatusDoc("dsOnline"));
  EXPECT_EQ(device.GetDisplayName(), "Gate");
  EXPECT_TRUE(device.ContainsCamera(DeviceManagerId(101)));  // listed while disabled
  EXPECT_EQ(device.GetDeviceStatus(), dsOnline);
  const IVqDataPtr saved = device.SaveToVqData();
  EXPECT_EQ(saved->ReadInt64("MAC"), 0x001A2B3C4D5Ell);
  EXPECT_EQ(saved->ReadString("MACToString"), "00-1A-2B-3C-4D-5E");
  EXPECT_EQ(saved->GetName(0), "DeviceID");
  EXPECT_EQ(saved->ReadString("DeviceStatus"), "dsOnline");
  // The sub-devices are read on load but left out on save, so a saved record cannot be used to
  // restore the camera list.
  EXPECT_FALSE(saved->Exists("DeviceSubDevices"));

  // A status changes no identity; a reload without "Name" clears the name but not the status.
  device.SetStatus(StatusDoc("dsInitializing"));
  EXPECT_EQ(device.GetDisplayName(), "Gate");
  IVqDataPtr nameless = DeviceDoc(1, "");
  // DeviceDoc writes a name in any case, so the field is taken out here to test an absent name and
  // not just an empty one.
  nameless->Remove("Name");
  device.LoadFromVqData(nameless);
  EXPECT_EQ(device.GetDisplayName(), "");
  EXPECT_EQ(device.GetDeviceStatus(), dsInitializing);
  // The reloaded record has an empty Cameras list, and it replaces the one camera of the first
  // load instead of being merged with it.
  EXPECT_EQ(device.GetCameraCount(), 0);
}

// The external address comes with the record and the internal one with the status, so both must be
// loaded before the choice is made. An enabled external address wins unless UseStaticIP is set.
// Otherwise the internal address is used if it is marked valid, and failing that the result is an
// empty IP with port 0.
TEST(Device, NetworkAddressChoice) {
  struct Case {
    bool external_enabled, static_ip, internal_valid;
    std::string ip;
    int32_t port;
  };
  const Case cases[] = {{true, false, true, "203.0.113.7", 9000},
                        {true, true, true, "192.168.1.10", 8000},
                        {false, false, true, "192.168.1.10", 8000},
                        {false, false, false, "", 0}};
  for (const Case& c : cases) {
    IVqDataPtr doc = DeviceDoc(1, "Gate");
    IVqDataPtr external = doc->WriteVqData("ExternalAddress");
    external->WriteBoolean("Enabled", c.external_enabled);
    external->WriteBoolean("UseStaticIP", c.static_ip);
    external->WriteText("IP", "203.0.113.7");
    external->WriteInteger("TCPPort", 9000);
    TVqDevice device;
    device.LoadFromVqData(doc);
    device.SetStatus(StatusDoc("dsOnline", c.internal_valid));
    EXPECT_EQ(device.GetNetworkAddress().IP, c.ip);
    EXPECT_EQ(device.GetNetworkAddress().TCPPort, c.port);
  }
}

// Counts the refresh calls that the device manager passes on. The counter is atomic because a
// delayed refresh may arrive on another thread while the test polls it.
class DeviceListener final : public TVqClientSubDeviceManager {
 public:
  using TVqClientSubDeviceManager::TVqClientSubDeviceManager;
  std::string ClassComponentID() const override { return "Listener"; }
  std::string GetClassName() const override { return "DeviceListener"; }
  void OnDeviceListRefresh() override { ++refreshes; }
  std::atomic<int> refreshes{0};
};

class DeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    manager_ = CreateClientSiteComponent<TVqClientDeviceManager>(ParamsOf(site_));
    listener_ = CreateClientSiteComponent<DeviceListener>(ParamsOf(site_), manager_);
  }
  // One test has already disconnected the site by the time this runs, so a second Disconnect has
  // to be harmless.
  void TearDown() override { site_->Disconnect(); }

  // Sets the canned reply for the next refreshes. "Devices" holds the records under their ID
  // names. "Status" is a list with one document, whose entries use the same kind of names; without
  // a status argument that document is empty.
  void SetList(std::vector<IVqDataPtr> devices, IVqDataPtr status = nullptr) {
    IVqDataPtr reply = CreateVqData();
    IVqDataPtr list = reply->WriteVqData("Devices");
    for (const IVqDataPtr& d : devices) list->WriteVqData(GUIDToName(d->ReadGUID("DeviceID")), d);
    reply->WriteVqData("Status")->AddVqData(status ? status : CreateVqData());
    site_->SetReply("DeviceManager.GetDeviceList", reply);
  }
  size_t ListCalls() const {
    // The calls are taken once into a local, so that begin and end belong to the same container.
    const auto calls = site_->Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "DeviceManager.GetDeviceList"));
  }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientDeviceManager> manager_;
  std::shared_ptr<DeviceListener> listener_;
};

TEST_F(DeviceManagerTest, MergeKeepsObjectsAndDropsUnlistedDevices) {
  IVqDataPtr status = CreateVqData();
  status->WriteVqData(GUIDToName(DeviceManagerId(2)), StatusDoc("dsOnline"));
  status->WriteVqData(GUIDToName(DeviceManagerId(9)), StatusDoc("dsOnline"));  // no such device: logged
  // Device 2 is listed before device 1, so the order check below cannot pass by keeping the
  // reply's order. Both devices list camera 107.
  SetList({DeviceDoc(2, "B", {{7, true}}), DeviceDoc(1, "A", {{7, true}})}, status);
  manager_->RefreshDevices();
  ASSERT_EQ(manager_->GetDevices().size(), 2u);
  EXPECT_EQ(manager_->GetDevices()[0]->GetDeviceID(), DeviceManagerId(1));  // device-ID order
  EXPECT_EQ(manager_->GetDevice(DeviceManagerId(2))->GetDeviceStatus(), dsOnline);
  // With the camera on both devices, the lookup answers with device 1, although the reply named
  // device 2 first.
  EXPECT_EQ(manager_->GetDeviceByCameraID(DeviceManagerId(107))->GetDeviceID(), DeviceManagerId(1));
  EXPECT_EQ(listener_->refreshes, 1);

  // These pointers are held across the next refresh to show what happens to the objects
  // themselves, both the one still listed and the one dropped.
  const IVqDevicePtr kept = manager_->GetDevice(DeviceManagerId(2));
  const IVqDevicePtr dropped = manager_->GetDevice(DeviceManagerId(1));
  SetList({DeviceDoc(2, "B renamed")});
  manager_->RefreshDevices();
  // The same pointer comes back, so code that holds a device sees its new values without asking
  // the manager again.
  EXPECT_EQ(manager_->GetDevice(DeviceManagerId(2)), kept);
  EXPECT_EQ(kept->GetDisplayName(), "B renamed");
  EXPECT_EQ(manager_->GetDevice(DeviceManagerId(1)), nullptr);
  EXPECT_EQ(dropped->GetDisplayName(), "A");  // a holder keeps its last values
  EXPECT_TRUE(Raises<EVqClientDeviceManager>([&] { manager_->GetVerifiedDevice(DeviceManagerId(1)); }));
  // Listeners are called once for each refresh, not once for each device added, changed or
  // dropped.
  EXPECT_EQ(listener_->refreshes, 2);
}

TEST_F(DeviceManagerTest, StatusNotificationsReachSubscribersOfListedDevices) {
  SetList({DeviceDoc(1, "A")});
  manager_->RefreshDevices();
  std::vector<TGUID> seen;
  auto subscriber = std::make_shared<std::function<void(const IVqDevicePtr&)>>(
      [&](const IVqDevicePtr& device) { seen.push_back(device->GetDeviceID()); });
  manager_->SubscribeDeviceStateChange(subscriber);
  // The same subscriber is added twice and is not folded into one entry, so a single change of
  // device 1 is seen twice below.
  manager_->SubscribeDeviceStateChange(subscriber);
  auto notify = [&](int n) {
    IVqDataPtr data = CreateVqData();
    data->WriteGUID("DeviceID", DeviceManagerId(n));
    data->WriteVqData("Status", StatusDoc("dsOnline"));
    manager_->OnNotify("DeviceStatusChanged", data);
  };
  // Device 5 is not in the list, so its status is dropped before any subscriber is called.
  notify(5);
  EXPECT_TRUE(seen.empty());
  notify(1);
  EXPECT_EQ(seen, (std::vector<TGUID>{DeviceManagerId(1), DeviceManagerId(1)}));
  EXPECT_EQ(manager_->GetDevice(DeviceManagerId(1))->GetDeviceStatus(), dsOnline);
  EXPECT_EQ(manager_->GetDevice(DeviceManagerId(1))->GetDisplayName(), "A");
}

TEST_F(DeviceManagerTest, ABurstOfListChangesGivesOneRefreshTwoSecondsLater) {
  ScopedManualClock clock;
  SetList({DeviceDoc(1, "A")});
  // The changes come at 0, 300 and 600 ms, and the loop ends at 900 ms. If each change restarted
  // the delay, the refresh would be due at 2600 ms and not at 2000.
  for (int i = 0; i < 3; ++i) {
    manager_->OnNotify("DeviceListChanged", nullptr);
    clock->Advance(300);
  }
  // 900 ms after the first: not due; at 2000 ms: one call.
  clock->Advance(1099);
  // The clock now stands at 900 + 1099 = 1999 ms, one short of the delay.
  EXPECT_EQ(ListCalls(), 0u);
  clock->Advance(1);
  // Waiting for the listener, not for the call count, means the list has been fetched by the time
  // the calls are counted.
  ASSERT_TRUE(Eventually([&] { return listener_->refreshes == 1; }));
  EXPECT_EQ(ListCalls(), 1u);
  // Once it has finished, the next change schedules another. A change that came while the
  // first was still finishing (its listeners heard, its pending mark not yet cleared) would be
  // absorbed by it, so the test waits for the mark.
  ASSERT_TRUE(Eventually([&] { return !manager_->RefreshPendingForTesting(); }));
  manager_->OnNotify("DeviceListChanged", nullptr);
  EXPECT_TRUE(manager_->RefreshPendingForTesting());
  clock->Advance(2000);
  ASSERT_TRUE(Eventually([&] { return listener_->refreshes == 2; }));
  EXPECT_EQ(ListCalls(), 2u);
}

TEST_F(DeviceManagerTest, SubDeviceManagersHearNothingAfterTheDisconnect) {
  SetList({DeviceDoc(1, "A")});
  manager_->RefreshDevices();
  EXPECT_EQ(listener_->refreshes, 1);
  // Only the listener is told of a disconnect. The site itself stays connected, so the manager can
  // still refresh and the unchanged count is the listener's doing.
  listener_->OnSiteDisconnect();
  manager_->RefreshDevices();
  EXPECT_EQ(listener_->refreshes, 1);
}

// What a listener whose refresh blocks saw of its own end; outlives the listener.
struct RefreshProbe {
  std::atomic<bool> in_refresh{false};
  std::atomic<bool> release{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyed_in_refresh{false};
};

class BlockingListener final : public TVqClientSubDeviceManager {
 public:
  BlockingListener(const TVqClientSiteComponentCreateParams& params, const IVqClientDeviceManagerPtr& devices,
                   RefreshProbe* probe)
      : TVqClientSubDeviceManager(params, devices), probe_(probe) {}
  // The finding about the refresh is stored before destroyed is set, so whoever sees destroyed as
  // true can rely on destroyed_in_refresh.
  ~BlockingListener() override {
    if (probe_->in_refresh) probe_->destroyed_in_refresh = true;
    probe_->destroyed = true;
  }
  std::string ClassComponentID() const override { return "BlockingListener"; }
  std::string GetClassName() const override { return "BlockingListener"; }
  void OnDeviceListRefresh() override {
    probe_->in_refresh = true;
    Eventually([&] { return probe_->release.load(); });
    probe_->in_refresh = false;
  }

 private:
  RefreshProbe* const probe_;
};

// The site lets go of a sub-device manager while the device manager's refresh is inside it:
// the refresh keeps it alive to the end, and letting go does not wait for the refresh (it
// used to destroy the manager's own part at once and then wait under the site's lock).
TEST_F(DeviceManagerTest, ASubDeviceManagerLetGoDuringItsRefreshLivesToTheRefreshsEnd) {
  RefreshProbe probe;
  // The returned pointer is not kept. Holding it would keep the listener alive through the
  // disconnect and hide what the test looks for.
  CreateClientSiteComponent<BlockingListener>(ParamsOf(site_), manager_, &probe);
  SetList({DeviceDoc(1, "A")});
  std::thread refresh([&] { manager_->RefreshDevices(); });
  ASSERT_TRUE(Eventually([&] { return probe.in_refresh.load(); }));
  std::atomic<bool> let_go{false};
  // The disconnect gets its own thread, so if it did wait for the refresh, the test could still
  // notice that and release the listener.
  std::thread disconnect([&] {
    site_->Disconnect();
    let_go = true;
  });
  // Either outcome ends the wait: the disconnect came back, or the listener was destroyed too
  // early. The next two checks tell which it was, and they must come before release is set.
  EXPECT_TRUE(Eventually([&] { return let_go || probe.destroyed; }));
  EXPECT_TRUE(let_go);
  EXPECT_FALSE(probe.destroyed);
  probe.release = true;
  refresh.join();
  disconnect.join();
  // With both threads joined, neither the site nor the refresh holds the listener any longer, so
  // it must be gone by now.
  EXPECT_TRUE(probe.destroyed);
  EXPECT_FALSE(probe.destroyed_in_refresh);
}

}  // namespace
}  // namespace vq::testing
