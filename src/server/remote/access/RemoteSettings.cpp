#include "server/remote/access/RemoteSettings.h"

#include "base/text/Json.h"
#include "base/system/PrivateFile.h"
#include "server/accounts/RemoteDevices.h"

namespace kelo {

namespace {

bool flag(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || !it->is_boolean() || it->get<bool>();
}

}  // namespace

RemoteSettings RemoteSettings::parse(std::string_view text) {
  Json object = parseJson(text);
  if (!object.is_object()) object = Json::object();
  RemoteSettings settings;
  auto id = object.find("serverId");
  if (id != object.end() && id->is_string() && id->get_ref<const std::string&>().size() > 15)
    settings.serverId = id->get<std::string>();
  else
    settings.serverId = RemoteDevices::random(16);
  settings.enabled = flag(object, "enabled");
  settings.direct = flag(object, "direct");
  settings.terminal = flag(object, "terminal");
  return settings;
}

RemoteSettings RemoteSettings::load(const std::string& path) {
  std::string text;
  try {
    text = readPrivateFile(path);
  } catch (const std::exception&) {
  }
  return parse(text);
}

std::string RemoteSettings::fileText() const {
  Json file = {{"version", version}, {"serverId", serverId}, {"enabled", enabled}, {"direct", direct},
               {"terminal", terminal}};
  return JsonWriter::pretty(file);
}

void RemoteSettings::save(const std::string& path) const {
  try {
    writePrivateFileAtomically(path, fileText());
  } catch (const std::exception&) {
  }
}

}  // namespace kelo
