// Stream names from players' request paths: decoding, the control step, and what is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "rtsp/rtsp_request_path.h"

namespace vq {
namespace {

TEST(RtspRequestPath, SessionNamesFromPaths) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const std::string too_long = "/" + std::string(kRTSPMaxSessionName + 1, 'a');
  for (const Case& c : {
           Case{"/front", "front"},
           Case{"/front/", "front"},
           Case{"//front//", "front"},
           Case{"/front/stream=0", "front"},
           Case{"/front/stream=12/", "front"},
           Case{"/front/stream=x", "front/stream=x"},
           Case{"/site/front", "site/front"},
           Case{"/front%20door", "front door"},
           Case{"/caf%C3%A9", "caf\xC3\xA9"},
           Case{"/Front", "Front"},
           Case{"/" + std::string(kRTSPMaxSessionName, 'a'), std::string(kRTSPMaxSessionName, 'a')},
           Case{"", std::nullopt},
           Case{"front", std::nullopt},
           Case{"/", std::nullopt},
           Case{"/stream=0", "stream=0"},
           Case{"//stream=0", "stream=0"},
           Case{"/a%2", std::nullopt},
           Case{"/a%zz", std::nullopt},
           Case{"/a%00b", std::nullopt},
           Case{"/a%0Ab", std::nullopt},
           Case{"/a%7Fb", std::nullopt},
           Case{"/caf%C3", std::nullopt},
           Case{"/%C0%AF", std::nullopt},
           Case{"/%ED%A0%80", std::nullopt},
           Case{too_long, std::nullopt},
       }) {
    EXPECT_EQ(RTSPSessionNameFromPath(c.path), c.name) << c.path;
  }
}

TEST(RtspRequestPath, PathsUnderAStreamName) {
  EXPECT_TRUE(RTSPPathIsUnder("front", "front"));
  EXPECT_TRUE(RTSPPathIsUnder("front/stream=0", "front"));
  EXPECT_FALSE(RTSPPathIsUnder("frontdoor", "front"));
  EXPECT_FALSE(RTSPPathIsUnder("fron", "front"));
  EXPECT_FALSE(RTSPPathIsUnder("front", ""));
  EXPECT_EQ(RTSPPathRest("front/stream=0", "front"), "/stream=0");
  EXPECT_EQ(RTSPPathRest("front", "front"), "");
}

TEST(RtspRequestPath, DigestResponsesCompareWithoutCaseAndLength) {
  EXPECT_TRUE(RTSPDigestResponsesEqual("0a1b", "0A1B"));
  EXPECT_FALSE(RTSPDigestResponsesEqual("0a1b", "0a1c"));
  EXPECT_FALSE(RTSPDigestResponsesEqual("0a1b", "0a1"));
  EXPECT_FALSE(RTSPDigestResponsesEqual("0a1b", ""));
}

}  // namespace
}  // namespace vq
