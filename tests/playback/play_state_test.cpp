#include "playback/play_state.h"

#include <gtest/gtest.h>

namespace vq {
namespace {

// The clock passing the last pushed document in the playing direction is a starved server:
// its preload is over and its data is short for lack of bandwidth. Before the first document,
// or on the near side of it, nothing changes.
TEST(PlaybackPlayStateTest, StarvedOnlyPastTheLastPacketInThePlayingDirection) {
  struct Case {
    TUTCTime last;
    TUTCTime now;
    bool forward;
    bool starved;
  };
  const Case cases[] = {
      {12000, 13000, true, true},   {12000, 11000, true, false},  {12000, 12000, true, false},
      {12000, 11000, false, true},  {12000, 13000, false, false}, {12000, 12000, false, false},
      {kMinUTCTime, 13000, true, false}, {kMinUTCTime, 11000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "last " << c.last << " now " << c.now << (c.forward ? " forward" : " backward"));
    TVqPlaybackPlayState play;
    play.SetLastPacketTime(c.last);
    play.SetPreloadDone(true);
    EXPECT_EQ(play.CheckStarved(c.now, c.forward), c.starved);
    EXPECT_EQ(play.GetNoMoreData(), c.starved ? nmdDueBandwidth : nmdHasData);
    EXPECT_EQ(play.GetPreloadDone(), !c.starved);
  }
}

// A new play expects data again and waits for its preload, whatever the last one ended with.
TEST(PlaybackPlayStateTest, ANewPlayForgetsWhereTheLastOneEnded) {
  TVqPlaybackPlayState play;
  play.SetNoMoreData(nmdDueEndOfRecords);
  play.SetPreloadDone(true);
  play.SetNextTimeAfterReload(5000);
  play.StartPlay();
  EXPECT_EQ(play.GetNoMoreData(), nmdHasData);
  EXPECT_FALSE(play.GetPreloadDone());
  EXPECT_EQ(play.GetNextTimeAfterReload(), kMinUTCTime);
}

}  // namespace
}  // namespace vq
