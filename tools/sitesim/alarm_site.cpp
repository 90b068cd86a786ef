/*
 * Answers alarm manager commands from a server's fixture store, and writes back to that store when
 * a command or an event changes a state. AnswerAlarmCommand picks a branch by procedure name;
 * ItemsOf and FindItem locate the object a request names, and IndexList numbers a whole list. The
 * two paths that write hold CommandLock from Find to Put, so two rounds of read, change and store
 * cannot overlap and lose a change. That lock is one for the process, whichever store is passed
 * in.
 */
#include "sitesim/alarm_site.h"

#include <mutex>

#include "events/alarm_types.h"
#include "events/event.h"
#include "sitesim/activity_log.h"
#include "sitesim/event_source.h"
#include "sitesim/site_errors.h"

namespace vq::tools {
namespace {

constexpr const char* kPartitionsKey = "AlarmManager.GetPartitions";
constexpr const char* kActionsKey = "AlarmManager.GetActions";
constexpr const char* kDetectorsKey = "AlarmManager.GetDetectors";

// The list's items: the reply's nested list when it has one, else the reply itself.
IVqDataPtr ItemsOf(const IVqDataPtr& reply, const char* items_name) {
  return reply->Exists(items_name) ? reply->ReadVqData(items_name) : reply;
}

IVqDataPtr FindItem(const IVqDataPtr& items, const char* id_name, const TGUID& id) {
  for (int i = 0; i < items->GetCount(); ++i) {
    // Plain values are skipped, since ItemsOf may hand over the whole reply and not just a list of
    // items.
    if (items->GetDataType(i) != dtVqData) continue;
    IVqDataPtr item = items->ReadVqData(i);
    if (item->ReadGUID(id_name) == id) return item;
  }
  return nullptr;
}

IVqDataPtr IndexList(const FixtureStore& fixtures, const char* key, const char* items_name, const char* id_name) {
  IVqDataPtr answer = CreateVqData();
  IVqDataPtr list = answer->WriteVqData("Items");
  Fixture fixture = fixtures.Find(key);
  // Without a usable fixture the caller still gets an "Items" list, only an empty one.
  if (!fixture.document || fixture.error) return answer;
  IVqDataPtr items = ItemsOf(fixture.document, items_name);
  int32_t index = 0;
  for (int i = 0; i < items->GetCount(); ++i) {
    if (items->GetDataType(i) != dtVqData) continue;
    IVqDataPtr entry = list->AddVqData();
    entry->WriteGUID("ID", items->ReadVqData(i)->ReadGUID(id_name));
    // Only nested documents are counted: two items with a plain value between them get 1 and 2,
    // not 1 and 3.
    entry->WriteInteger("Index", ++index);
  }
  return answer;
}

std::string NameOf(const IVqDataPtr& item) { return Printable(item->ReadText("DisplayName")); }

// Arms of concurrent sessions read and write the same fixture.
std::mutex& CommandLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

IVqDataPtr AnswerAlarmCommand(FixtureStore& fixtures, const std::string& procedure, const IVqDataPtr& arguments,
                              const std::string& user) {
  // Null arguments become an empty document, so the branches below can read from args without a
  // check.
  const IVqDataPtr args = arguments ? arguments : CreateVqData();
  if (procedure == "SetPartitionArmedState") {
    std::lock_guard<std::mutex> g(CommandLock());
    Fixture fixture = fixtures.Find(kPartitionsKey);
    // A missing fixture, or one that stands for an error, leaves item null and is refused just
    // like an unknown ID.
    IVqDataPtr item = fixture.document && !fixture.error
                          ? FindItem(ItemsOf(fixture.document, "Partitions"), "PartitionID", args->ReadGUID("PartitionID"))
                          : nullptr;
    if (!item) throw EVqSite("Invalid PartitionID.");
    const bool armed = args->ReadBoolean("Armed", false);
    item->WriteBoolean("Armed", armed);
    // The whole list goes back under its key, still inside the lock taken before Find.
    fixtures.Put(kPartitionsKey, fixture.document);
    Report("partition " + NameOf(item) + (armed ? " armed by " : " disarmed by ") + Printable(user));
    return CreateVqData();
  }
  if (procedure == "ExecuteAction") {
    // No lock is taken here, because this branch only reads the fixture and reports.
    Fixture fixture = fixtures.Find(kActionsKey);
    IVqDataPtr item = fixture.document && !fixture.error
                          ? FindItem(ItemsOf(fixture.document, "Actions"), "ActionID", args->ReadGUID("ActionID"))
                          : nullptr;
    if (!item) throw EVqSite("Invalid ActionID.");
    Report("action " + NameOf(item) + " executed by " + Printable(user));
    return CreateVqData();
  }
  if (procedure == "GetPartitionIndexList") return IndexList(fixtures, kPartitionsKey, "Partitions", "PartitionID");
  if (procedure == "GetActionIndexList") return IndexList(fixtures, kActionsKey, "Actions", "ActionID");
  if (procedure == "GetCameraOnScreenActionControlLists") {
    IVqDataPtr answer = CreateVqData();
    answer->WriteVqData("Cameras");
    return answer;
  }
  if (procedure == "AcknowledgeEvents" || procedure == "EnableDetectors" || procedure == "EnablePartitions" ||
      procedure == "EnableActions") {
    return CreateVqData();
  }
  return nullptr;
}

void SetDetectorStateOfEvent(FixtureStore& fixtures, const IVqDataPtr& event) {
  const TVqEvent record(BuildEventDocument(event, TGUID{}));
  const int state = AlarmDetectorStateOfEventState(record.GetState());
  // A negative state means the event gives its detector no new state. Such events leave before the
  // lock and so never wait for a running command.
  if (state < 0 || record.GetDetectorID().IsNull()) return;
  std::lock_guard<std::mutex> g(CommandLock());
  Fixture fixture = fixtures.Find(kDetectorsKey);
  IVqDataPtr item = fixture.document && !fixture.error
                        ? FindItem(ItemsOf(fixture.document, "Detectors"), "DetectorID", record.GetDetectorID())
                        : nullptr;
  if (!item) return;
  item->WriteEnum("State", kAlarmDetectorStateNames, state);
  fixtures.Put(kDetectorsKey, fixture.document);
}

}  // namespace vq::tools
