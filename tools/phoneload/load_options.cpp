/*
 * Turns command-line words into a LoadOptions, and holds the usage text and the helpers that write
 * a CPU list for taskset. The option loop picks a branch by name, pulls the option's value from
 * the next argument and hands it to small parsers that check the range. Every rejection is a
 * std::invalid_argument whose message names the option, so a caller gets either a complete set of
 * options or an exception. Combinations of options are not checked here.
 */
#include "phoneload/load_options.h"

#include <sched.h>

#include <sstream>
#include <stdexcept>

namespace vq::tools {

namespace {

// Accepts text only when the whole of it is a number within low to high, both included. For "12x"
// stoi stops after 2 of the 3 characters, so used differs from the size and the text is refused.
int ParseInt(const std::string& text, const std::string& what, int low, int high) {
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    // Empty, non-numeric and int-overflowing text all end up here and get the same message as a
    // number out of range.
    used = 0;
  }
  if (used == 0 || used != text.size() || value < low || value > high) {
    throw std::invalid_argument(what + " is a number from " + std::to_string(low) + " to " + std::to_string(high) +
                                ": " + text);
  }
  return value;
}

// Keeps order and duplicates, as each value can stand for a run of its own. An empty item in the
// middle, as in "5,,6", fails in ParseInt, while a trailing comma adds no item; empty text gives
// no items and is refused below.
std::vector<int> ParseList(const std::string& text, const std::string& what, int low, int high) {
  std::vector<int> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(ParseInt(item, what, low, high));
  if (values.empty()) throw std::invalid_argument(what + " needs at least one value");
  return values;
}

// Splits at the first x: "640x360" gives 640 and 360, while "640x360x2" leaves "360x2" for the
// height, which ParseInt refuses. The width is already stored when the height fails, so the
// outputs are meaningful only on a normal return.
void ParseSize(const std::string& text, const std::string& what, int& width, int& height) {
  const size_t x = text.find('x');
  if (x == std::string::npos) throw std::invalid_argument(what + " is WIDTHxHEIGHT: " + text);
  width = ParseInt(text.substr(0, x), what, 16, 7680);
  height = ParseInt(text.substr(x + 1), what, 16, 4320);
}

}  // namespace

// Expects the arguments without the program's name, which would be refused as an unknown option.
// Options may come in any order, and a repeated one replaces its earlier value.
LoadOptions ParseLoadOptions(const std::vector<std::string>& args) {
  LoadOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves i onto the value, so the loop's own step then goes to the next option. Call it once
    // per option: a second call would consume another argument. The name in a stays valid, being
    // bound to its element and not to i.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
      return args[++i];
    };
    if (a == "--phones") {
      o.phones = ParseList(value(), "--phones", 1, 5000);
    } else if (a == "--quality") {
      // 0 is allowed because it asks for the camera's own video; RunFfmpegFleet raises it to 1
      // where it needs a bit rate.
      o.qualities = ParseList(value(), "--quality", 0, 100);
    } else if (a == "--cameras") {
      o.cameras = ParseInt(value(), "--cameras", 1, 256);
    } else if (a == "--size") {
      ParseSize(value(), "--size", o.width, o.height);
    } else if (a == "--fps") {
      o.fps = ParseInt(value(), "--fps", 1, 60);
    } else if (a == "--frame-ids") {
      // Emptied first so the given list replaces the default instead of adding to it.
      o.frame_ids.clear();
      std::stringstream in(value());
      for (std::string item; std::getline(in, item, ',');) {
        if (item != "camera" && item != "subscription") {
          throw std::invalid_argument("--frame-ids takes camera and subscription");
        }
        o.frame_ids.push_back(item);
      }
      if (o.frame_ids.empty()) throw std::invalid_argument("--frame-ids needs camera or subscription");
    } else if (a == "--join-over") {
      o.join_over_seconds = ParseInt(value(), "--join-over", 0, 600);
    } else if (a == "--display") {
      o.displays.clear();
      std::stringstream in(value());
      for (std::string item; std::getline(in, item, ',');) {
        DisplaySize d;
        ParseSize(item, "--display", d.width, d.height);
        o.displays.push_back(d);
      }
      // Process i takes its size by i modulo the number of displays in RunFfmpegFleet, so an empty
      // list would divide by zero there.
      if (o.displays.empty()) throw std::invalid_argument("--display needs at least one size");
    } else if (a == "--seconds") {
      o.seconds = ParseInt(value(), "--seconds", 1, 3600);
    } else if (a == "--warmup") {
      o.warmup_seconds = ParseInt(value(), "--warmup", 0, 120);
    } else if (a == "--settle") {
      o.settle_seconds = ParseInt(value(), "--settle", 0, 600);
    } else if (a == "--slack") {
      o.slack_seconds = ParseInt(value(), "--slack", 1, 3600);
    } else if (a == "--gateway-cpus") {
      // CPU numbers start at 0 and a cpu_set_t holds CPU_SETSIZE of them, which makes CPU_SETSIZE
      // - 1 the highest.
      o.gateway_cpus = ParseList(value(), "--gateway-cpus", 0, CPU_SETSIZE - 1);
    } else if (a == "--ffmpeg-cpus") {
      o.ffmpeg_cpus = ParseList(value(), "--ffmpeg-cpus", 0, CPU_SETSIZE - 1);
    } else if (a == "--tls") {
      o.tls_folder = value();
    } else if (a == "--gaps-file") {
      o.gaps_file = value();
    } else if (a == "--stop-reading") {
      o.stop_reading = ParseInt(value(), "--stop-reading", 0, 5000);
    } else if (a == "--find-max") {
      o.find_max = true;
    } else if (a == "--min-p10") {
      o.min_p10_fps = ParseInt(value(), "--min-p10", 1, 60);
    } else if (a == "--max-phones") {
      o.max_phones = ParseInt(value(), "--max-phones", 1, 5000);
    } else if (a == "--ffmpeg-max") {
      o.ffmpeg_max = true;
    } else if (a == "--max-ffmpeg") {
      o.max_ffmpeg = ParseInt(value(), "--max-ffmpeg", 1, 5000);
    } else if (a == "--churn") {
      o.churn = ParseInt(value(), "--churn", 1, 5000);
    } else if (a == "--watch-seconds") {
      const std::string& range = value();
      const size_t dash = range.find('-');
      if (dash == std::string::npos) throw std::invalid_argument("--watch-seconds is MIN-MAX: " + range);
      // The minimum is parsed first because it is the lower limit for the maximum: "5-5" passes,
      // "5-3" is refused as not being from 5 to 3600. RunChurn draws its watch times from a
      // uniform distribution, which requires a minimum no larger than the maximum.
      o.churn_min_s = ParseInt(range.substr(0, dash), "--watch-seconds", 1, 3600);
      o.churn_max_s = ParseInt(range.substr(dash + 1), "--watch-seconds", o.churn_min_s, 3600);
    } else if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a bad option later on the line still throws even though
      // help was asked for.
      o.help = true;
    } else {
      throw std::invalid_argument("unknown option " + a);
    }
  }
  return o;
}

// The defaults and limits are written out by hand here. Changing a default in LoadOptions or a
// range in ParseLoadOptions means changing this text too.
std::string LoadUsage() {
  return "usage: phoneload [--phones N[,N...]] [--quality Q[,Q...]] [--cameras C] [--size WxH] [--fps F]\n"
         "                 [--frame-ids camera,subscription] [--join-over S] [--display WxH[,WxH...]] [--seconds S] [--warmup S] [--settle S] [--gateway-cpus C[,C...]]\n"
         "                 [--ffmpeg-cpus C[,C...]] [--tls CERT_FOLDER] [--slack S] [--stop-reading N]\n"
         "                 [--gaps-file FILE]\n"
         "                 [--find-max [--min-p10 FPS] [--max-phones N] [--ffmpeg-max [--max-ffmpeg N]]]\n"
         "                 [--churn N [--watch-seconds MIN-MAX]]\n"
         "  --phones      phones watching at once, one run each (default 20)\n"
         "  --quality     the Quality the phones ask for, one run each; 0: the camera's own video (default 30)\n"
         "  --cameras     cameras of the simulated site, phone i watches camera i mod C (default 10)\n"
         "  --size, --fps the cameras' size and frame rate (default 640x360, 25)\n"
         "  --frame-ids   how the site numbers the cameras' frames, one run each: camera (camera-wide, the\n"
         "                default) or subscription (from 1 for each user's subscription, from the camera's\n"
         "                latest key frame on its timeline)\n"
         "  --join-over   the phones start spread over S seconds, as many each second, before the warm-up\n"
         "                (default 0: all at once)\n"
         "  --display     the display sizes the phones ask for: phone i asks for size (i / C) mod sizes\n"
         "                (default 640x360)\n"
         "  --seconds     seconds measured after --warmup seconds (defaults 30 and 5; at most 3600)\n"
         "  --settle      seconds after the phones left before the gateway's memory is read (default 60)\n"
         "  --slack       seconds a run may take beyond its own; a run that takes longer has its programs\n"
         "                stopped and counts as one that did not hold (default 300)\n"
         "  --gateway-cpus  the CPUs (numbers) the gateway runs on from its start, as on a machine of that many cores;\n"
         "                the phones and the site run where this process may (start it under taskset to keep\n"
         "                them off the gateway's CPUs, as a deployment's phones are)\n"
         "  --ffmpeg-cpus   the CPUs the reference's transcodes run on (the gateway's, for a like-for-like ratio)\n"
         "  --tls         a folder of scripts/make-test-certs material: the phones' links use TLS\n"
         "  --stop-reading  N more phones watch the same cameras and stop reading their video after its\n"
         "                first frame (their link's window closes); the figures are the other phones'\n"
         "  --gaps-file   each phone's gaps over a second, a line each: when, how long, how far the picture\n"
         "                time moved across it, whether a key frame ended it, the FrameIndex step and the\n"
         "                frames' delays on each side (a run's lines follow its heading line)\n"
         "  --find-max    per quality, the most phones whose 10th percentile holds --min-p10 frames a\n"
         "                second (default 24), stepping from the first --phones count up to --max-phones\n"
         "  --ffmpeg-max  first, the most `ffmpeg -threads 1` transcodes (one a phone: the cameras' clip\n"
         "                read in real time, encoded at the phones' sizes) whose 10th percentile holds\n"
         "                --min-p10, stepped the same way; then each quality's phones against it\n"
         "  --churn       instead, N phones that come and go for --seconds: each watches a random camera\n"
         "                for a random time in --watch-seconds (default 2-12), leaves (logout, disconnect)\n"
         "                and comes back; the gateway's RSS every 10 s and its slope over the last half\n";
}

// Joins the numbers in the form taskset -c reads: {0, 2, 3} becomes "0,2,3", and an empty list an
// empty string.
std::string CpuListText(const std::vector<int>& cpus) {
  std::string list;
  for (const int cpu : cpus) {
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
  }
  return list;
}

// Gives the words to put before a command's own: for {2, 3} RunFfmpegFleet ends up with taskset -c
// 2,3 ffmpeg and so on. No CPUs means no prefix, so the command starts directly with no pinning
// added. taskset replaces itself with the command, so the process id stays the same and the CPU
// time sampled under it is the command's.
std::vector<std::string> PinnedLauncher(const std::vector<int>& cpus) {
  if (cpus.empty()) return {};
  return {"taskset", "-c", CpuListText(cpus)};
}

}  // namespace vq::tools
