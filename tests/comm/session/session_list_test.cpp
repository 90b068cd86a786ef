// The session list: which operations disconnect the sessions they let go, and which hand
// them over untouched.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "comm/session/session_list.h"

namespace vq {
namespace {

struct CountedSession : IVqSession {
  int disconnects = 0;
  // Makes only the first Disconnect throw. The counter is raised before the throw, so the failed
  // attempt is counted as well.
  bool fail_first = false;
  TGUID GetSessionID() const override { return {}; }
  std::string GetSessionKey() const override { return {}; }
  IVqLoginPtr GetLogin() const override { return nullptr; }
  bool GetConnected() const override { return disconnects == 0; }
  bool GetIsSecure() const override { return false; }
  TVqHostInfo GetPeerHost() const override { return {}; }
  TGUID GetUserID() const override { return {}; }
  int32_t GetTimeoutInSeconds() const override { return 300; }
  void SetTimeoutInSeconds(int32_t) override {}
  void SendDatagram(const std::string&, const IVqDataPtr&) override {}
  IVqDataPtr SendRequest(const std::string&, const IVqDataPtr&, int32_t) override { return nullptr; }
  void SendDatagramAs(const TGUID&, const std::string&, const IVqDataPtr&) override {}
  IVqDataPtr SendRequestAs(const TGUID&, const std::string&, const IVqDataPtr&, int32_t) override { return nullptr; }
  void Disconnect() override {
    ++disconnects;
    if (fail_first && disconnects == 1) throw std::runtime_error("first disconnect fails");
  }
};

struct ListCase {
  const char* name;
  // The list starts as [a, a, b, c]; s[0..2] are a, b, c. SetItems deletes the tail it no
  // longer needs, so a session both kept and cut from the tail is disconnected too.
  std::function<void(IVqSessionList&, std::vector<std::shared_ptr<CountedSession>>&)> act;
  // Counted per listed place, not per session: a stands in the list twice, so Clear brings it to 2
  // although it already reports itself disconnected after the first call.
  std::vector<int> disconnects;  // of a, b, c after act, before the list ends
  int32_t count;
};

TEST(SessionListTest, OperationsDisconnectOrHandOver) {
  using S = std::vector<std::shared_ptr<CountedSession>>;
  // Positions count from 0 in [a, a, b, c], so Delete(2) hits b, and Delete(1, 3) takes the second
  // a, b and c and leaves the first a. SetCount, SetItem, Move, Extract by index, ExtractFirst and
  // ExtractLast are called between Lock and Unlock.
  const ListCase cases[] = {
      {"Remove: first occurrence only", [](IVqSessionList& l, S& s) { EXPECT_EQ(l.Remove(s[0]), 0); }, {1, 0, 0}, 3},
      {"Remove twice: both occurrences", [](IVqSessionList& l, S& s) { l.Remove(s[0]); l.Remove(s[0]); }, {2, 0, 0}, 2},
      {"Remove of an absent session", [](IVqSessionList& l, S&) { EXPECT_EQ(l.Remove(std::make_shared<CountedSession>()), -1); }, {0, 0, 0}, 4},
      {"Delete(index)", [](IVqSessionList& l, S&) { l.Delete(2); }, {0, 1, 0}, 3},
      {"Delete(index, count)", [](IVqSessionList& l, S&) { l.Delete(1, 3); }, {1, 1, 1}, 1},
      {"Clear", [](IVqSessionList& l, S&) { l.Clear(); }, {2, 1, 1}, 0},
      {"SetCount smaller", [](IVqSessionList& l, S&) { l.Lock(); l.SetCount(2); l.Unlock(); }, {0, 1, 1}, 2},
      {"SetItem replaces", [](IVqSessionList& l, S& s) { l.Lock(); l.SetItem(3, s[1]); l.Unlock(); }, {0, 0, 1}, 4},
      {"SetItems replaces each", [](IVqSessionList& l, S& s) { IVqSessionPtr one[] = {s[2]}; l.SetItems(one); }, {2, 1, 1}, 1},
      {"Extract(session)", [](IVqSessionList& l, S& s) { l.Extract(s[1]); }, {0, 0, 0}, 3},
      {"Extract(absent session)", [](IVqSessionList& l, S&) { l.Extract(std::make_shared<CountedSession>()); }, {0, 0, 0}, 4},
      {"Extract(index), First, Last", [](IVqSessionList& l, S& s) { l.Lock(); EXPECT_EQ(l.Extract(2), s[1]); EXPECT_EQ(l.ExtractFirst(), s[0]); EXPECT_EQ(l.ExtractLast(), s[2]); l.Unlock(); }, {0, 0, 0}, 1},
      {"TryExtract and ExtractItems", [](IVqSessionList& l, S&) { IVqSessionPtr x; EXPECT_TRUE(l.TryExtractFirst(x)); EXPECT_TRUE(l.TryExtractLast(x)); EXPECT_EQ(l.ExtractItems().size(), 2u); }, {0, 0, 0}, 0},
      {"Move keeps every session", [](IVqSessionList& l, S& s) { l.Lock(); l.Move(0, 3); l.Unlock(); EXPECT_EQ(l.GetItem(3), s[0]); }, {0, 0, 0}, 4},
      {"AddIfNotExists of a listed session", [](IVqSessionList& l, S& s) { l.AddIfNotExists(s[2]); }, {0, 0, 0}, 4},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New sessions for each case, so that the counters start at 0 and no case sees the disconnects
    // of an earlier one.
    S s = {std::make_shared<CountedSession>(), std::make_shared<CountedSession>(), std::make_shared<CountedSession>()};
    {
      IVqSessionListPtr list = CreateSessionList();
      for (int i : {0, 0, 1, 2}) list->Add(s[i]);
      c.act(*list, s);
      // Must run while the list is still alive: its end disconnects whatever it still holds, which
      // would hide the difference between extracting and removing.
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s[i]->disconnects, c.disconnects[i]) << "session " << i;
      EXPECT_EQ(list->GetCount(), c.count);
    }
  }
}

TEST(SessionListTest, TheListsEndDisconnectsAndAFailingDisconnectStillLeaves) {
  auto a = std::make_shared<CountedSession>();
  a->fail_first = true;
  auto b = std::make_shared<CountedSession>();
  {
    IVqSessionListPtr list = CreateSessionList();
    list->Add(a);
    // The second entry of a outlives the Remove below, so the list's end has one more disconnect
    // to make on a session that has already failed once.
    list->Add(a);
    list->Add(b);
    list->Remove(a);  // raises inside: logged, removed all the same
    EXPECT_EQ(a->disconnects, 1);
    EXPECT_EQ(list->GetCount(), 2);
  }
  // One from the Remove that threw and one from the list's end, which reached b too.
  EXPECT_EQ(a->disconnects, 2);
  EXPECT_EQ(b->disconnects, 1);
}

TEST(SessionEventsWrapperTest, EmptyHandlersIgnoreTheirEvents) {
  int disconnects = 0;
  TVqSessionEventsWrapper only_disconnect(nullptr, nullptr, [&](const IVqSessionPtr&) { ++disconnects; });
  // The request and datagram handlers are empty, so this call and the next must simply return; an
  // exception would fail the test before the count is checked.
  only_disconnect.OnRequest(nullptr);
  only_disconnect.OnDatagram(nullptr);
  only_disconnect.OnDisconnect(nullptr);
  EXPECT_EQ(disconnects, 1);
}

}  // namespace
}  // namespace vq
