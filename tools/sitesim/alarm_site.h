// The simulated site's alarm manager beyond its lists: the commands a user sends change the
// server's fixtures, so the next list request shows them.
//
//   "SetPartitionArmedState" {PartitionID, Armed}  sets "Armed" of that partition in the
//                        "AlarmManager.GetPartitions" fixture; an ID the list does not hold is
//                        refused with "Invalid PartitionID."
//   "ExecuteAction" {ActionID}  reported ("action <name> executed by <user>"); an ID the
//                        "AlarmManager.GetActions" fixture does not hold: "Invalid ActionID."
//   "GetPartitionIndexList" / "GetActionIndexList"  {Items: [{ID, Index}]}: the list's objects
//                        numbered from 1 in the fixture's order
//   "GetCameraOnScreenActionControlLists"  {Cameras: {}} (a fixture replaces it)
//   "AcknowledgeEvents", "EnableDetectors", "EnablePartitions", "EnableActions"  an empty answer
// A sent event sets the "State" of its detector in the "AlarmManager.GetDetectors" fixture, as
// a site's list shows the state the detector's last event gave it (SetDetectorStateOfEvent).
// A fixture of the same key answers first (so "<key>@<user>.error.txt" refuses one user), and
// the request log records every request with its user. Each server keeps its own fixtures, so
// a command changes the lists of the server it reached (the primary, for a client).
#pragma once

#include <string>

#include "data/vq_data.h"
#include "sitesim/fixture_store.h"

namespace vq::tools {

// The answer to an "AlarmManager" procedure, or null when it is none of the above. Raises
// EVqSite for a refused command.
IVqDataPtr AnswerAlarmCommand(FixtureStore& fixtures, const std::string& procedure, const IVqDataPtr& arguments,
                              const std::string& user);

// Sets the state that the event (the values a "SendEvent" request names, may be null) gives its
// detector in the server's detector list; an event of a detector the list does not hold, or of
// a state that changes none, changes nothing.
void SetDetectorStateOfEvent(FixtureStore& fixtures, const IVqDataPtr& event);

}  // namespace vq::tools
