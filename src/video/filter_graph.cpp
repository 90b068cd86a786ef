/*
 * Sends frames through a libavfilter chain that deinterlaces, turns or converts colours. The
 * rotation setters edit only the wanted settings; the next Process compares them, and the frame's
 * size and format, with what the graph was built for and rebuilds on a difference. FFilters holds
 * the chain in order, source first and sink last, and both the linking and the frame transfer rely
 * on that. When processing gives false, the caller still has its own frame to use.
 */
#include "video/filter_graph.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "platform/debug_output.h"
#include "video/av_codec.h"

namespace vq {

using TRotationType = TVqAVFilterGraph::TRotationType;

TVqAVFilterGraph::~TVqAVFilterGraph() { ResetGraph(); }

void TVqAVFilterGraph::SetRotationFilter(TVqRotationType rotation) {
  switch (rotation) {
    case rt0: FBuildConfig.RotationType = TRotationType::rtNone; break;
    case rt90: FBuildConfig.RotationType = TRotationType::rtTurnRight; break;
    case rt180: FBuildConfig.RotationType = TRotationType::rtTurn180; break;
    case rt270: FBuildConfig.RotationType = TRotationType::rtTurnLeft; break;
  }
}

void TVqAVFilterGraph::SetRotationFilter(TVqRotationType src_rotation, TVqRotationType dst_rotation) {
  // Adding 4 before the second remainder makes a negative difference positive: rt270 to rt0 is 0 -
  // 3 = -3, which becomes 1, a clockwise quarter turn.
  const int d = ((static_cast<int>(dst_rotation) - static_cast<int>(src_rotation)) % 4 + 4) % 4;
  switch (d) {
    case 1: FBuildConfig.RotationType = TRotationType::rtTurnRight; break;
    case 2: FBuildConfig.RotationType = TRotationType::rtTurn180; break;
    case 3: FBuildConfig.RotationType = TRotationType::rtTurnLeft; break;
    default: break;
  }
}

void TVqAVFilterGraph::ResetGraph() {
  // The graph owns its filter contexts, so these pointers would dangle once it is freed.
  FFilters.clear();
  if (FGraph != nullptr) avfilter_graph_free(&FGraph);
  FGraph = nullptr;
  FCurrentConfig.Clear();
}

// Appends to the chain only on success, so a filter that could not be created leaves no gap.
// Callers that ignore the null result go on without that filter; source, sink and the 4:4:4
// conversions are checked.
AVFilterContext* TVqAVFilterGraph::AddFilter(const char* name, const char* args) {
  AVFilterContext* ctx = nullptr;
  const AVFilter* filter = avfilter_get_by_name(name);
  if (filter == nullptr || avfilter_graph_create_filter(&ctx, filter, name, args, nullptr, FGraph) < 0) {
    platform::WriteDebuggerOutput(std::string("[VqAVFilterFraph] Cannot create filter with name: ") + name);
    return nullptr;
  }
  FFilters.push_back(ctx);
  return ctx;
}

bool TVqAVFilterGraph::BuildGraph(AVFrame* in_frame) {
  ResetGraph();
  FGraph = avfilter_graph_alloc();
  if (FGraph == nullptr) return false;
  // Set before the first filter is created, because libavfilter sets up the graph's threads at
  // that point.
  av_opt_set_int(FGraph, "threads", 1, 0);
  auto fail = [this] {
    FFilters.clear();
    avfilter_graph_free(&FGraph);
    FGraph = nullptr;
    return false;
  };

  // A 1920x1080 yuv420p frame gives
  // "video_size=1920x1080:pix_fmt=0:time_base=1/1:pixel_aspect=1/1". Size and format are fixed
  // from here on, which is why Process rebuilds when they change.
  char args[160];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", in_frame->width,
                in_frame->height, in_frame->format, 1, 1, 1, 1);
  if (AddFilter("buffer", args) == nullptr) return fail();
  // Deinterlacing comes before the turn because fields are alternate rows, and a quarter turn
  // would make them columns. The arguments ask for one picture out per picture in, automatic field
  // order, and deinterlacing of unmarked pictures too.
  if (FBuildConfig.Deinterlace) AddFilter("yadif", "0:-1:0");
  // A quarter turn swaps the directions of the chroma planes, and the transpose filter takes
  // only formats subsampled alike both ways: 4:2:2 (what JPEG cameras send) and packed 4:2:2
  // turn by way of 4:4:4 and come back in their own format.
  const bool quarter = FBuildConfig.RotationType == TRotationType::rtTurnLeft ||
                       FBuildConfig.RotationType == TRotationType::rtTurnRight;
  const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(in_frame->format));
  const char* in_name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(in_frame->format));
  // yuv420p has chroma shifts 1 and 1 and turns directly; yuv422p has 1 and 0 and takes the
  // detour.
  const bool by_way_of_444 = quarter && desc != nullptr && in_name != nullptr &&
                             desc->log2_chroma_w != desc->log2_chroma_h;
  if (by_way_of_444) {
    // Full-range JPEG pictures stay full range on the way.
    const bool full_range = std::strncmp(in_name, "yuvj", 4) == 0;
    if (AddFilter("scale", "flags=neighbor") == nullptr ||
        AddFilter("format", full_range ? "pix_fmts=yuvj444p" : "pix_fmts=yuv444p") == nullptr)
      return fail();
  }
  switch (FBuildConfig.RotationType) {
    case TRotationType::rtTurnLeft: AddFilter("transpose", "cclock"); break;
    case TRotationType::rtTurnRight: AddFilter("transpose", "clock"); break;
    case TRotationType::rtTurn180:
      // Two mirrorings make a half turn and keep width and height, so no chroma detour is needed.
      AddFilter("vflip", nullptr);
      AddFilter("hflip", nullptr);
      break;
    case TRotationType::rtNone: break;
  }
  if (by_way_of_444) {
    if (AddFilter("scale", "flags=neighbor") == nullptr ||
        AddFilter("format", (std::string("pix_fmts=") + in_name).c_str()) == nullptr)
      return fail();
  }
  // The input is declared as full-range BT.709 instead of being read from the frame, and comes out
  // in limited range; fast=1 skips the gamma and primaries correction.
  if (FBuildConfig.ColorSpace) {
    AddFilter("colorspace",
              "range=mpeg:primaries=bt470bg:trc=smpte170m:space=bt470bg:irange=jpeg:iprimaries=bt709:itrc=bt709:"
              "ispace=bt709:fast=1");
  }
  // A lone source means no filter was asked for or none could be created.
  if (FFilters.size() == 1) {
    platform::WriteDebuggerOutput("Filter(s) not created.");
    return fail();
  }
  AVFilterContext* sink = AddFilter("buffersink", nullptr);
  if (sink == nullptr) return fail();
  // The sink accepts just the input's format, so a processed frame has the pixel format it came in
  // with. The option belongs to the sink's private data, hence the child search.
  const int pix_fmts[1] = {in_frame->format};
  if (av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(pix_fmts), sizeof pix_fmts,
                     AV_OPT_SEARCH_CHILDREN) < 0) {
    platform::WriteDebuggerOutput("Cannot set output pixel format");
    return fail();
  }
  // The sink must already be in the list: buffer, transpose, buffersink gives two links, each from
  // output 0 to input 0.
  for (size_t i = 0; i + 1 < FFilters.size(); ++i) {
    if (avfilter_link(FFilters[i], 0, FFilters[i + 1], 0) < 0) {
      platform::WriteDebuggerOutput(std::string("Cannot link filters: ") + FFilters[i]->name + " -> " +
                                    FFilters[i + 1]->name);
      return fail();
    }
  }
  // With automatic conversion off, a format mismatch makes the configuration fail instead of
  // adding a hidden scaler, so the scale filters above have to be explicit.
  avfilter_graph_set_auto_convert(FGraph, AVFILTER_AUTO_CONVERT_NONE);
  if (avfilter_graph_config(FGraph, nullptr) < 0) {
    platform::WriteDebuggerOutput("Cannot config graph.");
    return fail();
  }
  return true;
}

bool TVqAVFilterGraph::Process(AVCodecContext*, AVFrame* in_frame, AVFrame*& out_frame) {
  out_frame = nullptr;
  if (!FBuildConfig.NeedToProcess()) {
    // Switching all processing off frees the old graph on the next call.
    if (FCurrentConfig.NeedToProcess() || FGraph != nullptr) ResetGraph();
    return false;
  }
  if (in_frame == nullptr) return false;
  const bool geometry_changed = FGraph != nullptr && (in_frame->width != FBuiltWidth ||
                                                      in_frame->height != FBuiltHeight ||
                                                      in_frame->format != FBuiltFormat);
  if (!FBuildConfig.IsEqual(FCurrentConfig) || geometry_changed) {
    FInitFailed = !BuildGraph(in_frame);
    // Stored after BuildGraph, whose reset clears it, and stored even on failure, so the same
    // failing settings are not built again for every frame.
    FCurrentConfig = FBuildConfig;
    FBuiltWidth = in_frame->width;
    FBuiltHeight = in_frame->height;
    FBuiltFormat = in_frame->format;
  }
  if (FInitFailed) return false;

  AVFilterContext* source = FFilters.front();
  AVFilterContext* sink = FFilters.back();
  // The holder frees the frame on the early returns below; release then hands it to the caller.
  AVFrameHolder out(av_frame_alloc());
  if (out.get() == nullptr) return false;
  // KEEP_REF leaves the caller's reference in place; without it the source would take the frame's
  // contents and a second push would have nothing to send.
  if (av_buffersrc_add_frame_flags(source, in_frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
  int result = av_buffersink_get_frame(sink, out.get());
  if (FCurrentConfig.Deinterlace) {
    // The deinterlacer answers each picture with the one before it (it looks one picture
    // ahead). Pushing the same picture a second time makes it the current one, so the picture
    // that comes out is the one that went in: the first push releases the previous picture
    // (dropped) or, for the very first picture, nothing.
    if (result >= 0) av_frame_unref(out.get());
    if (result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_EOF) return false;
    // For pictures A and B the source receives A, A, B, B and the sink answers nothing, A, A
    // (dropped), B.
    if (av_buffersrc_add_frame_flags(source, in_frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
    result = av_buffersink_get_frame(sink, out.get());
  } else if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
    // A chain that held the picture back gets it once more; if it still gives nothing, the call
    // fails.
    if (av_buffersrc_add_frame_flags(source, in_frame, AV_BUFFERSRC_FLAG_KEEP_REF) < 0) return false;
    result = av_buffersink_get_frame(sink, out.get());
  }
  if (result < 0) return false;
  out_frame = out.release();
  return true;
}

bool TVqAVFilterGraph::ProcessInPlace(AVCodecContext* codec_ctx, AVFrame*& frame) {
  AVFrame* out = nullptr;
  if (!Process(codec_ctx, frame, out)) return false;
  // The old frame is freed only after success, so on false the caller's pointer and picture are
  // unchanged.
  FreeAndUnrefFrame(frame);
  frame = out;
  return true;
}

bool TVqAVFilterGraph::Process(const IVqImagePtr& in_image, IVqImagePtr& out_image) {
  out_image = nullptr;
  if (in_image == nullptr || in_image->GetAVFrame() == nullptr) return false;
  AVFrame* out = nullptr;
  if (!Process(nullptr, in_image->GetAVFrame(), out)) return false;
  out_image = CreateVqImageFromAVFrame(out, -1);
  return true;
}

IVqImagePtr TVqAVFilterGraph::RotateImageTo(const IVqImagePtr& image, TVqRotationType src_rotation,
                                            TVqRotationType dst_rotation) {
  // Builds and frees a whole graph for one image, so the cost recurs on each call. The result is
  // null when processing gives nothing, and callers must test for that.
  TVqAVFilterGraph graph;
  graph.SetRotationFilter(src_rotation, dst_rotation);
  IVqImagePtr result;
  graph.Process(image, result);
  return result;
}

}  // namespace vq
