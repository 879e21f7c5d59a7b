#pragma once

#include <string>
#include <string_view>

namespace kelo {

// The remote-access switches and this computer's id towards phones and servers, kept in
// "remote.json" in the remote home folder.
struct RemoteSettings {
  static constexpr const char* fileName = "remote.json";
  static constexpr int version = 2;

  std::string serverId;
  // Remote access is on.
  bool enabled = true;
  // The router may be asked to map the link ports.
  bool direct = true;
  // Paired devices may open terminals.
  bool terminal = true;

  // The settings of a file's text. Anything unusable (not JSON, not an object, a field of the
  // wrong type) falls back to its default; an id of 15 characters or fewer is replaced by a
  // fresh one, which becomes permanent only when the settings are saved.
  static RemoteSettings parse(std::string_view text);
  // The settings at `path`; a missing or unreadable file gives the defaults.
  static RemoteSettings load(const std::string& path);
  // Pretty-printed, sorted keys, with "version".
  std::string fileText() const;
  // Never fails towards the caller: a file that cannot be written keeps the old one, and the
  // settings in memory are what this process goes on with.
  void save(const std::string& path) const;

  bool operator==(const RemoteSettings&) const = default;
};

}  // namespace kelo
