// Many threads on one site connection: calls while the primary is lost (one failover and one
// re-join for all of them, concurrent first connects to the same server share one connect),
// and a teardown while calls are in flight. Run under ThreadSanitizer by the tsan preset.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/exception.h"
#include "data/messages/comm_errors.h"
#include "support/eventually.h"
#include "site/connection_manager.h"
#include "site_test_util.h"

namespace vq {
namespace {

using testing::AdminAt;
using testing::ServerID;
using testing::SiteSim;
using testing::Eventually;

const bool kSiteConcurrencyCatalogue = testing::RegisterSiteCatalogue();

constexpr int kThreads = 6;

// Threads that call until told to stop, counting answers and failures; a failure that is not
// one of the system's exceptions counts as foreign.
class Callers {
 public:
  explicit Callers(IVqSiteConnectionPtr connection) : connection_(std::move(connection)) {
    for (int t = 0; t < kThreads; ++t) {
      threads_.emplace_back([this, t] {
        while (!stop_) {
          try {
            if (t % 2) {
              connection_->CallRegisteredProc(ServerID(2), "Test", "WhoAmI", nullptr, 30);
            } else {
              connection_->CallRegisteredProc("Test", "WhoAmI", nullptr, 30);
            }
            ++answers_[t];
          } catch (const EVqCommNotConnected&) {
            ++failures_;
            if (!connection_->GetConnected()) return;  // torn down: nothing more to do
          } catch (const Exception&) {
            ++failures_;
          } catch (...) {
            ++foreign_;
          }
        }
      });
    }
  }
  ~Callers() { Join(); }
  void Join() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  // Every thread has had at least `n` answers.
  bool EachAnswered(int n) const {
    for (const auto& a : answers_) {
      if (a.load() < n) return false;
    }
    return true;
  }
  int Foreign() const { return foreign_.load(); }

 private:
  IVqSiteConnectionPtr connection_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answers_[kThreads] = {};
  std::atomic<int> failures_{0};
  std::atomic<int> foreign_{0};
  std::vector<std::thread> threads_;
};

class SiteConcurrencyTest : public testing::CommunicationFixture {};

TEST_F(SiteConcurrencyTest, CallsDuringAFailoverShareOneRejoin) {
  SiteSim site;
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  {
    Callers callers(connection);
    ASSERT_TRUE(Eventually([&] { return callers.EachAnswered(5); }));
    EXPECT_EQ(site.Requests("command=ClientJoinRequest").size(), 1u);
    EXPECT_EQ(site.Requests("server=2 user=admin command=ClientJoinRequest").size(), 0u);

    site.StopServer(0);
    ASSERT_TRUE(Eventually([&] { return !connection->IsPrimaryServerConnected() || connection->GetPrimaryServerID() != ServerID(0); }));
    ASSERT_TRUE(Eventually([&] { return callers.EachAnswered(20) && connection->IsPrimaryServerConnected(); }));
    callers.Join();
    EXPECT_EQ(callers.Foreign(), 0);
  }
  EXPECT_NE(connection->GetPrimaryServerID(), ServerID(0));
  EXPECT_EQ(site.Requests("command=ClientJoinRequest").size(), 2u) << "one failover for every caller";
  connection->Disconnect();
}

TEST_F(SiteConcurrencyTest, ConcurrentFirstCallsToAServerShareOneConnect) {
  SiteSim site;
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  std::atomic<int> answers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (connection->CallRegisteredProc(ServerID(1), "Test", "WhoAmI", nullptr, 30)->ReadInteger("Server") == 1) {
        ++answers;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers.load(), kThreads) << "a caller that finds a connect running waits for it";
  EXPECT_EQ(connection->GetConnectedServerIDs(), (TGUIDArray{ServerID(0), ServerID(1)}));
}

TEST_F(SiteConcurrencyTest, TeardownWhileCallsAreInFlightEndsEveryCall) {
  SiteSim site;
  IVqSiteConnectionPtr connection = CreateSiteConnection(AdminAt(site.Address(0)));
  Callers callers(connection);
  ASSERT_TRUE(Eventually([&] { return callers.EachAnswered(3); }));
  connection->Disconnect();
  callers.Join();
  EXPECT_EQ(callers.Foreign(), 0);
  EXPECT_FALSE(connection->GetConnected());
  EXPECT_TRUE(connection->GetConnectedServerIDs().empty());
  connection.reset();
  EXPECT_TRUE(Eventually([] { return CommunicationManager()->GetConnectionCount() == 0; }));
}

}  // namespace
}  // namespace vq
