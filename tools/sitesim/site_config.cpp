/*
 * Reads a simulated site's INI file into a SiteConfig and refuses what it cannot use. inih hands
 * the entries to OnEntry, which passes them to ApplyEntry and, for camera sections, on to
 * ApplyCameraEntry; the small Parse functions check values and throw with a reason. They share one
 * ParseState, which holds the unfinished configuration beside data that can only be judged once
 * the whole file is read. LoadSiteConfig then checks the sections against each other, adds the
 * users and fills in missing IDs, so [user_ids] may stand before [users].
 */
#include "sitesim/site_config.h"

#include <ini.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "data/crypto/vq_keys.h"

namespace vq::tools {
namespace {

// Lives for one LoadSiteConfig call. Verifiers and fixed IDs wait here, keyed by login name,
// because a user is added with both at once and they come from different sections.
struct ParseState {
  SiteConfig config;
  std::map<std::string, std::string> verifiers;
  std::map<std::string, TGUID> user_ids;
  // Reason for a refused entry, since OnEntry can return only a number to inih; empty while no
  // entry was refused.
  std::string error;
  // Absolute folder of the configuration file. It must be set before parsing, as relative paths
  // are joined to it while their entries are read.
  std::string base_dir;
  // Empty: no gateway user is set up.
  std::string keys_dir;
};

TGUID ParseGUID(const std::string& value, const char* what) {
  std::optional<TGUID> id = TryStringToGUID(value);
  if (!id) throw std::runtime_error(std::string(what) + " is not a braced GUID: " + value);
  return *id;
}

// Returns width and height, both even and within 16 to 8192, or throws with the key's name from
// `what`.
std::pair<int, int> ParseSize(const std::string& value, const char* what) {
  int w = 0, h = 0;
  char x = 0, extra = 0;
  // The trailing %c catches leftovers: "640x360" converts three items and passes, "640x360p"
  // converts four and "640x" only two, so both are refused.
  if (std::sscanf(value.c_str(), "%d%c%d%c", &w, &x, &h, &extra) != 3 || x != 'x' || w < 16 || h < 16 || w > 8192 ||
      h > 8192 || w % 2 || h % 2) {
    throw std::runtime_error(std::string(what) + " is WIDTHxHEIGHT, even, 16 to 8192: " + value);
  }
  return {w, h};
}

// Accepts a whole decimal number from low to high, both included.
int ParseRange(const std::string& value, const char* what, int low, int high) {
  size_t used = 0;
  int n = 0;
  try {
    n = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // `used` must cover the whole text: "25fps" stops after 2 of 5 characters and is refused. Text
  // that is empty, not a number or too large for an int makes stoi throw, which leaves used at 0.
  if (used == 0 || used != value.size() || n < low || n > high) {
    throw std::runtime_error(std::string(what) + " must be " + std::to_string(low) + " to " + std::to_string(high));
  }
  return n;
}

// "{GUID} X,Y X,Y X,Y ...": at least three corners inside the picture's virtual coordinates.
void ParseZone(CameraConfig& camera, const std::string& value) {
  std::istringstream in(value);
  std::string word;
  in >> word;
  camera.zone_id = ParseGUID(word, "privacy_zone");
  // A repeated privacy_zone key replaces the earlier polygon instead of adding corners to it.
  camera.zone.clear();
  while (in >> word) {
    int x = -1, y = -1;
    char comma = 0, extra = 0;
    // Words are split at blanks, so a corner has none inside: "10,20" converts three items, while
    // "10," from "10, 20" converts two and "10,20,5" four.
    if (std::sscanf(word.c_str(), "%d%c%d%c", &x, &comma, &y, &extra) != 3 || comma != ',' || x < 0 || y < 0 ||
        x > 10000 || y > 10000) {
      throw std::runtime_error("privacy_zone corner is X,Y (0 to 10000): " + word);
    }
    camera.zone.emplace_back(x, y);
  }
  if (camera.zone.size() < 3) throw std::runtime_error("privacy_zone needs at least three corners");
}

// Finds the camera or appends it with its defaults, so a section's first entry creates the camera
// and later ones change it. The vector keeps the order of first appearance. The returned reference
// holds only until another camera is appended, which may move the elements.
CameraConfig& CameraNamed(ParseState& s, const std::string& name) {
  for (CameraConfig& c : s.config.cameras) {
    if (c.name == name) return c;
  }
  if (name.empty()) throw std::runtime_error("a camera section needs a name: [camera.<name>]");
  // Checked only for a new name, so entries for the 256 cameras already there still pass.
  if (s.config.cameras.size() >= 256) throw std::runtime_error("at most 256 cameras");
  s.config.cameras.push_back(CameraConfig{});
  s.config.cameras.back().name = name;
  return s.config.cameras.back();
}

void ApplyCameraEntry(ParseState& s, const std::string& name, const std::string& key, const std::string& value) {
  CameraConfig& c = CameraNamed(s, name);
  // Resolves clip paths against the configuration file's folder, so they do not depend on where
  // the program is started.
  auto file = [&](const std::string& v) {
    std::filesystem::path p(v);
    return p.is_absolute() ? p.string() : (std::filesystem::path(s.base_dir) / p).string();
  };
  if (key == "id") {
    c.id = ParseGUID(value, "camera id");
  } else if (key == "server") {
    c.server = ParseRange(value, "server", 0, 63);
  } else if (key == "codec") {
    if (value != "h264" && value != "h265" && value != "mjpeg") throw std::runtime_error("codec is h264, h265 or mjpeg");
    c.codec = value;
  } else if (key == "size") {
    std::tie(c.width, c.height) = ParseSize(value, "size");
  } else if (key == "low_size") {
    std::tie(c.low_width, c.low_height) = ParseSize(value, "low_size");
  } else if (key == "fps") {
    c.fps = ParseRange(value, "fps", 1, 60);
  } else if (key == "gop") {
    c.gop = ParseRange(value, "gop", 1, 600);
  } else if (key == "seconds") {
    c.seconds = ParseRange(value, "seconds", 1, 60);
  } else if (key == "rotation") {
    if (value != "rt0" && value != "rt90" && value != "rt180" && value != "rt270") {
      throw std::runtime_error("rotation is rt0, rt90, rt180 or rt270");
    }
    c.rotation = value;
  } else if (key == "clip") {
    c.clip = file(value);
  } else if (key == "low_clip") {
    c.low_clip = file(value);
  } else if (key == "ptz") {
    if (value != "true" && value != "false") throw std::runtime_error("ptz is true or false");
    c.ptz = value == "true";
  } else if (key == "frame_ids") {
    if (value == "stream") {
      c.frame_ids = FrameIds::Stream;
    } else if (value == "camera") {
      c.frame_ids = FrameIds::Camera;
    } else if (value == "subscription") {
      c.frame_ids = FrameIds::Subscription;
    } else {
      throw std::runtime_error("frame_ids is stream, camera or subscription");
    }
  } else if (key == "privacy_zone") {
    ParseZone(c, value);
  } else {
    throw std::runtime_error("unknown key \"" + key + "\" in [camera." + name + "]");
  }
}

// Routes one entry by its section. The first bad value throws, and OnEntry turns that into a
// refusal.
void ApplyEntry(ParseState& s, const std::string& section, const std::string& key, const std::string& value) {
  if (section == "site") {
    if (key == "id") {
      s.config.site_id = ParseGUID(value, "site id");
    } else if (key == "server_id") {
      s.config.server_id = ParseGUID(value, "server_id");
    } else if (key == "name") {
      s.config.name = value;
    } else if (key == "description") {
      s.config.description = value;
    } else if (key == "host") {
      s.config.host = value;
    } else if (key == "external_host") {
      s.config.external_host = value;
    } else if (key == "servers") {
      s.config.servers = std::stoi(value);
      if (s.config.servers < 1 || s.config.servers > 64) throw std::runtime_error("servers must be 1 to 64");
    } else if (key == "recording_size") {
      std::tie(s.config.recording_width, s.config.recording_height) = ParseSize(value, "recording_size");
      // The picture carries its time in a band 22 rows high and 124 columns wide.
      if (s.config.recording_width < 128 || s.config.recording_height < 32) {
        throw std::runtime_error("recording_size is at least 128x32: " + value);
      }
    } else if (key == "version2") {
      if (value != "true" && value != "false") throw std::runtime_error("version2 is true or false");
      s.config.version2 = value == "true";
    } else if (key == "fixtures") {
      std::filesystem::path p(value);
      s.config.fixtures_dir = p.is_absolute() ? p.string() : (std::filesystem::path(s.base_dir) / p).string();
    } else if (key == "keys") {
      std::filesystem::path p(value);
      if (value.empty()) throw std::runtime_error("keys names a folder");
      s.keys_dir = p.is_absolute() ? p.string() : (std::filesystem::path(s.base_dir) / p).string();
    } else {
      throw std::runtime_error("unknown key \"" + key + "\" in [site]");
    }
  } else if (section.rfind("camera.", 0) == 0) {
    // "camera." has 7 characters, so [camera.gate] passes on "gate"; [camera.] passes on an empty
    // name, which CameraNamed refuses.
    ApplyCameraEntry(s, section.substr(7), key, value);
  } else if (section == "users") {
    if (key.empty()) throw std::runtime_error("a user needs a login name");
    // Only collected here; a repeated login name keeps its last verifier.
    s.verifiers[key] = value;
  } else if (section == "user_ids") {
    s.user_ids[key] = ParseGUID(value, "user id");
  } else if (section == "branch") {
    if (key == "id") {
      s.config.branch.id = ParseGUID(value, "branch id");
    } else if (key == "server") {
      // Splits at the last colon: "east:7000" gives host "east" and port 7000. A colon in first
      // place would leave the host empty, so it is refused.
      const size_t colon = value.rfind(':');
      if (colon == std::string::npos || colon == 0) throw std::runtime_error("branch server is HOST:PORT: " + value);
      s.config.branch.host = value.substr(0, colon);
      // Starts at 1 because port 0 marks a branch without a server.
      s.config.branch.port = ParseRange(value.substr(colon + 1), "branch server port", 1, 65535);
    } else if (key == "server_id") {
      s.config.branch.server_id = ParseGUID(value, "branch server_id");
    } else {
      throw std::runtime_error("unknown key \"" + key + "\" in [branch]");
    }
  } else if (section == "rtsp_users") {
    s.config.rtsp.AddUser(key, value);
  } else if (section == "rtsp_cameras") {
    s.config.rtsp.AddCamera(key, value);
  } else if (section == "denied_cameras") {
    s.config.event_rights.DenyCameras(key, value);
  } else {
    throw std::runtime_error("unknown section [" + section + "]");
  }
}

// The callback for inih, which takes 1 as success and 0 as failure. Exceptions are caught here
// because they must not unwind through the C parser.
int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<ParseState*>(user);
  try {
    // A std::string cannot be built from a null pointer, so a null name or value becomes empty
    // text.
    ApplyEntry(*s, section, name ? name : "", value ? value : "");
    return 1;
  } catch (const std::exception& e) {
    s->error = e.what();
    return 0;
  }
}

}  // namespace

SiteConfig DefaultSiteConfig() {
  SiteConfig c;
  c.site_id = CreateGUID();
  c.server_id = CreateGUID();
  return c;
}

SiteConfig LoadSiteConfig(const std::string& path) {
  ParseState s;
  s.base_dir = std::filesystem::absolute(path).parent_path().string();
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read the configuration file " + path);
  const int line = ini_parse_file(f, &OnEntry, &s);
  std::fclose(f);
  // inih returns 0 on success. An empty s.error means no entry was refused by ApplyEntry, so the
  // parser itself stumbled.
  if (line != 0) {
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " +
                             (s.error.empty() ? std::string("not an INI line") : s.error));
  }
  // Only config is moved out; the checks below still need the maps and keys_dir left in s.
  SiteConfig config = std::move(s.config);
  // Checked after parsing because a camera exists from its first entry on, and id may be any later
  // one.
  for (const CameraConfig& c : config.cameras) {
    if (c.id.IsNull()) throw std::runtime_error(path + ": [camera." + c.name + "] has no id");
  }
  for (const auto& [name, id] : s.user_ids) {
    if (!s.verifiers.count(name)) throw std::runtime_error(path + ": [user_ids] names an unknown user: " + name);
  }
  for (const std::string& name : config.event_rights.Users()) {
    if (!s.verifiers.count(name)) throw std::runtime_error(path + ": [denied_cameras] names an unknown user: " + name);
  }
  for (const auto& [name, verifier] : s.verifiers) {
    // A null ID tells the user store that the file fixes none for this user.
    auto id = s.user_ids.find(name);
    config.users.Add(name, verifier, id == s.user_ids.end() ? TGUID{} : id->second);
  }
  if (config.branch.port != 0 && config.branch.server_id.IsNull()) {
    throw std::runtime_error(path + ": [branch] server needs its server_id");
  }
  if (!s.keys_dir.empty()) {
    // The folder the gateway reads the same user from; this process has no other keys.
    SetKeysFolder(s.keys_dir);
    // Must follow SetKeysFolder, so that the user is read from the folder just named.
    config.gateway_user = BuiltInGatewayUser();
  }
  // Random IDs only fill gaps, so a site without fixed IDs gets different ones at every load.
  if (config.site_id.IsNull()) config.site_id = CreateGUID();
  if (config.server_id.IsNull()) config.server_id = CreateGUID();
  return config;
}

}  // namespace vq::tools
