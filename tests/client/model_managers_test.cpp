// The intelligent-live-view, audio-source and map managers over a stand-in site: what each
// sends, what it keeps from the replies, how failures end, and the virtual site's silence.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/devices/audio_source_manager.h"
#include "client/devices/device_manager.h"
#include "client/domain/site_manager.h"
#include "client/views/ilv_manager.h"
#include "client/views/map_manager.h"
#include "client_test_util.h"
#include "data/vq_data.h"
#include "model_test_util.h"
#include "support/expect_raise.h"

namespace vq::testing {
namespace {

class ModelManagersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSiteConnection>();
    site_manager_ = CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(site_));
    devices_ = CreateClientSiteComponent<TVqClientDeviceManager>(ParamsOf(site_));
    // The audio source manager is handed the device manager, so that one must exist first; a
    // refresh of the device list later triggers a refresh of the audio sources.
    audio_ = CreateClientSiteComponent<TVqClientAudioSourceManager>(ParamsOf(site_), devices_);
    ilv_ = CreateClientSiteComponent<TVqClientIntelligentLiveViewMgr>(ParamsOf(site_));
    maps_ = CreateClientSiteComponent<TVqClientMapMgr>(ParamsOf(site_));
  }
  void TearDown() override { site_->Disconnect(); }
  void MakeVirtual() {
    IVqDataPtr info = CreateVqData();
    info->WriteGUID("SiteID", site_->site_id);
    info->WriteBoolean("VirtualSite", true);
    site_manager_->RefreshSiteFromVqData(*info);
  }
  // The procedures called since the last look, without their component.
  std::vector<std::string> NewCalls() {
    std::vector<std::string> all = site_->Calls();
    // The site's record only grows, so seen_ marks where the last look ended. With 3 calls seen
    // and 5 recorded, this returns the last two and moves the mark to 5. Calling NewCalls without
    // using its result skips what has happened so far.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  std::shared_ptr<FakeSiteConnection> site_;
  std::shared_ptr<TVqClientSiteManager> site_manager_;
  std::shared_ptr<TVqClientDeviceManager> devices_;
  std::shared_ptr<TVqClientAudioSourceManager> audio_;
  std::shared_ptr<TVqClientIntelligentLiveViewMgr> ilv_;
  std::shared_ptr<TVqClientMapMgr> maps_;
  size_t seen_ = 0;
};

// ---- Intelligent live view -----------------------------------------------------------------

IVqDataPtr Presets(const std::vector<std::pair<int, std::string>>& presets) {
  TVqIntelligentLiveViewPresets collection;
  for (const auto& [id, name] : presets) {
    auto preset = std::make_shared<TVqIntelligentLiveViewPresets::TPreset>(name);
    preset->SetID(ModelId(id));
    // The camera's ID follows from the preset's: preset 1 gets camera 0x101. The racing test below
    // relies on this to tell whether a preset and its camera belong together. The camera is always
    // visible, so Prepare asks about it.
    preset->AddCamera({ModelId(id + 0x100), true, true, false});
    collection.Add(preset);
  }
  return collection.SaveToVqData();
}

TEST_F(ModelManagersTest, PresetsLoadAtConnectStoreAsAWholeAndSurviveFailures) {
  LogCapture log;
  site_->SetReply("IntelligentLiveViewMgr.GetPresetList", Presets({{1, "Hall"}, {2, "Yard"}}));
  ilv_->OnSiteConnect();
  EXPECT_TRUE(ilv_->GetAvailable());
  ASSERT_EQ(ilv_->GetPresetCount(), 2);
  EXPECT_EQ(ilv_->GetPresetByIndex(1)->Name(), "Yard");
  // With two presets the valid indexes are 0 and 1; both the index just past the end and a
  // negative one raise.
  EXPECT_TRUE(Raises<EVqClientIntelligentLiveViewMgr>([&] { ilv_->GetPresetByIndex(2); }));
  EXPECT_TRUE(Raises<EVqClientIntelligentLiveViewMgr>([&] { ilv_->GetPresetByIndex(-1); }));

  // A caller's copy is its own: the manager's preset stays as it was.
  TVqIntelligentLiveViewPresets::TPreset copy("mine");
  // A successful copy replaces the whole target, including the name it was created with.
  ASSERT_TRUE(ilv_->CopyPreset(ModelId(1), copy));
  EXPECT_EQ(copy.Name(), "Hall");
  // The callback refuses every camera, which empties the copy. The manager's own preset must still
  // have its one camera, so the copy may not share its list.
  copy.Prepare([](const TGUID&) { return false; });
  EXPECT_TRUE(copy.Cameras().empty());
  EXPECT_EQ(ilv_->GetPresetByID(ModelId(1))->Cameras().size(), 1u);
  TVqIntelligentLiveViewPresets::TPreset untouched("kept");
  // For an unknown ID the result is false and the target is left as it was, so a caller may keep
  // using what it held before.
  EXPECT_FALSE(ilv_->CopyPreset(ModelId(9), untouched));
  EXPECT_EQ(untouched.Name(), "kept");

  // The store sends the caller's document and keeps what the site answers.
  IVqDataPtr wanted = Presets({{3, "Gate"}});
  site_->SetReply("IntelligentLiveViewMgr.SetPresetList", Presets({{3, "Gate (site)"}}));
  // Drops the load made at connect from the record, so the next look shows only what the store
  // sends.
  NewCalls();
  ilv_->SetPresetList(wanted);
  // The store does not ask for the list again afterwards: the reply to SetPresetList is itself the
  // new list.
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"IntelligentLiveViewMgr.SetPresetList"});
  EXPECT_EQ(site_->Requests().back()->SaveToBytes(), wanted->SaveToBytes());
  TVqIntelligentLiveViewPresets copies;
  ilv_->CopyPresets(copies);
  ASSERT_EQ(copies.Presets().size(), 1u);
  // The site answered with another name than the one sent, which shows that the reply is kept and
  // not the caller's document.
  EXPECT_EQ(copies.Presets()[0]->Name(), "Gate (site)");

  // Failures are logged and change nothing.
  site_->RemoveReply("IntelligentLiveViewMgr.SetPresetList");
  // The refusal does not reach the caller as an exception. It ends in the log, and the presets
  // from the last good answer stay.
  ilv_->SetPresetList(wanted);
  EXPECT_EQ(ilv_->GetPresetByID(ModelId(3))->Name(), "Gate (site)");
  // A second site without replies shows a first load that fails: the manager has never had an
  // answer, so it stays unavailable.
  auto refused = std::make_shared<FakeSiteConnection>();
  CreateClientSiteComponent<TVqClientSiteManager>(ParamsOf(refused));
  auto lonely = CreateClientSiteComponent<TVqClientIntelligentLiveViewMgr>(ParamsOf(refused));
  lonely->RefreshPresetList();
  EXPECT_FALSE(lonely->GetAvailable());
  // The capture has run since the start of the test, so a count of 1 also shows that the
  // successful calls logged no refusal.
  EXPECT_EQ(log.Count("refused: IntelligentLiveViewMgr.SetPresetList"), 1) << AllLines();
  EXPECT_EQ(log.Count("refused: IntelligentLiveViewMgr.GetPresetList"), 1) << AllLines();
  refused->Disconnect();

  // Disconnect clears the presets; the availability stays.
  auto held = ilv_->GetPresetByID(ModelId(3));
  ilv_->OnSiteDisconnect();
  EXPECT_EQ(ilv_->GetPresetCount(), 0);
  EXPECT_TRUE(ilv_->GetAvailable());
  EXPECT_EQ(held->Name(), "Gate (site)");  // a handed-out preset outlives the clearing
}

TEST_F(ModelManagersTest, AVirtualSiteIsNeverAskedAndStaysUnavailable) {
  MakeVirtual();
  // Both procedures have a reply, so a call would succeed and be recorded. The empty record
  // therefore means that nothing was asked, not that a call failed.
  site_->SetReply("IntelligentLiveViewMgr.GetPresetList", Presets({{1, "Hall"}}));
  site_->SetReply("AudioSourceManager.GetAudioSourceList", CreateVqData());
  NewCalls();
  ilv_->OnSiteConnect();
  audio_->OnSiteConnect();
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_FALSE(ilv_->GetAvailable());
}

// Lookups racing refreshes and disconnects: every preset handed out stays whole and readable
// however soon the collection replaces it (a use after free would stop the sanitizers).
TEST_F(ModelManagersTest, PresetsHandedOutStayValidWhileRefreshesReplaceThem) {
  site_->SetReply("IntelligentLiveViewMgr.GetPresetList", Presets({{1, "One"}, {2, "Two"}, {3, "Three"}}));
  // The refresher alone sets stop, once its own loop is done, and the readers run until they see
  // it. The readers in turn raise lookups, which the refresher waits for.
  std::atomic<bool> stop{false};
  std::atomic<int> lookups{0};
  std::thread refresher([&] {
    // At least 300 refreshes, and on until the readers have looked up enough presets.
    for (int i = 0; i < 300 || lookups < 1000; ++i) {
      ilv_->RefreshPresetList();
      // A disconnect in rounds 0, 7, 14 and so on empties the collection between refreshes, so the
      // readers also meet the moment when there is nothing to find.
      if (i % 7 == 0) ilv_->OnSiteDisconnect();
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      while (!stop) {
        // Reader r asks for preset 1 + r, so the three readers cover the IDs 1 to 3 and the
        // indexes 0 to 2.
        TVqClientIntelligentLiveViewMgr::TPresetConstPtr preset = ilv_->GetPresetByID(ModelId(1 + r));
        if (!preset) {
          try {
            // The lookup by ID found nothing, but a refresh may have filled the list since. If it
            // is still empty the index is out of range and raises, and the reader starts over.
            preset = ilv_->GetPresetByIndex(r);
          } catch (const EVqClientIntelligentLiveViewMgr&) {
            continue;  // cleared just now
          }
        }
        // Whatever the manager does meanwhile, the preset handed out keeps its content. The
        // refresher runs on another core meanwhile; a yield here gave the core away for a whole
        // time slice on a loaded machine, a thousand times a run.
        for (int spin = 0; spin < 200 && !stop; ++spin) {
        }
        ASSERT_FALSE(preset->Name().empty());
        ASSERT_EQ(preset->Cameras().size(), 1u);
        // The last byte of the ID holds the small number given to ModelId, so preset 2 must have
        // camera 0x102. A preset mixed from two loads, or one already released, would fail here.
        ASSERT_EQ(preset->Cameras()[0]->CameraID, ModelId(static_cast<int>(preset->ID().D4[7]) + 0x100));
        TVqIntelligentLiveViewPresets::TPreset copy("copy");
        // The collection may have been cleared since the preset was handed out, so a copy that
        // fails is no error; only a copy that succeeds is compared.
        if (ilv_->CopyPreset(preset->ID(), copy)) {
          ASSERT_EQ(copy.Name(), preset->Name());
        }
        // Counted only after all checks of this round have passed, so the number stands for
        // presets really examined.
        ++lookups;
      }
    });
  }
  // The refresher is joined first because it sets stop; the readers cannot finish before that.
  refresher.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(lookups.load(), 0);
}

// ---- Audio sources -------------------------------------------------------------------------

IVqDataPtr Source(int id, const std::string& device_class, const std::string& name, int device = 0x90) {
  // The source is enabled and has no assigned cameras, so it counts as a global source until a
  // test adds "AssignedCameraIDs".
  IVqDataPtr doc = CreateVqData();
  doc->WriteGUID("SubDeviceID", ModelId(id));
  doc->WriteGUID("DeviceID", ModelId(device));
  doc->WriteBoolean("Enabled", true);
  doc->WriteString("DeviceClass", device_class);
  doc->WriteText("Name", name);
  return doc;
}

IVqDataPtr SourceList(const std::vector<IVqDataPtr>& sources) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr list = reply->WriteVqData("AudioSources");
  for (const IVqDataPtr& source : sources) list->AddVqData(source);
  return reply;
}

std::vector<std::string> Names(const std::vector<IVqAudioSourcePtr>& sources) {
  std::vector<std::string> names;
  for (const auto& source : sources) names.push_back(source->GetDisplayName());
  return names;
}

TEST_F(ModelManagersTest, AudioSourcesAreMergedInPlaceKeepingTheirClass) {
  // The reply lists the IDs as 3, 1, 2, while the manager lists them in the order 1, 2, 3. Only B
  // belongs to device 0x91, which the lookup by device relies on.
  site_->SetReply("AudioSourceManager.GetAudioSourceList",
                  SourceList({Source(3, "Onvif", "C"), Source(1, "rtsp", "A"), Source(2, "RTSP", "B", 0x91)}));
  audio_->OnSiteConnect();
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"AudioSourceManager.GetAudioSourceList"});
  EXPECT_EQ(Names(audio_->GetAudioSources()), (std::vector<std::string>{"A", "B", "C"}));  // by ID
  EXPECT_EQ(Names(audio_->GetAudioSourcesByDeviceID(ModelId(0x91))), std::vector<std::string>{"B"});
  IVqAudioSourcePtr onvif = audio_->GetAudioSource(ModelId(3));
  ASSERT_NE(std::dynamic_pointer_cast<TVqOnvifAudioClientSource>(onvif), nullptr);
  IVqAudioSourcePtr plain = audio_->GetAudioSource(ModelId(1));
  ASSERT_NE(plain, nullptr);
  const TVqAudioSource& plain_source = *plain;
  // "rtsp" in lower case is not the class "RTSP", so source 1 is a plain TVqAudioSource.
  EXPECT_EQ(typeid(plain_source), typeid(TVqAudioSource));

  // The next list renames C and calls it RTSP, drops A and B, and repeats D.
  IVqDataPtr d_first = Source(4, "Samsung", "D1");
  IVqDataPtr d_second = Source(4, "Samsung", "D2");
  // The camera binding is on the second D only. It decides the check for global sources below,
  // because the later of two entries with the same ID is the one that counts.
  d_second->WriteVqData("AssignedCameraIDs")->AddGUID(ModelId(0x11));
  site_->SetReply("AudioSourceManager.GetAudioSourceList",
                  SourceList({Source(3, "RTSP", "C2"), d_first, d_second}));
  // The device manager needs an answer for its own list, even an empty one, before its refresh
  // goes on to the audio sources.
  site_->SetReply("DeviceManager.GetDeviceList", CreateVqData());
  devices_->RefreshDevices();  // a device-list refresh ends in the audio sources' refresh
  // C was updated and D added once in spite of its two entries; A and B are gone because the new
  // list does not name them.
  EXPECT_EQ(audio_->GetAudioSourceCount(), 2);
  // A source that is already known is reloaded in place, so pointers handed out earlier show the
  // new values.
  EXPECT_EQ(audio_->GetAudioSource(ModelId(3)), onvif);  // the same record, reloaded
  EXPECT_EQ(onvif->GetDisplayName(), "C2");
  EXPECT_EQ(onvif->GetDeviceClass(), "RTSP");
  // The class is chosen only when a source is first created. The reload changed the device class
  // text to "RTSP", but the object is still the Onvif one, so the text and the C++ type can
  // differ.
  EXPECT_NE(std::dynamic_pointer_cast<TVqOnvifAudioClientSource>(onvif), nullptr);
  EXPECT_EQ(audio_->GetAudioSourceName(ModelId(4)), "D2");
  // An unknown ID has three outcomes: an empty name, a null pointer, or an exception from
  // GetVerifiedAudioSource for callers that cannot go on without the source.
  EXPECT_EQ(audio_->GetAudioSourceName(ModelId(1)), "");
  EXPECT_EQ(audio_->GetAudioSource(ModelId(1)), nullptr);
  EXPECT_TRUE(RaisesCoded<EVqClientAudioSourceManager>([&] { audio_->GetVerifiedAudioSource(ModelId(1)); }, 0,
                                                       "Invalid AudioSourceID."));
  // Enabled and bound to no camera: C2 only (D is bound to a camera).
  EXPECT_EQ(Names(audio_->GetEnabledGlobalAudioSources()), std::vector<std::string>{"C2"});

  IVqDataPtr debug = audio_->GetDebugData()->ReadVqData("AudioSources");
  EXPECT_EQ(debug->GetNames(), (std::vector<std::string>{GUIDToName(ModelId(3)), GUIDToName(ModelId(4))}));

  // An empty answer removes everything; a failing one keeps the list.
  site_->SetReply("AudioSourceManager.GetAudioSourceList", CreateVqData());
  audio_->RefreshAudioSourceList();
  EXPECT_EQ(audio_->GetAudioSourceCount(), 0);
  site_->SetReply("AudioSourceManager.GetAudioSourceList", SourceList({Source(5, "", "E")}));
  audio_->RefreshAudioSourceList();
  site_->RemoveReply("AudioSourceManager.GetAudioSourceList");
  // Unlike the preset manager, this one passes the failure on to the caller, and the source E
  // loaded just before stays in the list.
  EXPECT_THROW(audio_->RefreshAudioSourceList(), std::runtime_error);
  EXPECT_EQ(audio_->GetAudioSourceCount(), 1);
  // A list too long to keep is refused whole.
  IVqDataPtr flood = CreateVqData();
  IVqDataPtr entries = flood->WriteVqData("AudioSources");
  // The loop includes the limit itself, so the reply holds kMaxAudioSources + 1 entries, one more
  // than is accepted.
  for (size_t i = 0; i <= TVqClientAudioSourceManager::kMaxAudioSources; ++i) entries->AddVqData();
  site_->SetReply("AudioSourceManager.GetAudioSourceList", flood);
  EXPECT_TRUE(Raises<EVqClientAudioSourceManager>([&] { audio_->RefreshAudioSourceList(); }));
  // E is still there, so an oversized list is turned down before it touches the sources already
  // held.
  EXPECT_EQ(audio_->GetAudioSourceName(ModelId(5)), "E");
}

TEST_F(ModelManagersTest, SetAudioSourcesRefreshesOnlyWhenAskedAndStopsFollowingAfterDisconnect) {
  site_->SetReply("AudioSourceManager.GetAudioSourceList", SourceList({Source(1, "Axis", "A")}));
  site_->SetReply("AudioSourceManager.SetAudioSources", CreateVqData());
  IVqDataPtr config = CreateVqData();
  config->WriteText("Anything", "as the server wants it");
  audio_->SetAudioSources(config, false);
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"AudioSourceManager.SetAudioSources"});
  // The configuration is passed on byte for byte; the manager neither checks nor reorders it.
  EXPECT_EQ(site_->Requests().back()->SaveToBytes(), config->SaveToBytes());
  // Without the refresh the manager knows no sources, although the site would have one to give.
  EXPECT_EQ(audio_->GetAudioSourceCount(), 0);
  audio_->SetAudioSources(config, true);
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"AudioSourceManager.SetAudioSources",
                                                  "AudioSourceManager.GetAudioSourceList"}));
  EXPECT_EQ(audio_->GetAudioSourceCount(), 1);

  audio_->OnSiteDisconnect();
  EXPECT_EQ(audio_->GetAudioSourceCount(), 0);
  site_->SetReply("DeviceManager.GetDeviceList", CreateVqData());
  // While connected, this refresh would be followed by a request for the audio sources. After the
  // disconnect only the device list is asked for, so the cleared list is not filled again.
  devices_->RefreshDevices();
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"DeviceManager.GetDeviceList"});
}

// ---- Maps ----------------------------------------------------------------------------------

IVqDataPtr Map(int id, const std::string& name) {
  IVqDataPtr map = CreateVqData();
  map->WriteText("Name", name);
  // A negative id leaves out "Config" altogether, which makes a map without an ID.
  if (id >= 0) map->WriteVqData("Config")->WriteGUID("MapID", ModelId(id));
  return map;
}

TEST_F(ModelManagersTest, MapListKeepsReplyOrderAndTheHashTableSurvivesAFailure) {
  IVqDataPtr reply = CreateVqData();
  IVqDataPtr maps = reply->WriteVqData("Maps");
  maps->AddVqData(Map(1, "first"));
  maps->AddVqData(Map(-1, "no config"));
  maps->AddVqData(Map(1, "again"));
  maps->AddText("not a map");
  reply->WriteVqData("ModelHashTable")->WriteText("m1", "hash");
  site_->SetReply("MapManager.GetMaps", reply);
  maps_->OnSiteConnect();
  TVqMapDataList list = maps_->GetMapDataList();
  // Each entry of the reply keeps its place, usable or not. The map without "Config" gets the null
  // GUID, the repeated ID 1 stays a second entry, and the text entry becomes an empty document.
  // Indexes therefore match those of the reply.
  ASSERT_EQ(list->GetCount(), 4);
  EXPECT_EQ(list->GetItem(0), ModelId(1));
  EXPECT_EQ(list->GetItem(1), TGUID{});
  EXPECT_EQ(list->GetObject(2)->ReadText("Name"), "again");
  EXPECT_EQ(list->GetObject(3)->GetCount(), 0);
  EXPECT_TRUE(maps_->HasMap(ModelId(1)));
  EXPECT_FALSE(maps_->HasMap(ModelId(2)));
  IVqDataPtr table = maps_->GetModelHashTable();
  EXPECT_EQ(table->ReadText("m1"), "hash");

  LogCapture log;
  // A null reply is an answered call without a document; RemoveReply further down makes the call
  // itself fail. The two end differently for the hash table.
  site_->SetReply("MapManager.GetMaps", nullptr);  // answered with nothing: empty, no raise
  maps_->Refresh();
  // list was fetched before this refresh and still shows the new state: the manager empties and
  // refills one list object, so a caller holding it sees later changes.
  EXPECT_EQ(list->GetCount(), 0);
  // The table is an empty document rather than null, so callers can read from it without a check.
  ASSERT_NE(maps_->GetModelHashTable(), nullptr);
  EXPECT_EQ(maps_->GetModelHashTable()->GetCount(), 0);

  // A failing call after a good one: the list is empty, the hash table is the last one.
  site_->SetReply("MapManager.GetMaps", reply);
  // Loads the hash table again, since the empty answer had cleared it; otherwise the failure below
  // would have nothing to preserve.
  maps_->Refresh();
  site_->RemoveReply("MapManager.GetMaps");
  maps_->Refresh();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(maps_->GetModelHashTable()->ReadText("m1"), "hash");
  // Only the removed reply counts as a refusal; the null one was handled as an answer and logged
  // nothing. The failure does not reach the caller of Refresh.
  EXPECT_EQ(log.Count("refused: MapManager.GetMaps"), 1) << AllLines();
  maps_->OnSiteDisconnect();
  EXPECT_EQ(maps_->GetModelHashTable()->ReadText("m1"), "hash");
}

TEST_F(ModelManagersTest, MapOperationsSendTheirRequestsAndTurnFailuresIntoTheirResults) {
  LogCapture log;
  const TGUID map = ModelId(0x50), item = ModelId(0x51);
  IVqDataPtr payload = CreateVqData();
  payload->WriteText("Shape", "cube");

  // Every call refused: the failure results.
  EXPECT_EQ(maps_->CreateMap(payload), nullptr);
  EXPECT_FALSE(maps_->UpdateConfig(map, TVqMapConfig{}));
  EXPECT_EQ(maps_->AddNode(map, ModelId(1), payload), nullptr);
  EXPECT_FALSE(maps_->RemoveNode(map, ModelId(2)));
  EXPECT_EQ(maps_->UpdateNode(map, ModelId(2), payload), nullptr);
  EXPECT_EQ(maps_->GetItemFromStore(map, item, stModel), nullptr);
  // The client makes up the new item's ID and sends it as "ItemID". When the call is refused that
  // same ID comes back, so a non-null result does not prove that the item was stored.
  const TGUID proposed = maps_->SetItemToStore(map, payload, stImage);
  EXPECT_EQ(site_->Requests().back()->ReadGUID("ItemID"), proposed);
  EXPECT_FALSE(proposed.IsNull());
  EXPECT_FALSE(maps_->DeleteItemFromStore(map, item, stWorldMap));
  EXPECT_FALSE(maps_->UpdateItemInStore(map, item, payload, stModel));
  // The two custom-model calls return a document even after a refusal, so a null check cannot
  // detect their failure.
  ASSERT_NE(maps_->AddCustomModels(map, payload), nullptr);
  ASSERT_NE(maps_->RemoveCustomModels(map, payload), nullptr);
  EXPECT_EQ(maps_->GetModelThumbnails(payload), nullptr);
  // The order of this list gives the indexes used on the requests below: 0 is CreateMap and 11 is
  // GetModelThumbnails. UpdateItemInStore sends a procedure named UpdateItemFromStore.
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{
                            "MapManager.CreateMap", "MapManager.UpdateMapsConfig", "MapManager.AddNode",
                            "MapManager.RemoveNode", "MapManager.UpdateNode", "MapManager.GetItemFromStore",
                            "MapManager.SetItemToStore", "MapManager.DeleteItemFromStore",
                            "MapManager.UpdateItemFromStore", "MapManager.AddCustomModels",
                            "MapManager.RemoveCustomModels", "MapManager.GetModelThumbnails"}));
  EXPECT_EQ(log.Count("refused: MapManager."), 12) << AllLines();

  // The requests' layout.
  const std::vector<IVqDataPtr> requests = site_->Requests();
  // The map's settings are filed under its ID as the item name, so the request names the map it
  // changes without a separate "MapID".
  EXPECT_EQ(requests[1]->ReadVqData("Maps")->GetNames(), std::vector<std::string>{GUIDToName(map)});
  EXPECT_EQ(requests[2]->GetNames(), (std::vector<std::string>{"ID", "MapID", "ParentID", "CreateData"}));
  EXPECT_EQ(requests[5]->GetNames(), (std::vector<std::string>{"MapID", "ItemType", "ItemIDs"}));
  EXPECT_EQ(requests[5]->ReadString("ItemType"), "stModel");
  EXPECT_EQ(requests[5]->ReadVqData("ItemIDs")->ReadGUIDs(), TGUIDArray{item});
  EXPECT_EQ(requests[8]->ReadVqData("ItemDatas")->GetNames(), std::vector<std::string>{GUIDToName(item)});
  // AddCustomModels takes a map, but its request carries no "MapID".
  EXPECT_FALSE(requests[9]->Exists("MapID"));
  EXPECT_EQ(requests[11]->SaveToBytes(), payload->SaveToBytes());

  // Answers: the last matching stored item wins; a non-GUID name ends the walk with the match
  // so far; "Successes" must name the item; an empty "ItemIDs" gives the null GUID.
  IVqDataPtr items = CreateVqData();
  IVqDataPtr datas = items->WriteVqData("ItemDatas");
  datas->WriteVqData(GUIDToName(item))->WriteText("v", "first");
  datas->WriteVqData(GUIDToName(ModelId(0x52)))->WriteText("v", "other");
  // This entry has the same name as the first match but holds a GUID, so it counts as the later
  // match and reads as an empty document. The walk stops at "not-a-guid", which neither raises nor
  // discards the match.
  datas->AddSlot(GUIDToName(item)).SetGUID(item);  // a second entry of the same name, not a document
  datas->WriteVqData("not-a-guid")->WriteText("v", "bad");
  site_->SetReply("MapManager.GetItemFromStore", items);
  IVqDataPtr found = maps_->GetItemFromStore(map, item, stModel);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetCount(), 0);  // the later match, read as a document
  IVqDataPtr successes = CreateVqData();
  successes->WriteVqData("Successes")->AddGUID(ModelId(0x52));
  site_->SetReply("MapManager.DeleteItemFromStore", successes);
  // The call was answered, but "Successes" names only 0x52, so for this item it counts as failed.
  EXPECT_FALSE(maps_->DeleteItemFromStore(map, item, stModel));
  // Adding to the list that was read changes the document it came from; the reply now names both
  // items, and the update of this one is reported as done.
  successes->ReadVqData("Successes")->AddGUID(item);
  site_->SetReply("MapManager.UpdateItemFromStore", successes);
  EXPECT_TRUE(maps_->UpdateItemInStore(map, item, payload, stModel));
  site_->SetReply("MapManager.SetItemToStore", CreateVqData());
  // An answer without "ItemIDs" gives the null GUID, whereas the refused call above returned the
  // ID proposed by the client.
  EXPECT_EQ(maps_->SetItemToStore(map, payload, stModel), TGUID{});
  IVqDataPtr given = CreateVqData();
  given->WriteVqData("ItemIDs")->AddGUID(ModelId(0x60));
  site_->SetReply("MapManager.SetItemToStore", given);
  // The ID the site gives replaces the one the client proposed, so callers must go on with the
  // returned value.
  EXPECT_EQ(maps_->SetItemToStore(map, payload, stModel), ModelId(0x60));
  site_->SetReply("MapManager.UpdateMapsConfig", nullptr);
  // For UpdateConfig it is enough that the call is answered, even with no document; only a refusal
  // gives false.
  EXPECT_TRUE(maps_->UpdateConfig(map, TVqMapConfig{}));
}

}  // namespace
}  // namespace vq::testing
