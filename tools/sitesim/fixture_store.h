// Canned answers: a folder of documents in the vqdump text form, read once at start.
//
//   <Command>.txt                 the answer to a request of that command
//   <Component>.<Procedure>.txt   the answer to "CallRegisteredProc" / "CallRegisteredProcLocal"
//   <Component>.<Procedure>@<user>.txt  the same for one login name alone
//   <key>.error.txt               an error answer: a document with ExceptionClass,
//                                 ErrorMessage and optionally MessageCode and MessageArgs
//
// Look-ups go through the table built from the folder's own file names, so a name received
// from a peer never becomes a path.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "data/vq_data.h"

namespace vq::tools {

struct Fixture {
  IVqDataPtr document;  // a fresh copy per look-up: callers may change it
  bool error = false;
};

class FixtureStore {
 public:
  // Reads every fixture file of the folder. Raises std::runtime_error naming the file and
  // line of a document it cannot read, or when the folder cannot be listed.
  void LoadFolder(const std::string& folder);
  // Adds or replaces one fixture from its text form (tests, built-in answers).
  void Add(const std::string& key, const std::string& text, bool error = false);
  // Replaces one fixture with a document (the site's state changed by a request).
  void Put(const std::string& key, const IVqDataPtr& document);
  // The fixture of the key, or a fixture with a null document.
  Fixture Find(const std::string& key) const;
  size_t Count() const;

 private:
  struct Entry {
    IVqDataPtr document;
    bool error = false;
  };
  mutable std::mutex lock_;  // look-ups come from every session's reader thread
  std::map<std::string, Entry> fixtures_;
};

}  // namespace vq::tools
