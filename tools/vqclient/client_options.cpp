/*
 * Turns the arguments of vqclient into one ClientCommandLine and holds the help text. Parsing has
 * two stages: a loop stores the options, checking each value on its own, and the combinations are
 * checked once all options are known, so they may come in any order. In between, --call is turned
 * into a request, which the later checks rely on. The user name and password fall back to the
 * environment at the very end. Wrong usage is raised as std::invalid_argument, and nothing is
 * printed or sent here.
 */
#include "client_options.h"

#include <cstdlib>
#include <stdexcept>

#include "core/guid.h"
#include "sitesim/command_line.h"

namespace vq::tools {

// The text repeats values that the parser holds separately, such as the default port 53540 in the
// --host branch, so a change to one needs the same change in the other.
std::string ClientUsage() {
  return "usage: vqclient [options] --request COMMAND [--data FILE]\n"
         "       vqclient [options] --call COMPONENT.PROCEDURE [--data FILE]\n"
         "       vqclient [options] --watch CAMERA [--out FILE] [--low] [--seconds N]\n"
         "                [--display WxH] [--quality N] [--features LIST] [--resize WxH]\n"
         "                [--resize-after N]\n"
         "       vqclient [options] --play CAMERA [--ago SECONDS] [--backward] [--seconds N]\n"
         "                [--out FILE] [--display WxH] [--quality N] [--features LIST]\n"
         "A newcomer's way to poke a running gateway or site server: connects, logs in, opens a\n"
         "session, sends one request whose document is given as vqdump text, and prints the\n"
         "answer as vqdump text. An error answer prints its exception class, message code and\n"
         "text and exits with 1; a failed connect, login or session exits with 3.\n"
         "\n"
         "  --host HOST[:PORT]  where to connect (default 127.0.0.1:53540; a gateway is 53560)\n"
         "  --user NAME         login name (or VQCLIENT_USER)\n"
         "  --password TEXT     password; prefer VQCLIENT_PASSWORD, which `ps` does not show\n"
         "  --tls LEVEL         off, avoid, prefer or require (default avoid)\n"
         "  --ca FILE           CA certificate that signs the server's certificate (PEM)\n"
         "  --cert FILE         this client's certificate (PEM)\n"
         "  --key FILE          this client's private key (PEM)\n"
         "  --session KEY       session key (default SiteManager)\n"
         "  --request COMMAND   the request's command, e.g. PingTime or ClientJoinRequest\n"
         "  --call C.P          send \"CallRegisteredProc\" for component C, procedure P, with\n"
         "                      the document as its Data\n"
         "  --data FILE         the request document as vqdump text; - reads stdin\n"
         "                      (default: no document)\n"
         "  --picture FILE      with --call: write the answer's \"Image\" to FILE as the picture\n"
         "                      it holds (a snapshot: JPEG for MJPEG), without its frame header;\n"
         "                      stdout gets one line saying so, not the answer\n"
         "  --join              send \"ClientJoinRequest\" first, as a real client does\n"
         "  --watch CAMERA      live video of the camera (braced GUID): binds a \"Stream\"\n"
         "                      session, subscribes the camera and prints frames per second\n"
         "  --play CAMERA       a gateway's recording of the camera (braced GUID), played as a\n"
         "                      phone plays it (\"PlaybackManager\": AddCamera, StartVideoPlayback):\n"
         "                      prints frames per second and at the end how many frames came;\n"
         "                      exits with 1 when none came\n"
         "  --ago SECONDS       with --play: start that long before now (default 600; sitesim\n"
         "                      records the hour before it started, 20 s of every 30)\n"
         "  --backward          with --play: play toward earlier times\n"
         "  --out FILE          with --watch or --play: write the frames as Annex B (H.264,\n"
         "                      H.265) or MJPEG, which ffprobe and ffplay read\n"
         "  --times FILE        with --watch or --play: one line per frame written: its\n"
         "                      \"ImageTime\" (milliseconds, UTC) and 1 for a key frame, 0 otherwise\n"
         "  --low               with --watch: the camera's low-quality stream\n"
         "  --seconds N         with --watch: stop after N seconds (default: at Ctrl-C); with\n"
         "                      --play: play N seconds (default 5)\n"
         "  --frames N          with --watch or --play: stop once N frames have come (--seconds\n"
         "                      bounds it)\n"
         "  --display WxH       with --watch: the display size asked for (default 1920x1080);\n"
         "                      with --play: default the gateway's\n"
         "  --quality N         with --watch or --play: the quality asked for (a gateway\n"
         "                      re-encodes at it; 0 lets the camera's own H.264 through where\n"
         "                      it fits)\n"
         "  --features LIST     with --watch or --play: the client's features, comma-separated,\n"
         "                      e.g. H264-1-1920-1080,H265-1-1920-1080 (--play's default: H264)\n"
         "  --resize WxH        with --watch and --seconds: halfway, ask the gateway for this\n"
         "                      display size (\"SetVideoMonitoringCompression\")\n"
         "  --resize-after N    with --resize: ask once N frames have come instead\n"
         "  --timeout SECONDS   how long to wait for the answer (default 30)\n"
         "  --mobile            present this client as a mobile client\n"
         "  --verbose           debug lines on stderr\n"
         "  --help              this text\n"
         "\n"
         "Example: VQCLIENT_PASSWORD=secret vqclient --user admin --request PingTime\n"
         "Playback through the demo's gateway: VQCLIENT_PASSWORD=demo vqclient --host\n"
         "127.0.0.1:PORT --user demo --play CAMERA (CAMERA from --call CameraManager.GetCameraList)\n"
         "scripts/make-test-certs makes test TLS material.\n";
}

ClientCommandLine ParseClientCommandLine(const std::vector<std::string>& args) {
  ClientCommandLine cl;
  // When an option is repeated, the last value wins, except for --features, which adds to the
  // list. TLS options are handled entirely inside the condition that calls ParseTlsOption, which
  // is why that branch is empty.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      cl.help = true;
    } else if (a == "--host") {
      const std::string& v = OptionValue(args, i);
      if (!TVqNetworkAddress::TryParse(v, 53540, cl.host)) throw std::invalid_argument("--host needs HOST[:PORT]");
    } else if (a == "--user") {
      cl.user = OptionValue(args, i);
    } else if (a == "--password") {
      cl.password = OptionValue(args, i);
      // Remembers that the option was there, so that an empty password given on purpose is not
      // replaced by VQCLIENT_PASSWORD below.
      cl.password_given = true;
    } else if (ParseTlsOption(args, i, cl.tls_level, cl.tls)) {
    } else if (a == "--session") {
      cl.session_key = OptionValue(args, i);
    } else if (a == "--request") {
      cl.request = OptionValue(args, i);
    } else if (a == "--call") {
      cl.call = OptionValue(args, i);
      // Both sides of the first dot must hold text: "CameraManager.GetCameraList" passes with the
      // dot at 13, while ".GetCameraList" and "CameraManager." are refused. Further dots are
      // accepted. The text is stored whole, not split.
      const size_t dot = cl.call.find('.');
      if (dot == std::string::npos || dot == 0 || dot + 1 == cl.call.size()) {
        throw std::invalid_argument("--call needs COMPONENT.PROCEDURE");
      }
    } else if (a == "--picture") {
      cl.picture_file = OptionValue(args, i);
    } else if (a == "--data") {
      cl.data_file = OptionValue(args, i);
    } else if (a == "--watch") {
      cl.watch_camera = OptionValue(args, i);
      // Only the form is checked and the text is kept as typed. The checks after the loop take an
      // empty string to mean that the option was not given.
      if (!TryStringToGUID(cl.watch_camera)) throw std::invalid_argument("--watch needs a braced camera GUID");
    } else if (a == "--play") {
      cl.play_camera = OptionValue(args, i);
      if (!TryStringToGUID(cl.play_camera)) throw std::invalid_argument("--play needs a braced camera GUID");
    } else if (a == "--ago") {
      // The upper bound is ten years of 365 days, 315360000 seconds, which still fits in 32 bits.
      cl.play_ago_s = ParseIntOption(a, OptionValue(args, i), 0, 10 * 365 * 86400);
      // Kept apart from the value because 0 seconds is a valid choice, so the number cannot tell
      // whether the option was given.
      cl.play_ago_given = true;
    } else if (a == "--backward") {
      cl.play_backward = true;
    } else if (a == "--out") {
      cl.watch_output = OptionValue(args, i);
    } else if (a == "--times") {
      cl.watch_times = OptionValue(args, i);
    } else if (a == "--low") {
      cl.watch_low = true;
    } else if (a == "--seconds") {
      // The lower bound of 1 matters to the checks after the loop, which test this value as true
      // or false: a given value must count as true. The same goes for --frames and --resize-after.
      cl.watch_seconds = ParseIntOption(a, OptionValue(args, i), 1, 86400);
    } else if (a == "--frames") {
      cl.watch_frames = ParseIntOption(a, OptionValue(args, i), 1, 1000000);
    } else if (a == "--resize-after") {
      cl.watch_resize_after = ParseIntOption(a, OptionValue(args, i), 1, 1000000);
    } else if (a == "--display" || a == "--resize") {
      const std::string& v = OptionValue(args, i);
      // "1920x1080" splits at position 4 into 1920 and 1080. Only a lower-case x separates the
      // two, and each side must lie between 2 and 8192.
      const size_t x = v.find('x');
      if (x == std::string::npos) throw std::invalid_argument(a + " needs WIDTHxHEIGHT");
      const int32_t w = ParseIntOption(a, v.substr(0, x), 2, 8192), h = ParseIntOption(a, v.substr(x + 1), 2, 8192);
      (a == "--display" ? cl.watch_display : cl.watch_resize) = {w, h};
    } else if (a == "--quality") {
      cl.watch_quality = ParseIntOption(a, OptionValue(args, i), 0, 102400);
    } else if (a == "--features") {
      const std::string& v = OptionValue(args, i);
      // Empty items are skipped, so "a,,b" gives two features. For
      // "H264-1-1920-1080,H265-1-1920-1080" the comma is at 16 and the second item runs from 17 to
      // the end at 33; start then becomes 34 and the loop ends. Taking the smaller of the comma's
      // position and the size covers the last item, which has no comma after it.
      for (size_t start = 0; start <= v.size();) {
        const size_t comma = std::min(v.find(',', start), v.size());
        if (comma > start) cl.watch_features.push_back(v.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (a == "--join") {
      cl.join = true;
    } else if (a == "--timeout") {
      cl.timeout_s = ParseIntOption(a, OptionValue(args, i), 1, 86400);
    } else if (a == "--mobile") {
      cl.mobile = true;
    } else if (a == "--verbose") {
      cl.verbose = true;
    } else {
      throw std::invalid_argument("unknown option " + a);
    }
  }
  // Help needs no command or user, so it skips the checks below. The loop has still read all
  // arguments, so an unknown option next to --help is raised as an error.
  if (cl.help) return cl;
  if (!cl.call.empty()) {
    // Naming one of the two call commands explicitly is allowed, and the choice is kept: --request
    // CallRegisteredProcLocal with --call sends that one.
    if (!cl.request.empty() && cl.request != "CallRegisteredProc" && cl.request != "CallRegisteredProcLocal") {
      throw std::invalid_argument("--call sends CallRegisteredProc; leave --request out");
    }
    // Must happen before the checks below, which look only at cl.request and so cover --call as
    // well.
    if (cl.request.empty()) cl.request = "CallRegisteredProc";
  }
  if (!cl.watch_camera.empty() && !cl.play_camera.empty()) throw std::invalid_argument("give --watch or --play, not both");
  // Also refuses --call, which has set cl.request above. The message names whichever of the two
  // options was given.
  if ((!cl.watch_camera.empty() || !cl.play_camera.empty()) && (!cl.request.empty() || !cl.data_file.empty())) {
    throw std::invalid_argument(std::string(cl.play_camera.empty() ? "--watch" : "--play") +
                                " sends its own requests; leave --request, --call and --data out");
  }
  // This rules out --picture with --watch and --play too, since neither can be combined with
  // --call.
  if (!cl.picture_file.empty() && cl.call.empty()) throw std::invalid_argument("--picture goes with --call");
  if (cl.play_camera.empty() && (cl.play_ago_given || cl.play_backward)) {
    throw std::invalid_argument("--ago and --backward go with --play");
  }
  if (!cl.play_camera.empty() && (cl.watch_low || cl.watch_resize)) {
    throw std::invalid_argument("--low and --resize go with --watch");
  }
  // Reached with neither camera option, so these settings would have nothing to act on.
  // --resize-after is not in the list because the next check refuses it when --resize is missing.
  if (cl.watch_camera.empty() && cl.play_camera.empty() &&
      (!cl.watch_output.empty() || !cl.watch_times.empty() || cl.watch_low || cl.watch_seconds || cl.watch_frames ||
       cl.watch_display || cl.watch_quality || !cl.watch_features.empty() || cl.watch_resize)) {
    throw std::invalid_argument("--out, --times, --low, --seconds, --frames, --display, --quality, --features and --resize go with --watch");
  }
  if (cl.watch_resize_after && !cl.watch_resize) throw std::invalid_argument("--resize-after goes with --resize");
  // The resize is asked for either halfway through the run, which needs a known length, or after a
  // number of frames. Without one of them there is no moment to send it.
  if (cl.watch_resize && !cl.watch_seconds && !cl.watch_resize_after) {
    throw std::invalid_argument("--resize needs --seconds or --resize-after");
  }
  // A command line with only --data also ends here, since a document needs a request to carry it.
  if (cl.request.empty() && cl.watch_camera.empty() && cl.play_camera.empty()) {
    throw std::invalid_argument("give --request COMMAND, --call COMPONENT.PROCEDURE, --watch CAMERA or --play CAMERA");
  }
  // The command line wins over the environment. A variable that is set but empty leaves the name
  // empty, so the check below still refuses it.
  if (cl.user.empty()) {
    if (const char* u = std::getenv("VQCLIENT_USER")) cl.user = u;
  }
  if (cl.user.empty()) throw std::invalid_argument("give --user NAME (or VQCLIENT_USER)");
  // Unlike the user name, a missing password is not refused here: password_given stays unset, and
  // the caller can tell that from an empty password. A variable that is set but empty does count
  // as given.
  if (!cl.password_given) {
    if (const char* p = std::getenv("VQCLIENT_PASSWORD")) {
      cl.password = p;
      cl.password_given = true;
    }
  }
  return cl;
}

}  // namespace vq::tools
