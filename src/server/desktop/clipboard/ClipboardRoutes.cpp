#include "base/text/Encoding.h"
#include "base/Log.h"
#include "platform/FileURL.h"
#include "platform/Platform.h"
#include "server/desktop/clipboard/Clipboard.h"
#include "server/desktop/clipboard/ClipboardMonitor.h"
#include "server/desktop/clipboard/ClipboardWriteBody.h"
#include "server/host/routes/Routes.h"
#include "server/host/state/ScreenHost.h"
#include "server/host/state/SessionInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace kelo {

namespace {

constexpr int64_t fileChunkBytes = 262'144;

// What every clipboard handler starts with: the session check, then the clipboard and its
// monitor (which may be absent).
struct ClipboardAccess {
  std::shared_ptr<platform::Platform> platform;
  std::shared_ptr<ClipboardMonitor> monitor;
  platform::Pasteboard& pasteboard() { return platform->pasteboard(); }
};

ClipboardAccess openClipboard() {
  if (!SessionInfo::current().loggedIn) {
    throw HTTPError(503, "this account has no graphical login session, so it has no clipboard");
  }
  return {platform::Platform::current(), ClipboardMonitor::current()};
}

// The clipboard's content, or 504 when the program holding it does not hand it over: that is
// not an empty clipboard.
template <class Read>
auto answered(Read&& read) {
  try {
    return read();
  } catch (const platform::PasteboardUnanswered& silent) {
    throw HTTPError(504, silent.what());
  }
}

ClipboardItem readItem(ClipboardAccess& access, bool includeText) {
  return answered([&] { return Clipboard::read(access.pasteboard(), includeText, access.monitor.get()); });
}

Json withOK(Json object) {
  object["ok"] = true;
  return object;
}

// RFC 5987 form: only ASCII letters and digits stay as they are.
std::string percentEncodedName(const std::string& name) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out.empty() ? "file" : out;
}

std::optional<std::string> wholeFile(const std::string& path, int64_t limit) {
  struct stat attributes {};
  if (::stat(path.c_str(), &attributes) != 0 || !S_ISREG(attributes.st_mode) || attributes.st_size > limit) {
    return std::nullopt;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad() || static_cast<int64_t>(bytes.size()) > limit) return std::nullopt;
  return bytes;
}

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void Router::clipboard(const HTTPRequest& request, Connection& connection) {
  auto access = openClipboard();
  auto text = request.query.find("text");
  bool includeText = text == request.query.end() || text->second != "0";
  auto item = readItem(access, includeText);
  connection.json(200, withOK(item.json()));
}

void Router::clipboardWrite(const HTTPRequest& request, Connection& connection) {
  auto access = openClipboard();
  auto body = ClipboardWriteBody::parse(request.body, !request.isLocal());
  int64_t changeCount = 0;
  if (body.text) {
    changeCount = access.pasteboard().writeText(*body.text);
    log("clipboard: " + std::to_string(body.text->size()) + " bytes of text from the " + body.source);
  } else {
    std::vector<std::string> urls;
    std::vector<std::string> names;
    for (const auto& path : body.files) {
      struct stat attributes {};
      if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &attributes) != 0) {
        throw HTTPError(400, path + " is not an existing file or folder");
      }
      urls.push_back(platform::FileURL::fromPath(path, S_ISDIR(attributes.st_mode)));
      names.push_back(platform::FileURL::lastComponent(path));
    }
    std::vector<platform::PasteboardItem> items;
    for (const auto& url : urls) {
      platform::PasteboardItem item;
      item.put(platform::PasteboardType::fileURL, url);
      items.push_back(std::move(item));
    }
    if (body.files.size() == 1) {
      if (auto type = Clipboard::imageType(platform::FileURL::extension(body.files.front()))) {
        if (auto bytes = wholeFile(body.files.front(), Clipboard::maxImageFileBytes)) {
          items.front().put(*type, std::move(*bytes));
        }
      }
    }
    changeCount = access.pasteboard().writeItems(items);
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
    // Control characters in a name must not start a log line of their own.
    log("clipboard: " + std::to_string(urls.size()) + " file(s) from the " + body.source + ": " +
        escapeForLog(joined, 8192));
    if (auto hook = ScreenHost::onClipboardReceived()) hook(ScreenHost::ClipboardReceipt{names, body.files, body.source});
  }
  if (access.monitor) {
    access.monitor->noteOwnWrite(changeCount, body.source);
    access.monitor->poll();
  }
  auto item = readItem(access, true);
  connection.json(200, withOK(item.json()));
}

void Router::clipboardImage(const HTTPRequest&, Connection& connection) {
  auto access = openClipboard();
  auto item = readItem(access, false);
  if (item.kind != ClipboardKind::image) throw HTTPError(404, "the clipboard holds no image");
  std::optional<ClipboardPNG> png;
  if (access.monitor) png = answered([&] { return access.monitor->cachedPNG(item.changeCount, access.pasteboard()); });
  if (!png) png = answered([&] { return Clipboard::pngData(access.pasteboard()); });
  if (!png) throw HTTPError(404, "the clipboard holds no image");
  bool sent = connection.writeHead(200,
                                   {{"Content-Type", "image/png"},
                                    {"Content-Length", std::to_string(png->data.size())},
                                    {"X-Clipboard-Change-Count", std::to_string(item.changeCount)},
                                    {"Cache-Control", "no-store"}},
                                   connection.persistent);
  if (sent && connection.send(png->data)) connection.reusable = connection.persistent;
}

void Router::clipboardFile(const HTTPRequest& request, Connection& connection) {
  auto access = openClipboard();
  auto index = request.integer("index");
  if (!index || *index < 0) throw HTTPError(400, "index is required");
  auto item = readItem(access, false);
  if (item.kind != ClipboardKind::files) throw HTTPError(404, "the clipboard holds no files");
  if (static_cast<uint64_t>(*index) >= item.fileURLs.size()) {
    throw HTTPError(404, "no file " + std::to_string(*index) + " on the clipboard");
  }
  const std::string& url = item.fileURLs[static_cast<size_t>(*index)];
  auto info = Clipboard::fileInfo(url);
  if (info.dir) throw HTTPError(400, info.name + " is a folder; copy its contents");
  if (!info.size) throw HTTPError(404, info.name + " is no longer there");
  auto path = platform::FileURL::toPath(url);
  FileDescriptor file;
  // Non-blocking open: a pipe on the clipboard must not hold the request thread.
  if (path) file.fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (file.fd < 0) throw HTTPError(404, info.name + " is no longer there");
  int64_t remaining = *info.size;
  bool sent = connection.writeHead(200,
                                   {{"Content-Type", Clipboard::mimeType(url)},
                                    {"Content-Length", std::to_string(remaining)},
                                    {"Content-Disposition", "attachment; filename*=UTF-8''" + percentEncodedName(info.name)},
                                    {"X-Clipboard-Change-Count", std::to_string(item.changeCount)},
                                    {"Cache-Control", "no-store"}},
                                   false);
  if (!sent) return;
  std::string chunk;
  while (remaining > 0) {
    chunk.resize(static_cast<size_t>(std::min(remaining, fileChunkBytes)));
    ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!connection.send(std::string_view(chunk.data(), static_cast<size_t>(n)))) break;
    remaining -= n;
  }
}

}  // namespace kelo
