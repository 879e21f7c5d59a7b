#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::platform {

// file: URLs as clipboards carry them: "file://" (or "file://localhost"), then the absolute
// path with every byte but letters, digits and "-._~/" percent-encoded.
namespace FileURL {

// The URL of an absolute path; a folder's URL ends in "/" when `dir`.
std::string fromPath(std::string_view path, bool dir = false);
// The path a file: URL names (percent-decoded, without a folder's trailing "/"); none for
// another scheme, a remote host, a relative or malformed URL, or a path holding NUL.
std::optional<std::string> toPath(std::string_view url);
// The last path component ("" for "/").
std::string lastComponent(std::string_view path);
// The part of the last component after its last ".", when there is one and it is not first.
std::string extension(std::string_view path);

// The file: URLs of a text/uri-list: one per line (CRLF or LF), "#" lines are comments;
// other schemes and malformed lines are left out.
std::vector<std::string> parseURIList(std::string_view text);
// The URLs of a file manager's copied-files list: "copy" or "cut" on the first line, then one
// URL per line; file: URLs only.
std::vector<std::string> parseCopiedFiles(std::string_view text);

}  // namespace FileURL

}  // namespace kelo::platform
