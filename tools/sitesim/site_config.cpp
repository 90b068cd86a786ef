#include "sitesim/site_config.h"

#include <ini.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>

namespace vq::tools {
namespace {

struct ParseState {
  SiteConfig config;
  std::map<std::string, std::string> verifiers;
  std::map<std::string, TGUID> user_ids;
  std::string error;
  std::string base_dir;
};

TGUID ParseGUID(const std::string& value, const char* what) {
  std::optional<TGUID> id = TryStringToGUID(value);
  if (!id) throw std::runtime_error(std::string(what) + " is not a braced GUID: " + value);
  return *id;
}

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
    } else if (key == "version2") {
      if (value != "true" && value != "false") throw std::runtime_error("version2 is true or false");
      s.config.version2 = value == "true";
    } else if (key == "fixtures") {
      std::filesystem::path p(value);
      s.config.fixtures_dir = p.is_absolute() ? p.string() : (std::filesystem::path(s.base_dir) / p).string();
    } else {
      throw std::runtime_error("unknown key \"" + key + "\" in [site]");
    }
  } else if (section == "users") {
    if (key.empty()) throw std::runtime_error("a user needs a login name");
    s.verifiers[key] = value;
  } else if (section == "user_ids") {
    s.user_ids[key] = ParseGUID(value, "user id");
  } else if (section == "rtsp_users") {
    s.config.rtsp.AddUser(key, value);
  } else if (section == "rtsp_cameras") {
    s.config.rtsp.AddCamera(key, value);
  } else {
    throw std::runtime_error("unknown section [" + section + "]");
  }
}

int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<ParseState*>(user);
  try {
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
  if (line != 0) {
    throw std::runtime_error(path + ":" + std::to_string(line) + ": " +
                             (s.error.empty() ? std::string("not an INI line") : s.error));
  }
  SiteConfig config = std::move(s.config);
  for (const auto& [name, id] : s.user_ids) {
    if (!s.verifiers.count(name)) throw std::runtime_error(path + ": [user_ids] names an unknown user: " + name);
  }
  for (const auto& [name, verifier] : s.verifiers) {
    auto id = s.user_ids.find(name);
    config.users.Add(name, verifier, id == s.user_ids.end() ? TGUID{} : id->second);
  }
  if (config.site_id.IsNull()) config.site_id = CreateGUID();
  if (config.server_id.IsNull()) config.server_id = CreateGUID();
  return config;
}

}  // namespace vq::tools
