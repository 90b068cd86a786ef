/*
 * Fills a table of canned answers from a folder and hands out copies of them. LoadFolder turns
 * each matching file name into a key and passes the text to Add, which parses it; Put stores a
 * document under a key directly, and Find looks one up. The table is shared between threads, so
 * each access holds lock_, while parsing and the copy made by Put happen before the lock is taken.
 */
#include "sitesim/fixture_store.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "data/vq_data_text.h"

namespace vq::tools {
namespace {

constexpr std::string_view kSuffix = ".txt";
constexpr std::string_view kErrorSuffix = ".error.txt";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

void FixtureStore::LoadFolder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw std::runtime_error("cannot list the fixture folder " + folder + ": " + ec.message());
  for (const fs::directory_entry& entry : it) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    bool error = false;
    std::string key;
    // The longer suffix has to be tried first, because it also ends in ".txt": "Login.error.txt"
    // must give the key "Login", not "Login.error".
    if (EndsWith(name, kErrorSuffix)) {
      error = true;
      key = name.substr(0, name.size() - kErrorSuffix.size());
    } else if (EndsWith(name, kSuffix)) {
      key = name.substr(0, name.size() - kSuffix.size());
    } else {
      continue;
    }
    // A file called just ".txt" or ".error.txt" leaves no key.
    if (key.empty()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read the fixture " + entry.path().string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      Add(key, text, error);
    } catch (const std::exception& e) {
      throw std::runtime_error("fixture " + entry.path().string() + ": " + e.what());
    }
  }
}

void FixtureStore::Add(const std::string& key, const std::string& text, bool error) {
  IVqDataPtr document = VqDataFromText(text);
  std::lock_guard<std::mutex> g(lock_);
  // A second entry under the same key replaces the first, error flag included.
  fixtures_[key] = Entry{std::move(document), error};
}

void FixtureStore::Put(const std::string& key, const IVqDataPtr& document) {
  IVqDataPtr copy = document->Clone();
  std::lock_guard<std::mutex> g(lock_);
  fixtures_[key] = Entry{std::move(copy), false};
}

size_t FixtureStore::Count() const {
  std::lock_guard<std::mutex> g(lock_);
  return fixtures_.size();
}

Fixture FixtureStore::Find(const std::string& key) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = fixtures_.find(key);
  if (it == fixtures_.end()) return {};
  return Fixture{it->second.document->Clone(), it->second.error};
}

}  // namespace vq::tools
