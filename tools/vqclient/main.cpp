// vqclient: one request to a running gateway or site server, a live watch or a play of a
// recording (see client_options.cpp).
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <tuple>

#include "client_options.h"

#include "play.h"
#include "watch.h"
#include "comm/manager/communication.h"
#include "comm/session/session.h"
#include "core/debug_log.h"
#include "core/runtime.h"
#include "core/threads/delayed_process_thread.h"
#include "data/messages/comm_errors.h"
#include "data/messages/messages_handler.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "diag/diagnostics.h"
#include "video/custom_frame.h"
#include "video/imaging/native_frame.h"

namespace {

using namespace vq;
using vq::tools::ClientCommandLine;

// The server answered the request with an error of its own; the link itself held up to that point.
constexpr int kExitErrorAnswer = 1;
// Also the result when the document cannot be read or parsed, or the TLS setup raises, since these
// come before the link.
constexpr int kExitUsage = 2;
// Covers server refusals at login, session or join too: only the request step has its own handler
// for remote errors.
constexpr int kExitLinkFailure = 3;

// A failure before the request was answered: connect, handshake, login or session.
struct LinkFailure {
  std::string stage;
  std::exception_ptr error;
};

std::string ReadAll(const std::string& name) {
  if (name == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Asks on the terminal without echo; empty when there is no terminal.
std::string PromptPassword() {
  // The terminal is opened by its own path, so the prompt and the typed answer stay out of
  // redirected stdin and stdout.
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (!tty) return {};
  std::fputs("Password: ", tty);
  std::fflush(tty);
  termios old{};
  const bool have_termios = tcgetattr(fileno(tty), &old) == 0;
  if (have_termios) {
    termios silent = old;
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops unread input typed before echo went off, so only what is typed after
    // this point counts.
    tcsetattr(fileno(tty), TCSAFLUSH, &silent);
  }
  char buf[512];
  std::string password;
  if (std::fgets(buf, sizeof(buf), tty)) password = buf;
  // Echo is a setting of the terminal, not of this process, so without this it could stay off
  // after the program ends.
  if (have_termios) tcsetattr(fileno(tty), TCSAFLUSH, &old);
  std::fputs("\n", tty);
  std::fclose(tty);
  while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  return password;
}

// Class, message code and text of an error, as the peer reported it where it did.
struct ErrorParts {
  std::string class_name;
  TMessageCode code = 0;
  std::string text;
};

// The first matching cast decides. Remote errors are tested first so that the peer's own class
// name and text are shown; a plain std::runtime_error("x") falls through to {"Exception", 0, "x"}.
ErrorParts Parts(const std::exception& e) {
  if (auto* r = dynamic_cast<const EVqRemoteVqException*>(&e)) return {r->RemoteClassName(), r->MessageCode(), r->RemoteMessage()};
  if (auto* r = dynamic_cast<const EVqRemoteException*>(&e)) return {r->RemoteClassName(), 0, r->RemoteMessage()};
  if (auto* v = dynamic_cast<const VqException*>(&e)) return {v->ClassName(), v->MessageCode(), v->Message()};
  if (auto* x = dynamic_cast<const Exception*>(&e)) return {x->ClassName(), 0, x->Message()};
  return {"Exception", 0, e.what()};
}

bool IsRemote(const std::exception& e) {
  return dynamic_cast<const EVqRemoteVqException*>(&e) || dynamic_cast<const EVqRemoteException*>(&e);
}

void PrintErrorAnswer(const std::exception& e) {
  ErrorParts p = Parts(e);
  std::printf("# error answer\nExceptionClass: %s\nMessageCode: 0x%X\nErrorMessage: %s\n", p.class_name.c_str(),
              static_cast<unsigned>(p.code), p.text.c_str());
  std::fflush(stdout);
}

IVqDataPtr JoinRequest(bool mobile) {
  IVqDataPtr join = CreateVqData();
  join->WriteText("ClientProgramVersion", "vqclient 0.1");
  IVqDataPtr locale = join->WriteVqData("Locale");
  // The three language numbers must agree: a Windows LCID holds the sublanguage above the low ten
  // bits, so 1 * 1024 + 9 = 1033.
  locale->WriteInteger("DefaultLCID", 1033);
  locale->WriteInteger("PriLangID", 9);
  locale->WriteInteger("SubLangID", 1);
  locale->WriteBoolean("FarEast", false);
  locale->WriteBoolean("MiddleEast", false);
  join->WriteBoolean("Version2", true);
  join->WriteString("ClientType", mobile ? "Mobile" : "Desktop");
  return join;
}

// Gives null when there is neither a data file nor a call, and the request then goes out without a
// document. With a call, the data file becomes the inner "Data".
IVqDataPtr BuildRequestDocument(const ClientCommandLine& cl) {
  IVqDataPtr document = cl.data_file.empty() ? nullptr : VqDataFromText(ReadAll(cl.data_file));
  if (cl.call.empty()) return document;
  const size_t dot = cl.call.find('.');
  IVqDataPtr call = CreateVqData();
  // The first dot splits the name: "A.B.C" gives component "A" and procedure "B.C".
  call->WriteString("ComponentID", cl.call.substr(0, dot));
  call->WriteString("ProcName", cl.call.substr(dot + 1));
  call->WriteVqData("Data", document ? document : CreateVqData());
  call->WriteInteger("Timeout", cl.timeout_s);
  return call;
}

// The picture in an answer's "Image" without the frame around it (a custom frame's header or a
// native frame's), written to `path`; raises naming what is missing.
void WritePicture(const IVqDataPtr& answer, const std::string& path) {
  if (!answer->Exists("Image")) throw std::runtime_error("the answer holds no \"Image\"");
  const IVqMemPtr frame = answer->ReadVqMem("Image");
  const uint8_t* bytes = frame ? static_cast<const uint8_t*>(frame->GetMemory()) : nullptr;
  size_t size = frame ? frame->GetSize() : 0;
  TVqCustomFrameHeader header;
  IVqMemPtr payload;
  // A custom frame is tried first, then a native one; otherwise the bytes go out as they came.
  // payload is declared outside the branch because bytes points into it until the write below.
  if (UnpackCustomFrame(frame, header, payload)) {
    bytes = static_cast<const uint8_t*>(payload->GetMemory());
    size = payload->GetSize();
  } else if (frame && IsNativeFrame(bytes, size)) {
    const TVqNativeFrame native = ParseNativeFrame(bytes, size);
    bytes += native.ElementaryOffset;
    size = native.ElementaryLength;
  }
  std::ofstream out(path, std::ios::binary);
  // The flush is part of the check: a full disk may show only when the buffered bytes are written
  // out.
  if (!out.write(reinterpret_cast<const char*>(bytes), std::streamsize(size)) || !out.flush()) {
    throw std::runtime_error("cannot write the picture to " + path);
  }
  std::printf("# picture of %zu bytes written to %s\n", size, path.c_str());
}

int Run(const ClientCommandLine& cl, const std::string& password) {
  // Read the document first: a typing mistake should not cost a login.
  IVqDataPtr document = BuildRequestDocument(cl);

  IVqCommunicationPtr communication = CreateCommunication(nullptr, nullptr, cl.mobile);
  // Shuts the manager down on every way out of Run, returns and exceptions alike. It is declared
  // outside the try block, so the connection, login and session handles inside are released first.
  struct ShutdownAtExit {
    IVqCommunicationPtr c;
    ~ShutdownAtExit() { c->Shutdown(); }
  } shutdown_at_exit{communication};
  tools::ConfigureTls(*communication, cl.tls, cl.tls_level);

  // Names the step under way. The handler at the end prints it, so it must be moved on before each
  // new step.
  std::string stage = "connect to " + cl.host.ToString();
  try {
    IVqClientConnectionPtr connection = communication->CreateConnection();
    connection->Connect(cl.host);
    stage = "login";
    IVqClientLoginPtr login = connection->CreateLogin(cl.user, TPasswordWithText::Create("", password, ""));
    // Play is checked before watch, and both before the single request, so with both cameras set
    // only the play would run.
    if (!cl.play_camera.empty()) {
      stage = "play";
      tools::PlayOptions play;
      play.camera = cl.play_camera;
      play.ago_s = cl.play_ago_s;
      play.backward = cl.play_backward;
      play.output = cl.watch_output;
      play.times = cl.watch_times;
      // Zero means not given, and the default of PlayOptions then stays. The watch below takes the
      // zero as it is.
      if (cl.watch_seconds) play.seconds = cl.watch_seconds;
      play.frames = cl.watch_frames;
      play.display = cl.watch_display;
      play.quality = cl.watch_quality;
      play.features = cl.watch_features;
      const int rc = tools::RunPlay(communication, login, play, cl.timeout_s);
      login->Logout();
      return rc;
    }
    if (!cl.watch_camera.empty()) {
      stage = "watch";
      tools::WatchOptions watch;
      watch.camera = cl.watch_camera;
      watch.output = cl.watch_output;
      watch.times = cl.watch_times;
      watch.low = cl.watch_low;
      watch.seconds = cl.watch_seconds;
      watch.frames = cl.watch_frames;
      if (cl.watch_display) std::tie(watch.display_width, watch.display_height) = *cl.watch_display;
      watch.quality = cl.watch_quality;
      watch.features = cl.watch_features;
      watch.resize = cl.watch_resize;
      watch.resize_after = cl.watch_resize_after;
      const int rc = tools::RunWatch(communication, login, watch, cl.timeout_s);
      login->Logout();
      return rc;
    }
    stage = "session " + cl.session_key;
    IVqDataPtr user_request;
    // Only the "SiteManager" session is opened with a request document; for other keys
    // user_request stays null.
    if (cl.session_key == "SiteManager") {
      user_request = CreateVqData();
      user_request->WriteBoolean("VirtualSiteSupported", true);
    }
    IVqDataPtr user_response;
    IVqClientSessionPtr session = login->CreateSession(cl.session_key, user_request, user_response, "vqclient");
    session->Start(std::make_shared<TVqSessionEventsWrapper>(nullptr, nullptr, nullptr));
    if (cl.join) {
      stage = "join";
      session->SendRequest("ClientJoinRequest", JoinRequest(cl.mobile), cl.timeout_s);
    }
    stage = "request";
    IVqDataPtr answer;
    try {
      answer = session->SendRequest(cl.request, document, cl.timeout_s);
    } catch (const std::exception& e) {
      // A local failure goes on to the outer handler and exit code 3. A remote one is a valid
      // answer: it is printed to stdout, session and login are closed in order, and the code is 1.
      if (!IsRemote(e)) throw;
      PrintErrorAnswer(e);
      session->Disconnect();
      login->Logout();
      return kExitErrorAnswer;
    }
    // The picture is what was asked for: the answer around it (its bytes as hex) is not shown.
    if (!cl.picture_file.empty()) {
      if (!answer) throw std::runtime_error("no answer document, so no picture");
      WritePicture(answer, cl.picture_file);
    } else if (answer) {
      std::string text = VqDataToText(answer);
      std::fwrite(text.data(), 1, text.size(), stdout);
    } else {
      std::printf("# no answer document\n");
    }
    std::fflush(stdout);
    session->Disconnect();
    login->Logout();
    return 0;
  } catch (const std::exception& e) {
    ErrorParts p = Parts(e);
    std::fprintf(stderr, "vqclient: %s failed: %s", stage.c_str(), p.class_name.c_str());
    if (p.code) std::fprintf(stderr, " (code 0x%X)", static_cast<unsigned>(p.code));
    std::fprintf(stderr, ": %s\n", p.text.c_str());
    return kExitLinkFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket the peer has closed would otherwise kill the process; with the signal
  // ignored, the write fails with EPIPE and can be reported.
  signal(SIGPIPE, SIG_IGN);
  ClientCommandLine cl;
  try {
    cl = tools::ParseClientCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vqclient: %s\n(vqclient --help shows the options)\n", e.what());
    return kExitUsage;
  }
  if (cl.help) {
    std::printf("%s", tools::ClientUsage().c_str());
    return 0;
  }
  std::string password = cl.password;
  // There is no prompt when stdin carries the document or is not a terminal, so a script is not
  // left waiting at it; the password then stays as parsed, perhaps empty.
  if (!cl.password_given && cl.data_file != "-" && isatty(STDIN_FILENO)) password = PromptPassword();

  // Setup comes after the option checks, so --help and usage errors return without starting the
  // runtime or needing its teardown.
  SetSendOutputDebugString(cl.verbose);
  SetProgramVersionInfo("Command-line client", "0.1.0.0");
  SysUtilsInit(ptClient);
  InitDiagnostics();
  InitMessages();
  int rc = kExitLinkFailure;
  try {
    rc = Run(cl, password);
  } catch (const std::exception& e) {
    // Before any link: the document, the TLS material.
    const bool ours = dynamic_cast<const Exception*>(&e) == nullptr;
    std::fprintf(stderr, "vqclient: %s\n", ours ? e.what() : ExceptionMsg(e).c_str());
    rc = kExitUsage;
  }
  // Run has returned by now, so its guard has already shut the communication down; an earlier
  // teardown would take the runtime from under live links.
  SysUtilsDone();
  StopRuntimeThreads();  // the links are down
  return rc;
}
