// vqdump: shows a VqData document (a stream or a ".vqd" file) as readable text, and builds
// the bytes back from that text, so that --to-text followed by --from-text gives the input
// bytes back exactly.
//
//   vqdump [--to-text] [--stream | --file] [--key KEYFILE] INPUT [-o OUTPUT]
//   vqdump --from-text [--stream | --file] [--key KEYFILE] INPUT [-o OUTPUT]
//   vqdump --event [--stream | --file] [--key KEYFILE] INPUT [-o OUTPUT]
//
// --event reads the document as a site's event (a saved event, an "Event" packet's data) and
// prints its readable line: time, site, detector, class and the message text with the
// event information, as a phone's notification shows it.
//
// INPUT or OUTPUT "-" (the default output) is stdin / stdout. The byte form is the file form
// (stream + Adler-32) for names ending in ".vqd" and the bare stream form otherwise, unless
// --file or --stream says which. Names ending in ".vqe" are encrypted containers (exception
// dumps, the configuration storage): they need the private key file of the installation that
// wrote them (its keys folder's document-rsa2048.key), given with --key.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "data/container/encrypted_container.h"
#include "data/crypto/vq_keys.h"
#include "data/vq_data.h"
#include "data/vq_data_text.h"
#include "core/utc_time.h"
#include "events/event.h"

namespace {

enum class Form { kAuto, kStream, kFile };

// Asked for (--help): the options on stdout, success; after a wrong command line: stderr, 2.
int Usage(bool asked = false) {
  std::fprintf(asked ? stdout : stderr,
               "usage: vqdump [--to-text] [--stream|--file] [--key KEYFILE] INPUT [-o OUTPUT]\n"
               "       vqdump --from-text [--stream|--file] [--key KEYFILE] INPUT [-o OUTPUT]\n"
               "       vqdump --event [--stream|--file] [--key KEYFILE] INPUT [-o OUTPUT]\n"
               "Shows a document (a stream, a .vqd file or a .vqe encrypted file) as vqdump text,\n"
               "builds the bytes back from that text, or prints a saved event's readable line.\n"
               "  --to-text        document to text (the default)\n"
               "  --from-text      text to document\n"
               "  --event          the document as a site's event: its readable line\n"
               "  --stream, --file the bare stream form or the file form (stream + Adler-32);\n"
               "                   default: the file form for names ending in .vqd\n"
               "  --key KEYFILE    the private key of a .vqe (encrypted) input or output: the\n"
               "                   installation's keys/document-rsa2048.key\n"
               "  -o OUTPUT        where to write (default - : stdout); INPUT - is stdin\n"
               "  -h, --help       this text\n");
  return asked ? 0 : 2;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

Form FormOf(Form asked, const std::string& name) {
  if (asked != Form::kAuto) return asked;
  return EndsWith(name, ".vqd") ? Form::kFile : Form::kStream;
}

std::string ReadAll(const std::string& name) {
  if (name == "-") {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  std::ifstream in(name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& name, const std::string& bytes) {
  if (name == "-") {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    return;
  }
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + name);
}

vq::IVqDataPtr Load(const std::string& input, Form form, const std::string& key_file) {
  if (EndsWith(input, ".vqe")) {
    if (key_file.empty()) throw std::runtime_error("an encrypted document (.vqe) needs --key KEYFILE");
    return vq::LoadEncryptedFileWithKeyFile(input, key_file);
  }
  vq::IVqDataPtr doc = vq::CreateVqData();
  if (FormOf(form, input) == Form::kFile && input != "-") {
    doc->LoadFromFile(input);
  } else {
    std::string bytes = ReadAll(input);
    if (FormOf(form, input) == Form::kFile) {
      // stdin in the file form: check the trailing checksum through a temporary file.
      char path[] = "/tmp/vqdumpXXXXXX";
      int fd = ::mkstemp(path);
      if (fd < 0) throw std::runtime_error("cannot make a temporary file");
      ::close(fd);
      WriteAll(path, bytes);
      try {
        doc->LoadFromFile(path);
      } catch (...) {
        ::unlink(path);
        throw;
      }
      ::unlink(path);
    } else {
      size_t used = doc->LoadFromString(bytes);
      if (used != bytes.size()) {
        std::fprintf(stderr, "vqdump: warning: %zu bytes after the document are not shown\n", bytes.size() - used);
      }
    }
  }
  return doc;
}

int ToText(const std::string& input, const std::string& output, Form form, const std::string& key_file) {
  WriteAll(output, vq::VqDataToText(Load(input, form, key_file)));
  return 0;
}

// One line per event: "<local time> <site> <detector name> [<class>]: <text with event info>".
int EventLine(const std::string& input, const std::string& output, Form form, const std::string& key_file) {
  const vq::TVqEvent event(Load(input, form, key_file));
  std::string line = vq::UTCTimeToStrEx(event.GetEventTime()) + " " + vq::GUIDToString(event.GetSiteID()) + " " +
                     event.GetDetectorName() + " [" + event.GetDetectorClassName() +
                     "]: " + event.GetEventMessageTextWithEventInfo() + "\n";
  WriteAll(output, line);
  return 0;
}

int FromText(const std::string& input, const std::string& output, Form form, const std::string& key_file) {
  vq::IVqDataPtr doc = vq::VqDataFromText(ReadAll(input));
  if (EndsWith(output, ".vqe")) {
    if (key_file.empty()) throw std::runtime_error("an encrypted document (.vqe) needs --key KEYFILE");
    vq::SaveToEncryptedFile(*doc, output, vq::LoadCrypKeyFromFile(key_file));
    return 0;
  }
  if (FormOf(form, output) == Form::kFile) {
    if (output == "-") {
      std::fprintf(stderr, "vqdump: the file form needs an output file (-o NAME.vqd)\n");
      return 2;
    }
    doc->SaveToFile(output);
    return 0;
  }
  WriteAll(output, doc->SaveToString());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool from_text = false, event = false;
  Form form = Form::kAuto;
  std::string input, output = "-", key_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--to-text") {
      from_text = false;
    } else if (a == "--from-text") {
      from_text = true;
    } else if (a == "--event") {
      event = true;
    } else if (a == "--stream") {
      form = Form::kStream;
    } else if (a == "--file") {
      form = Form::kFile;
    } else if (a == "--key" && i + 1 < argc) {
      key_file = argv[++i];
    } else if (a == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "-h" || a == "--help") {
      return Usage(true);
    } else if (input.empty() && (a == "-" || a[0] != '-')) {
      input = a;
    } else {
      return Usage();
    }
  }
  if (input.empty()) return Usage();
  try {
    if (event) return EventLine(input, output, form, key_file);
    return from_text ? FromText(input, output, form, key_file) : ToText(input, output, form, key_file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vqdump: %s\n", vq::ExceptionMsg(e).c_str());
    return 1;
  }
}
