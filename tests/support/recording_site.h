// sitesim's recording site of the playback fixtures (two servers that record one camera in
// turn: periods of 30 s, the first 20 s recorded), a connection to it and the playback engine
// stand-in: the fixture of the tests that play its recording.
#pragma once

#include <memory>

#include "client/client_components.h"
#include "site/site_test_util.h"
#include "support/playback_stand_in.h"

namespace vq::testing {

class RecordingSiteFixture : public CommunicationFixture {
 protected:
  static constexpr TUTCTime kPeriod = 30000;

  void SetUp() override {
    CommunicationFixture::SetUp();
    RegisterClientComponents();
    manager = CreateConnectionManager();
    site = std::make_unique<SiteSim>(2, "../../playback/fixtures/recording.ini");
    TVqSiteConnectionParams params = AdminAt(site->Address(0));
    params.Events = std::dynamic_pointer_cast<IVqSiteConnectionEvents>(manager);
    connection = CreateSiteConnection(std::move(params));
    manager->AddNewSiteConnectionToList(connection, false);
    engine.connections = manager;
    // A period of server 0, well inside the recorded hour before the site started.
    const TUTCTime now = GetSystemTimeAsUTCTime();
    period = now - now % kPeriod - 10 * kPeriod;
    if ((period / kPeriod) % 2 != 0) period -= kPeriod;
  }
  void TearDown() override {
    manager.reset();
    connection.reset();
    site.reset();
    CommunicationFixture::TearDown();
  }

  std::unique_ptr<SiteSim> site;
  IVqConnectionManagerPtr manager;
  IVqSiteConnectionPtr connection;
  PlaybackEngineStandIn engine;
  TUTCTime period = 0;
};

}  // namespace vq::testing
