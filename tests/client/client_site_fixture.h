// A process with its communication manager and every client manager registered, as a program
// that logs in to real sites has them.
#pragma once

#include "client/client_components.h"
#include "site/site_test_util.h"

namespace vq::testing {

class ClientSiteFixture : public CommunicationFixture {
 protected:
  void SetUp() override {
    CommunicationFixture::SetUp();
    RegisterClientComponents();
  }
  void TearDown() override {
    UnregisterClientComponents();
    CommunicationFixture::TearDown();
  }
};

}  // namespace vq::testing
