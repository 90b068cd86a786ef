// The renderer's device handling on the recording device: states restored after a fault
// inside a drawing routine, the render-target stack, lost-device resets (including the ones
// that must report failure), the renderer lock, the error log and the resource store's IDs.
#include "client_library/render/direct_x.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>
#include <string>
#include <functional>
#include <thread>

#include "core/clock.h"
#include "support/log_capture.h"
#include "support/render_host.h"
#include "support/thread_state.h"

namespace vq {
namespace {

using testing::RenderHost;
using testing::RenderHostOptions;

// The corners span 10 to 40 on both axes, so pixel (25, 25) lies well inside; the alpha test below
// reads that one.
const std::vector<TPoint> kSquare = {{10, 10}, {40, 10}, {40, 40}, {10, 40}};

// Asks the device itself, so the answer is what really reached it and not what the renderer
// believes it has set.
uint32_t State(RenderHost& host, TD3DRenderState s) { return host.Cairo->GetRenderState(s); }

TEST(RenderDirectXStateTest, CullModeComesBackWhenTheDrawInsideRaises) {
  RenderHost host;
  using Draw = std::function<void(TVqDirectX&)>;
  // Each routine has to reach DrawPrimitiveUP, because that is the call armed to raise; one that
  // drew some other way would not throw and would fail the test.
  const Draw draws[] = {
      [](TVqDirectX& dx) { dx.RenderFilledPolygon(kSquare, 0xFFFF0000u); },
      [](TVqDirectX& dx) { dx.RenderIndexedFilledPolygon(kSquare, {0, 1, 2}, 0xFFFF0000u); },
      [](TVqDirectX& dx) { dx.RenderCircle({20, 20}, 5, 0xFFFF0000u, 0, true, 0); },
      [](TVqDirectX& dx) { dx.RenderLine({1, 1}, {20, 1}, 0xFFFF0000u, 2.0f); },
  };
  for (const Draw& draw : draws) {
    // The fault is armed again for each routine. The host is shared, so every routine starts from
    // the state the one before it left behind.
    host.Recorder->RaiseOnCall("DrawPrimitiveUP");
    host.Recorder->Take();
    EXPECT_THROW(draw(*host.DirectX), EVqRenderDeviceFault);
    // State 22 is the cull mode in Direct3D 9. The space after the number keeps the prefix from
    // also matching longer state numbers that begin with 22.
    const auto cull = host.Recorder->CallsStartingWith("SetRenderState 22 ");
    // An assert, since the next two lines index the list. Exactly two calls are wanted: culling
    // off (1) before the draw and back to counter-clockwise (3) while the exception leaves the
    // routine.
    ASSERT_EQ(cull.size(), 2u);
    EXPECT_EQ(cull[0], "SetRenderState 22 1");
    EXPECT_EQ(cull[1], "SetRenderState 22 3");
    EXPECT_EQ(State(host, TD3DRenderState::CullMode), D3DCULL_CCW);
  }
}

TEST(RenderDirectXStateTest, AlphaBlendingEndsOffWhenTheTextBackgroundRaises) {
  RenderHost host;
  host.Recorder->RaiseOnCall("DrawPrimitiveUP");
  EXPECT_THROW(host.DirectX->RenderText("Label", {0, 0, 60, 20}, 0, true, false), EVqRenderDeviceFault);
  // The exception leaves RenderText before its normal end, so the blend state must be put right on
  // that path too, or whatever is drawn next would be blended.
  EXPECT_EQ(State(host, TD3DRenderState::AlphaBlendEnable), 0u);
}

TEST(RenderDirectXStateTest, CachedCircleMovesToTheNewCentreAlsoOnError) {
  // The checks below read x = 72, which needs a target wider than the default of 64.
  RenderHost host({96, 96});
  host.DirectX->ClearTarget(0xFF000000u);
  // The fault is used up by the first circle; the second one draws normally.
  host.Recorder->RaiseOnCall("DrawPrimitiveUP");
  EXPECT_THROW(host.DirectX->RenderCircle({20, 20}, 5, 0xFFFF0000u, 0, false, 0), EVqRenderDeviceFault);
  host.DirectX->RenderCircle({60, 60}, 10, 0xFF00FF00u, 0, false, 0);
  // Measured from (60, 60) with radius 10: x = 68 is 8 away and inside, x = 72 is 12 away and
  // outside. A circle left at the old centre (20, 20), or kept at radius 5, would miss the first
  // pixel.
  EXPECT_EQ(host.Pixel(68, 60), 0xFF00FF00u);
  EXPECT_EQ(host.Pixel(72, 60), 0xFF000000u);
}

// What the alpha test lets through, read from the pixels rather than from the order of the
// state calls (the device only reads its states when it draws): on, it keeps a colour only when
// its alpha against 17 meets the function last set through the renderer (even after the device
// was given another directly), and blends what it keeps; off, it draws every alpha unblended.
TEST(RenderDirectXStateTest, AlphaTestDropsColoursByTheLastSetFunctionAndItsReference) {
  struct Case {
    const char* What;
    bool On;
    uint32_t Func;
    uint32_t Color;
    bool Drawn;
  };
  // The reference 17 is 0x11. Under 'greater', alpha 0x11 fails and 0x12 (18) passes; under 'less
  // or equal', 0xFF (255) fails. The last row repeats the first one's colour and function, so only
  // the switch explains the different result.
  const Case cases[] = {
      {"alpha at the reference fails 'greater'", true, D3DCMP_GREATER, 0x11FF0000u, false},
      {"alpha past the reference passes 'greater'", true, D3DCMP_GREATER, 0x12FF0000u, true},
      {"'less or equal' drops an opaque colour", true, D3DCMP_LESSEQUAL, 0xFFFF0000u, false},
      {"off, a colour at the reference is drawn", false, D3DCMP_GREATER, 0x11FF0000u, true},
  };
  for (const Case& c : cases) {
    // A new host for each case, because the alpha function and the blend state would otherwise
    // carry over from the case before.
    RenderHost host;
    TVqDirectX& dx = *host.DirectX;
    dx.ClearTarget(0xFF000000u);
    dx.SetAlphaFunc(c.Func);
    // A state block may set the device's function behind the renderer's back; switching the
    // test on brings back the renderer's own.
    host.Cairo->SetRenderState(TD3DRenderState::AlphaFunc, D3DCMP_ALWAYS);
    dx.SetAlphaTest(true);
    // The test is switched on first and then off, so the blend state checked below was really
    // turned back and is not just the initial value.
    if (!c.On) dx.SetAlphaTest(false);
    dx.RenderFilledPolygon(kSquare, c.Color);
    // The check asks for "not the black ground" and not for the exact colour, since a kept colour
    // is blended and does not arrive as it was given.
    EXPECT_EQ(host.Pixel(25, 25) != 0xFF000000u, c.Drawn) << c.What;
    EXPECT_EQ(State(host, TD3DRenderState::AlphaBlendEnable), c.On ? 1u : 0u) << c.What;
  }
}

TEST(RenderDirectXStateTest, StencilPassesEndWithColourWritesOnAndTheStencilOff) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  dx.StencilWritePass(3, true);
  // The write pass returns with colour writes still masked: what is drawn next marks the stencil
  // only. StencilClearPass has to follow before colours show again.
  EXPECT_EQ(State(host, TD3DRenderState::ColorWriteEnable), 0u);
  dx.StencilClearPass();
  // 15 is all four channel bits: red 1, green 2, blue 4 and alpha 8.
  EXPECT_EQ(State(host, TD3DRenderState::ColorWriteEnable), 15u);
  EXPECT_EQ(State(host, TD3DRenderState::StencilEnable), 0u);
}

// ---- Render targets ----

TEST(RenderDirectXTargetTest, TextureAndSurfaceTargetsNestAndComeBack) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  // Must be set before the texture is created, since it is what gives a render-target texture the
  // depth surface of its own that is looked up below.
  host.Resources.SetAutoDepthStencil(true);
  int32_t texture = -1;
  ASSERT_EQ(host.Resources.CreateTexture(&dx, 32, 32, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                         texture),
            S_OK);
  int32_t surface = -1;
  ASSERT_EQ(host.Resources.CreateRenderTarget(&dx, 16, 16, D3DFMT_X8R8G8B8, 0, 0, false, surface), S_OK);
  // The colour target and depth surface in use before any activation; this pair must be back once
  // the stack is empty.
  const TVqRenderSurfacePtr back = host.Cairo->GetRenderTarget(0);
  const TVqRenderSurfacePtr depth = host.Cairo->GetDepthStencilSurface();
  const TVqRenderSurfacePtr level = host.Resources.GetTexture(texture)->Texture->GetSurfaceLevel(0);
  const TVqRenderSurfacePtr own_depth =
      host.Resources.GetSurface(host.Resources.GetTexture(texture)->DepthSencilSurfaceID)->Surface;

  dx.ActivateRenderTargetTexture(texture);
  EXPECT_EQ(host.Cairo->GetRenderTarget(0), level);
  EXPECT_EQ(host.Cairo->GetDepthStencilSurface(), own_depth);
  dx.ClearTarget(0xFFFF0000u);
  // The second level of the stack. With this call no depth surface is bound at all, so the
  // texture's one has to be remembered and bound again by the matching deactivation.
  dx.ActivateRenderTargetSurface(surface, true);
  EXPECT_EQ(host.Cairo->GetDepthStencilSurface(), nullptr);
  EXPECT_EQ(dx.RenderTargetDepth(), 2u);
  // Takes no ID: it pops whatever is on top, so targets must be deactivated in the reverse order
  // of their activation.
  dx.DeActivateRenderTargetSurface();
  EXPECT_EQ(host.Cairo->GetRenderTarget(0), level);
  EXPECT_EQ(host.Cairo->GetDepthStencilSurface(), own_depth);
  dx.DeActivateRenderTargetTexture(texture);
  EXPECT_EQ(host.Cairo->GetRenderTarget(0), back);
  EXPECT_EQ(host.Cairo->GetDepthStencilSurface(), depth);
  // The clear ran while the texture was the target, so the red is in its level 0 and the back
  // buffer was left alone.
  EXPECT_EQ(level->ReadPixel(5, 5), 0xFFFF0000u);
  EXPECT_NE(back->ReadPixel(5, 5), 0xFFFF0000u);

  // An empty stack restores nothing; an unknown ID activates nothing.
  host.Recorder->Take();
  dx.DeActivateRenderTargetTexture(texture);
  dx.DeActivateRenderTargetSurface();
  dx.ActivateRenderTargetTexture(999);
  dx.ActivateRenderTargetSurface(-1, false);
  // The prefix "Set" covers target, depth surface and render state calls alike, so none of the
  // four calls above may touch the device's state.
  EXPECT_TRUE(host.Recorder->CallsStartingWith("Set").empty());

  // The texture's own depth surface goes with it.
  const int32_t depth_id = host.Resources.GetTexture(texture)->DepthSencilSurfaceID;
  host.Resources.DeleteTexture(texture);
  // A deleted resource keeps its record in the store, only marked, so it can still be looked up by
  // ID here.
  EXPECT_TRUE(host.Resources.GetSurface(depth_id)->Deleted);
}

TEST(RenderDirectXTargetTest, SwapChainsPresentAndComeBack) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  // Without a valid chain ID the call reports an error code and does not throw.
  EXPECT_EQ(dx.PresentSwapChain(-1), D3DERR_INVALIDCALL);
  int32_t chain = -1;
  ASSERT_EQ(host.Resources.CreateSwapChain(&dx, TVqPresentParameters{}, true, chain), S_OK);
  const TVqRenderSurfacePtr back = dx.BackBuffer();
  dx.ActivateSwapChain(chain);
  const auto chain_back = host.Resources.GetSwapChain(chain)->SwapChain->GetBackBuffer();
  EXPECT_EQ(chain_back->GetDesc().Width, 64);  // the renderer's size
  EXPECT_EQ(host.Cairo->GetRenderTarget(0), chain_back);
  // While a swap chain is active, Present goes to that chain, as its own counter shows.
  EXPECT_EQ(dx.Present(), S_OK);
  EXPECT_EQ(host.Resources.GetSwapChain(chain)->SwapChain->Presents(), 1);
  dx.DeActivateSwapChain();
  EXPECT_EQ(host.Cairo->GetRenderTarget(0), back);
}

// ---- Lost device ----

TEST(RenderDirectXLostTest, ResetReleasesAndRemakesDefaultPoolResources) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  // Two default-pool resources, which a reset must release and remake, and one managed texture,
  // which must come through untouched.
  int32_t texture = -1, managed = -1, surface = -1;
  ASSERT_EQ(host.Resources.CreateTexture(&dx, 8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT, texture), S_OK);
  ASSERT_EQ(host.Resources.CreateTexture(&dx, 8, 8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, managed), S_OK);
  ASSERT_EQ(host.Resources.CreateSurface(&dx, 8, 8, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, surface), S_OK);
  // Holding this reference is allowed only because the texture is managed. A reference held here
  // to a default-pool object would keep it alive and make the device refuse the reset.
  const TVqRenderTexturePtr kept = host.Resources.GetTexture(managed)->Texture;
  std::vector<std::string> events;
  // Only the address matters: it identifies the listener, and the same pointer must be given again
  // to unregister it.
  int key = 0;
  dx.RegisterDeviceEvent(&key, nullptr, [&](TVqDirectX&) { events.push_back("lost"); },
                         [&](TVqDirectX&) { events.push_back("reset"); }, nullptr);
  EXPECT_EQ(dx.TestLost(), TVqDirectXLostResult::dxNoReset);
  host.Control().LoseDevice();
  host.Recorder->Take();
  // The device refuses a reset while a default-pool object lives: the pass through the store
  // must have let every one of them go.
  EXPECT_EQ(dx.TestLost(), TVqDirectXLostResult::dxResetOk);
  EXPECT_EQ(host.Recorder->CallsStartingWith("Reset").size(), 1u);
  // The order counts: listeners hear "lost" before the reset, while they can still let go of their
  // own objects, and "reset" after it.
  EXPECT_EQ(events, (std::vector<std::string>{"lost", "reset"}));
  EXPECT_NE(host.Resources.GetTexture(texture)->Texture, nullptr);
  EXPECT_NE(host.Resources.GetSurface(surface)->Surface, nullptr);
  // The very same object, not a remade one.
  EXPECT_EQ(host.Resources.GetTexture(managed)->Texture, kept);
  EXPECT_TRUE(host.Resources.DeviceValid());
  EXPECT_EQ(dx.Present(), S_OK);
  dx.UnRegisterDeviceEvent(&key);
  host.Control().LoseDevice();
  EXPECT_EQ(dx.TestLost(), TVqDirectXLostResult::dxResetOk);
  // Still the two events from the first loss; the second loss and reset reached nobody.
  EXPECT_EQ(events.size(), 2u);
}

TEST(RenderDirectXLostTest, FailedResetsReportFailureAndPresentNothing) {
  // Break sets up what goes wrong after the device is lost; ResetTried tells whether the renderer
  // should get as far as calling Reset.
  struct Case {
    const char* Name;
    std::function<void(RenderHost&)> Break;
    bool ResetTried;
  };
  // The device failures are armed for two calls: TestLost uses up the first, and the new attempt
  // made by Present meets the second. With only one, Present would recover, as the next test
  // shows.
  const Case cases[] = {
      {"the device refuses the reset", [](RenderHost& h) { h.Recorder->FailCall("Reset", D3DERR_DEVICELOST, 2); },
       true},
      {"the renderer's display is gone", [](RenderHost& h) { h.Control().SetAdapterNames({}); }, false},
      {"no back buffer after the reset", [](RenderHost& h) { h.Recorder->FailCall("GetBackBuffer", E_FAIL, 2); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RenderHost host;
    host.Control().LoseDevice();
    c.Break(host);
    host.Recorder->Take();
    EXPECT_EQ(host.DirectX->TestLost(), TVqDirectXLostResult::dxResetFail);
    // With the display gone, the renderer must give up before it calls Reset at all.
    EXPECT_EQ(host.Recorder->CallsStartingWith("Reset").size(), c.ResetTried ? 1u : 0u);
    host.Recorder->Take();
    EXPECT_EQ(host.DirectX->Present(), S_FALSE);
    EXPECT_TRUE(host.Recorder->CallsStartingWith("Present").empty());
  }
}

TEST(RenderDirectXLostTest, ResetWithoutBackBufferIsTriedAgainAndThenDraws) {
  RenderHost host;
  host.Control().LoseDevice();
  // Armed for one call only, so the first reset ends without a back buffer and the next attempt
  // succeeds.
  host.Recorder->FailCall("GetBackBuffer", E_FAIL);
  EXPECT_EQ(host.DirectX->TestLost(), TVqDirectXLostResult::dxResetFail);
  EXPECT_EQ(host.DirectX->BackBuffer(), nullptr);
  host.Recorder->Take();
  // Present does the whole recovery by itself: it resets the device again, fetches the back buffer
  // and then presents in the same call.
  EXPECT_EQ(host.DirectX->Present(), S_OK);
  EXPECT_EQ(host.Recorder->CallsStartingWith("Present").size(), 1u);
  EXPECT_NE(host.DirectX->BackBuffer(), nullptr);
}

// ---- Lock ----

TEST(RenderDirectXLockTest, SecondThreadWaitsForTheHoldersLastUnlock) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  dx.Lock();
  dx.Lock();  // one thread nests
  std::atomic<bool> entered{false};
  std::atomic<uint32_t> tid{0};
  std::thread other([&] {
    // The kernel's thread ID is published before Lock is called, so the main thread can wait until
    // this thread is asleep (state S). Without that wait, the check that it has not entered could
    // pass simply because it had not run yet.
    tid = static_cast<uint32_t>(syscall(SYS_gettid));
    dx.Lock();
    entered = true;
    dx.UnLock();
  });
  while (tid == 0 || testing::KernelState(tid) != 'S') std::this_thread::yield();
  EXPECT_FALSE(entered);
  // Undoes one of the two locks, so the other thread must go on waiting.
  dx.UnLock();
  EXPECT_FALSE(entered);  // still held once
  dx.UnLock();
  other.join();
  EXPECT_TRUE(entered);
}

// ---- Errors ----

TEST(RenderDirectXErrorTest, ErrorLogIsWrittenTenEntriesAtATime) {
  // The pending entries are shared by the whole process. Any left over from an earlier test would
  // count towards the ten and bring the write forward.
  FlushDirectXErrors();
  testing::LogCapture capture;
  // Nine entries are only collected; the tenth call below writes all ten together.
  for (int i = 0; i < 9; ++i) ShowDirectXErrorMessage(D3DERR_INVALIDCALL);
  EXPECT_EQ(capture.Count("DirectX Error. Proc = "), 0);
  ShowDirectXErrorMessage(D3DERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(capture.Count("DirectX Error. Proc = "), 10);
  // Only the tenth entry carries this code, so finding it shows that the entry which fills the
  // batch is written with it and not held back.
  EXPECT_EQ(capture.Count("Msg = D3DERR_OUTOFVIDEOMEMORY"), 1);
}

TEST(RenderDirectXErrorTest, NoDeviceLeavesTheRendererInvalidWithItsReason) {
  TVqDirectXResources resources;
  TVqDirectXAdapterList adapters;
  TVqDirectXContext context;
  context.Resources = &resources;
  context.Adapters = &adapters;
  // A null device stands for a machine where Direct3D cannot be created. The constructor must not
  // throw; it records the reason and leaves the renderer invalid.
  context.DeviceFactory = [](const TVqPresentParameters&, bool) { return IVqRenderDevicePtr(); };
  TVqDirectX dx(0, "none", false, 10, 10, false, false, context);
  EXPECT_FALSE(dx.Valid());
  // The three escaped bytes are the UTF-8 bullet sign. GetFormattedErrors returns the same line
  // without the bullet and its indent.
  EXPECT_EQ(dx.Errors(), "\r\n  \xE2\x80\xA2 Cannot create Direct3D.");
  EXPECT_EQ(dx.GetFormattedErrors(), "\r\nCannot create Direct3D.");
  EXPECT_EQ(dx.Present(), S_FALSE);
}

TEST(RenderDirectXErrorTest, RendererWithoutMonitoringRightIsInvalid) {
  RenderHost host;
  EXPECT_TRUE(host.DirectX->Valid());
  TVqDirectXContext context;
  // Features as they are made by default, with nothing granted; the renderer is still constructed
  // but must report itself invalid.
  TVqVideoFeatures zero;
  TVqDirectXResources resources;
  TVqDirectXAdapterList adapters;
  context.Features = &zero;
  context.Resources = &resources;
  context.Adapters = &adapters;
  context.ImageLink = host.Link.get();
  TVqDirectX dx(1, "plain", false, 10, 10, false, false, context);
  EXPECT_FALSE(dx.Valid());
  EXPECT_EQ(dx.DXVAVideoProcessor(), nullptr);
  EXPECT_FALSE(dx.IsD3DEx());
}

TEST(RenderDirectXErrorTest, MissingMarkerPictureUndoesTheHalfBuiltRenderer) {
  TVqDirectXResources resources;
  TVqDirectXAdapterList adapters;
  IVqVCLImageLinkPtr link = CreateVCLImageLink();
  auto pictures = std::make_shared<testing::PictureCollection>();
  // Only the first marker picture is supplied, so the constructor gets past it and stops at
  // Jump_WhenStopped with work already done that has to be undone.
  pictures->Add("Jump_WhenAppear", testing::SolidBitmap(2, 2, 0xFFFFFFFFu));
  link->AddLink(pictures, TVqVCLImageCollectionType::iltBasic);
  TVqDirectXContext context;
  context.Resources = &resources;
  context.Adapters = &adapters;
  context.ImageLink = link.get();
  // Written as a try block and not as EXPECT_THROW, because the message is checked too.
  try {
    TVqDirectX dx(0, "half", false, 10, 10, false, false, context);
    FAIL() << "made without its marker pictures";
  } catch (const EVqVCLImageLinkException& e) {
    EXPECT_STREQ(e.what(), "TVqVCLImageLink.RequestTexture(). Image Jump_WhenStopped not found.");
  }
  // An object whose constructor throws does not get its destructor run, so the constructor has to
  // clean up itself. The store and the adapter list outlive it: the textures must be marked
  // deleted, and the list must not keep a pointer to the dead renderer.
  for (int32_t i = 0; i < resources.Textures().Count(); ++i) EXPECT_TRUE(resources.GetTexture(i)->Deleted);
  EXPECT_THROW(adapters.GetDirectX(0), Exception);
}

TEST(RenderDirectXScaleTest, SameScaleTouchesNothingAndANewOneReachesEveryListener) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  std::vector<double> seen;
  int key = 0;
  dx.RegisterDeviceEvent(&key, nullptr, nullptr, nullptr, [&](TVqDirectX&, double s) { seen.push_back(s); });
  auto font = host.Resources.GetFont(dx.DefaultFont())->FastFont;
  // 1.0 is the scale the renderer starts with, so neither the listener nor the font may notice
  // this call.
  dx.UpdateScaleFactor(1.0);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(host.Resources.GetFont(dx.DefaultFont())->FastFont, font);
  dx.UpdateScaleFactor(2.0);
  EXPECT_EQ(seen, std::vector<double>{2.0});
  // The cache holds each index times the scale: 3 * 2.0 = 6.0.
  EXPECT_EQ(dx.ScaleCache()[3], 6.0);
  EXPECT_NE(host.Resources.GetFont(dx.DefaultFont())->FastFont, font);
}

// ---- Resource store ----

TEST(RenderResourcesTest, DeletedIDsAreReusedOnceAndSecondDeletesRefused) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  int32_t a = -1, b = -1;
  host.Resources.CreateTexture(&dx, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, a);
  const int32_t first = a;
  // A second variable with the same ID, as when two owners remember one texture. The first delete
  // resets only the variable it was given.
  int32_t copy = a;
  EXPECT_TRUE(host.Resources.DeleteTexture(a));
  EXPECT_EQ(a, -1);
  // The refusal protects the reuse of IDs: one freed twice could be handed to two later creations,
  // which would then share a record. That is why a and b must differ below.
  EXPECT_FALSE(host.Resources.DeleteTexture(copy));  // the same resource through another variable
  EXPECT_EQ(copy, -1);
  host.Resources.CreateTexture(&dx, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, a);
  host.Resources.CreateTexture(&dx, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, b);
  EXPECT_EQ(a, first);
  EXPECT_NE(b, first);
  int32_t outside = 12345;
  EXPECT_FALSE(host.Resources.DeleteTexture(outside));
  EXPECT_EQ(outside, -1);
  EXPECT_EQ(host.Resources.GetTexture(-1), nullptr);
  // The count is one past the last ID, so this is the first index out of range.
  EXPECT_EQ(host.Resources.GetTexture(host.Resources.Textures().Count()), nullptr);
}

TEST(RenderResourcesTest, RecordsStayPutWhileLaterCreationsGrowTheStore) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  int32_t id = -1;
  host.Resources.CreateTexture(&dx, 7, 5, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, id);
  // Callers may keep this pointer, so the store must grow without moving the records it already
  // has.
  const TVqDirectXTexture* record = host.Resources.GetTexture(id);
  for (int i = 0; i < 200; ++i) {
    int32_t more = -1;
    host.Resources.CreateTexture(&dx, 2, 2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, more);
  }
  EXPECT_EQ(record, host.Resources.GetTexture(id));
  // The size 7 x 5 differs from the 2 x 2 of the later textures, and its sides differ from each
  // other, so an overwritten or mixed-up record would show.
  EXPECT_EQ(record->Width, 7u);
  EXPECT_EQ(record->Height, 5u);
}

TEST(RenderResourcesTest, OutOfVideoMemoryIsRetriedOnceAfterTheHandler) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  int handler_calls = 0;
  host.Resources.SetOnOutOfVideoMemory([&](TVqDirectXResources&) { ++handler_calls; });
  // Two failures cover both the first attempt and the retry, so the error reaches the caller after
  // one handler call and two device calls.
  host.Recorder->FailCall("CreateTexture", D3DERR_OUTOFVIDEOMEMORY, 2);
  host.Recorder->Take();
  // Starts at a value that looks valid, so that the -1 below proves a failed creation clears it.
  int32_t id = 7;
  EXPECT_EQ(host.Resources.CreateTexture(&dx, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, id),
            D3DERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(host.Recorder->CallsStartingWith("CreateTexture").size(), 2u);
  // Now only the first attempt fails: the handler runs once more, making two in all, and the retry
  // succeeds.
  host.Recorder->FailCall("CreateTexture", D3DERR_OUTOFVIDEOMEMORY, 1);
  EXPECT_EQ(host.Resources.CreateTexture(&dx, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, id), S_OK);
  EXPECT_GE(id, 0);
  EXPECT_EQ(handler_calls, 2);
}

TEST(RenderResourcesTest, ManagedRequestOnAnExDeviceIsDynamicDefaultAndSurvivesAReset) {
  // The third option asks for an Ex device. Direct3D 9Ex has no managed pool, so the store has to
  // replace it.
  RenderHost host({64, 48, true});
  TVqDirectX& dx = *host.DirectX;
  ASSERT_TRUE(dx.IsD3DEx());
  int32_t id = -1;
  ASSERT_EQ(host.Resources.CreateTexture(&dx, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, id), S_OK);
  // The record keeps the pool and usage really used, not those asked for; a reset relies on them
  // to know that this texture must be released and made again.
  EXPECT_EQ(host.Resources.GetTexture(id)->Pool, D3DPOOL_DEFAULT);
  EXPECT_EQ(host.Resources.GetTexture(id)->Usage & D3DUSAGE_DYNAMIC, D3DUSAGE_DYNAMIC);
  host.Control().LoseDevice();
  EXPECT_EQ(dx.TestLost(), TVqDirectXLostResult::dxResetOk);
  EXPECT_NE(host.Resources.GetTexture(id)->Texture, nullptr);
}

TEST(RenderResourcesTest, TexturePoolKeepsTheLastElevenAndMatchesBySizeFormatAndTag) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  TVqTexturePool* pool = host.Resources.GetTexturePool("scratch");
  EXPECT_EQ(host.Resources.GetTexturePool("scratch"), pool);
  std::vector<int32_t> ids;
  // Twelve different tags, so no request matches an earlier texture and the twelfth pushes the
  // oldest one out.
  for (int tag = 0; tag < 12; ++tag) ids.push_back(pool->GetTexture(&dx, 8, 8, D3DFMT_A8R8G8B8, tag, D3DPOOL_MANAGED, 0));
  EXPECT_EQ(pool->TextureIDs().size(), 11u);
  // The evicted ID is either still marked deleted or already taken over by the twelfth texture
  // (tag 11). Both are correct, and the count below allows for both.
  EXPECT_TRUE(host.Resources.GetTexture(ids[0])->Deleted || host.Resources.GetTexture(ids[0])->Tag == 11);
  EXPECT_EQ(std::count(pool->TextureIDs().begin(), pool->TextureIDs().end(), ids[0]),
            ids[11] == ids[0] ? 1 : 0);
  host.Recorder->Take();
  // Size, format and tag all match the sixth texture, so its ID comes back and nothing is created
  // on the device.
  EXPECT_EQ(pool->GetTexture(&dx, 8, 8, D3DFMT_A8R8G8B8, 5, D3DPOOL_MANAGED, 0), ids[5]);
  EXPECT_TRUE(host.Recorder->CallsStartingWith("CreateTexture").empty());
}

TEST(RenderResourcesTest, AdapterListAndDecoderDevice) {
  RenderHost host;
  EXPECT_EQ(host.Adapters.GetDirectX(0), host.DirectX.get());
  // Asking for an adapter that has no renderer throws; it does not return null.
  EXPECT_THROW(host.Adapters.GetDirectX(3), Exception);
  EXPECT_EQ(GetGlobalGPUDecodeDevice(-1), nullptr);
}

TEST(RenderResourcesTest, AnimatedTexturePhasesFollowTheClock) {
  auto clock = std::make_shared<TManualClock>();
  // The clock is global, so the old one is kept and put back at the end for the tests that follow.
  const IClockPtr old = SetClock(clock);
  TVqDirectXTexture t;
  t.Animated = true;
  t.PhaseCount = 4;
  TVqAnimatedTextureControl c;
  c.FPhaseChangeInterval = 100;
  clock->Advance(1000);
  t.UpdatePhase(c);
  // The first update only notes the time. Had the 1000 counted, it would make ten steps of 100,
  // and 10 mod 4 is phase 2.
  EXPECT_EQ(c.FPhaseIndex, 0u);
  clock->Advance(250);
  t.UpdatePhase(c);
  // 250 / 100 gives two whole steps, so phase 2. With four phases side by side it covers 2/4 to
  // 3/4 of the texture's width.
  EXPECT_EQ(c.FPhaseIndex, 2u);
  EXPECT_FLOAT_EQ(t.PhaseTextRect.FLeft, 0.5f);
  EXPECT_FLOAT_EQ(t.PhaseTextRect.FRight, 0.75f);
  clock->Advance(50);
  t.UpdatePhase(c);
  // The leftover 50 from the last update is dropped: only the 50 since then counts, which is less
  // than the interval. Carried over, it would have made a full step to phase 3.
  EXPECT_EQ(c.FPhaseIndex, 2u);
  // From 2 to 3, and then round to 0.
  t.NextPhase(c);
  t.NextPhase(c);
  EXPECT_EQ(c.FPhaseIndex, 0u);
  SetClock(old);
}

// ---- Surfaces and pictures ----

TEST(RenderSurfacesTest, FillCopyAndConvert) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  int32_t one = -1;
  host.Resources.CreateSurface(&dx, 1, 1, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT, one);
  dx.FillSurface(host.Resources.GetSurface(one)->Surface, 0xFF123456u);
  EXPECT_EQ(host.Resources.GetSurface(one)->Surface->ReadPixel(0, 0), 0xFF123456u);

  host.Recorder->Take();
  // An unknown source ID counts as nothing to do: the call succeeds without reaching the device.
  EXPECT_EQ(dx.StretchRect(999, nullptr, one, nullptr, D3DTEXF_POINT), S_OK);
  EXPECT_TRUE(host.Recorder->CallsStartingWith("StretchRect").empty());

  int32_t target = -1;
  host.Resources.CreateRenderTarget(&dx, 20, 10, D3DFMT_X8R8G8B8, 0, 0, false, target);
  // A render target is read in its own size, 20 x 10, although 300 x 200 is asked for.
  const TVqBitmapPtr own_size = dx.CreateBitmapFromSurface(target, 300, 200);
  ASSERT_NE(own_size, nullptr);
  EXPECT_EQ(own_size->Width, 20);
  EXPECT_EQ(own_size->Height, 10);
  // The plain surface is stretched to the size asked for: its single pixel fills all 3 x 2, right
  // to the far corner (2, 1).
  const TVqBitmapPtr scaled = dx.CreateBitmapFromSurface(one, 3, 2);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(scaled->Width, 3);
  EXPECT_EQ(scaled->Pixel(2, 1), 0xFF123456u);
}

TEST(RenderSurfacesTest, AlphaTextureFromBitmapKeysOnTheColour) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  // A 24-bit bitmap is refused; the pixels must be 32 bits wide.
  EXPECT_THROW(dx.CreateAlphaTextureFromBitmap(TVqBitmap(2, 2, 24), 0x202020, 225, 40), Exception);
  TVqBitmap b(2, 1, 32);
  // The key is 0x20 in each channel with a tolerance of 40. 0x40 is 32 away and gets alpha 225;
  // 0x50 is 48 away and becomes opaque. The distance is taken per channel, as the sum for the
  // first colour would be 96. Both colours come in with alpha 0, so the alpha of the bitmap itself
  // is not used.
  const uint32_t near = 0x00404040u, far = 0x00505050u;
  std::memcpy(b.Row(0), &near, 4);
  std::memcpy(b.Row(0) + 4, &far, 4);
  const int32_t id = dx.CreateAlphaTextureFromBitmap(b, 0x202020, 225, 40);
  const auto level = host.Resources.GetTexture(id)->Texture->GetSurfaceLevel(0);
  EXPECT_EQ(level->ReadPixel(0, 0) >> 24, 225u);
  EXPECT_EQ(level->ReadPixel(1, 0) >> 24, 255u);
}

TEST(RenderSurfacesTest, PicturesAreCutToTheTextureTheyFill) {
  RenderHost host;
  TVqDirectX& dx = *host.DirectX;
  const std::string png = EncodePng(testing::SolidBitmap(8, 8, 0xFF00FF00u));
  auto bytes = std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end());
  int32_t small = -1, large = -1, own = -1;
  // The 8 x 8 picture goes into a smaller texture, a larger one, and one whose size of 0 x 0 means
  // "take the picture's own".
  ASSERT_EQ(host.Resources.CreateTextureFromStream(&dx, bytes, 4, 4, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, small),
            S_OK);
  ASSERT_EQ(host.Resources.CreateTextureFromStream(&dx, bytes, 16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, large),
            S_OK);
  ASSERT_EQ(host.Resources.CreateTextureFromStream(&dx, bytes, 0, 0, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, own),
            S_OK);
  auto level = [&](int32_t id) { return host.Resources.GetTexture(id)->Texture->GetSurfaceLevel(0); };
  EXPECT_EQ(level(small)->GetDesc().Width, 4);
  EXPECT_EQ(level(small)->ReadPixel(3, 3), 0xFF00FF00u);
  // The picture is not stretched: (7, 7) is its last pixel, and (8, 8), just outside it, stays
  // empty.
  EXPECT_EQ(level(large)->ReadPixel(7, 7), 0xFF00FF00u);
  EXPECT_EQ(level(large)->ReadPixel(8, 8), 0u);
  EXPECT_EQ(level(own)->GetDesc().Width, 8);
  int32_t bad = 3;
  auto junk = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3});
  // Three bytes that are no picture: a failing result is negative, and the ID is set to -1.
  EXPECT_LT(host.Resources.CreateTextureFromStream(&dx, junk, 0, 0, 0, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, bad), 0);
  EXPECT_EQ(bad, -1);
}

// What a texture of the store holds at level 0, as straight ARGB pixels.
std::vector<uint32_t> TexturePixels(RenderHost& host, int32_t id) {
  const TVqDirectXTexture* record = host.Resources.GetTexture(id);
  if (record == nullptr || !record->Texture) return {};
  const TVqRenderSurfacePtr level = record->Texture->GetSurfaceLevel(0);
  std::vector<uint32_t> pixels;
  for (int32_t y = 0; y < level->GetDesc().Height; ++y) {
    for (int32_t x = 0; x < level->GetDesc().Width; ++x) pixels.push_back(level->ReadPixel(x, y));
  }
  return pixels;
}

int64_t CountPixels(const std::vector<uint32_t>& pixels, const std::function<bool(uint32_t)>& pass) {
  return std::count_if(pixels.begin(), pixels.end(), pass);
}

// Every renderer draws its privacy tile and its "Out of date" texts; a branded one also its
// status texts and a traffic-stripe pattern, which it draws when the branding set has none.
TEST(RenderDirectXBuiltInTexturesTest, RenderersMakeTheirOwnTextures) {
  RenderHost plain;
  const TVqBuiltInTextures& p = plain.DirectX->BuiltInTextures();
  for (int32_t id : {p.Privacy, p.Obsolete, p.PrevHObsolete, p.PrevVObsolete}) EXPECT_GE(id, 0);
  for (int32_t id : {p.NoData, p.CamLost, p.WaitFor, p.TrafficStripe}) EXPECT_EQ(id, -1) << "not branded";

  // The tile: dark ground (0x141414) with red lettering.
  const std::vector<uint32_t> tile = TexturePixels(plain, p.Privacy);
  // The lettering's exact pixels are not fixed here: the checks count colours against loose lower
  // bounds, so smoothed edges do not matter.
  ASSERT_EQ(tile.size(), 256u * 256u);
  EXPECT_GT(CountPixels(tile, [](uint32_t c) { return (c & 0xFFFFFF) == 0x141414u; }), int64_t(tile.size() / 3));
  EXPECT_GT(CountPixels(tile, [](uint32_t c) { return ((c >> 16) & 0xFF) >= 0xB0 && ((c >> 8) & 0xFF) < 0x30; }),
            500);

  // "Out of date": the ground turns see-through (alpha 225), the lettering stays opaque.
  const std::vector<uint32_t> obsolete = TexturePixels(plain, p.Obsolete);
  EXPECT_GT(CountPixels(obsolete, [](uint32_t c) { return (c >> 24) == 225; }), int64_t(obsolete.size() / 2));
  EXPECT_GT(CountPixels(obsolete, [](uint32_t c) { return (c >> 24) == 255 && ((c >> 8) & 0xFF) >= 0xA0; }), 100);

  RenderHost branded({.LoadTextures = true});
  const TVqBuiltInTextures& b = branded.DirectX->BuiltInTextures();
  for (int32_t id : {b.NoData, b.NoImage, b.WaitFor, b.CamLost, b.ServerLost, b.Privacy, b.TrafficStripe})
    EXPECT_GE(id, 0);
  const std::vector<uint32_t> lost = TexturePixels(branded, b.CamLost);
  EXPECT_GT(CountPixels(lost, [](uint32_t c) { return (c >> 24) == 255 && ((c >> 16) & 0xFF) >= 0xE0; }), 100)
      << "red lettering";
  const std::vector<uint32_t> stripes = TexturePixels(branded, b.TrafficStripe);
  ASSERT_EQ(stripes.size(), 40u * 40u);
  // Indices 0 and 10 are the pixels (0, 0) and (10, 0) of the top row, which fall into
  // neighbouring bands.
  EXPECT_EQ(stripes[0] >> 24, 255u);
  EXPECT_EQ(stripes[10] >> 24, 0u) << "every other band is see-through";

  // A set that holds only the stripe pattern; null for any other name means it has no such
  // picture.
  RenderHost other({.LoadTextures = true, .BrandingPicture = [](const std::string& name) -> TVqEncodedPicture {
    if (name != "TrafficStripePattern") return nullptr;
    const std::string png = EncodePng(testing::SolidBitmap(40, 40, 0xFF0000FFu));
    return std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end());
  }});
  const std::vector<uint32_t> set_stripes = TexturePixels(other, other.DirectX->BuiltInTextures().TrafficStripe);
  ASSERT_FALSE(set_stripes.empty());
  // The renderer's own pattern is see-through at this index, so solid blue here can only come from
  // the set.
  EXPECT_EQ(set_stripes[10], 0xFF0000FFu) << "the branding set's own pattern";
}

TEST(RenderDirectXBuiltInTexturesTest, DestinationBlendStartsAtTheVideoFeatures) {
  RenderHost host({.BlendDestColor = D3DBLEND_INVSRCALPHA});
  EXPECT_EQ(host.DirectX->DestBlend(), uint32_t{D3DBLEND_INVSRCALPHA});
  host.DirectX->SetDestBlend(D3DBLEND_ONE);
  EXPECT_EQ(host.DirectX->DestBlend(), uint32_t{D3DBLEND_ONE});
}

}  // namespace
}  // namespace vq
