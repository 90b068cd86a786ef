/*
 * Checks what objects tell about themselves through the base classes: their runtime class name,
 * their debug data and the caller trace in the log. Two small sample classes stand for a plain
 * object and one used through an interface.
 */
#include "data/base_object.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/debug_log.h"
#include "data/vq_data.h"
#include "support/log_capture.h"

namespace vq {

class TVqSampleObject : public TVqObject {};
// Virtual inheritance lets the interface and the object base share a single IVqInterface; with two
// copies the pointer conversion in the first test would be ambiguous.
class IVqSample : public virtual IVqInterface {
 public:
  virtual int Value() = 0;
};
class TVqSampleInterfaced : public TVqInterfacedObject, public IVqSample {
 public:
  int Value() override { return 7; }
  void Trace() { DebugPrintCaller(); }
};

namespace {

TEST(BaseObjectTest, ClassNameAndDebugData) {
  TVqSampleObject plain;
  EXPECT_EQ(plain.GetClassName(), "TVqSampleObject");
  EXPECT_EQ(plain.GetDebugData()->ReadText("ClassName"), "TVqSampleObject");

  std::shared_ptr<IVqSample> sample = std::make_shared<TVqSampleInterfaced>();
  IVqInterfacePtr base = sample;  // one IVqInterface, reachable without ambiguity
  EXPECT_EQ(base->GetClassName(), "TVqSampleInterfaced");
  IVqDataPtr data = base->GetDebugData();
  ASSERT_EQ(data->GetCount(), 1);
  EXPECT_EQ(data->ReadText("ClassName"), "TVqSampleInterfaced");
  EXPECT_EQ(sample->Value(), 7);
}

TEST(BaseObjectTest, CallerTraceNamesTheCallingRoutine) {
  testing::LogCapture log;
  TVqSampleInterfaced object;
  object.Trace();
  TVqSampleObject plain;
  plain.DebugPrintCaller();
  const std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("; TVqSampleInterfaced.Trace"), std::string::npos) << lines[0];
  // The trace joins the object's class with the calling function's name, here TestBody, the method
  // gtest generates for a TEST.
  EXPECT_NE(lines[1].find("; TVqSampleObject.TestBody"), std::string::npos) << lines[1];
}

TEST(BaseObjectTest, SiteIDsCompareAllBytes) {
  const TGUID a = CreateGUID();
  TGUID b = a;
  EXPECT_TRUE(CompareSiteIDs(a, b));
  // Flips one bit in the last byte, which a comparison that stopped early would miss.
  b.D4[7] ^= 1;
  EXPECT_FALSE(CompareSiteIDs(a, b));
}

}  // namespace
}  // namespace vq
