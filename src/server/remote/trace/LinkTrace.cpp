#include "server/remote/trace/LinkTrace.h"

#include "base/Log.h"
#include "base/async/SerialQueue.h"
#include "base/text/Unicode.h"
#include "link/facade/KeloLink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <regex>
#include <vector>

namespace kelo {

using namespace kk_link_ffi;

namespace {

double rounded(double value) { return std::round(value * 1000) / 1000; }

// nlohmann keeps NaN and infinities but writes them as null; such a record is dropped instead.
bool finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& item : value)
      if (!finite(item)) return false;
  return true;
}

Json orNull(const std::optional<uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }
Json orNull(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

void makeFolders(const std::string& folder) {
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw std::system_error(errno, std::generic_category());
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category());
  if (!S_ISDIR(info.st_mode)) throw std::system_error(ENOTDIR, std::generic_category());
}

}  // namespace

void LinkTrace::Stop::set() {
  std::lock_guard guard(lock);
  stopped = true;
  wake.notify_all();
}

LinkTrace::LinkTrace(std::string path, int fd, Clock& clock) : path_(std::move(path)), fd_(fd), clock_(clock) {
  writer_ = std::thread([this] { writer(); });
}

LinkTrace::~LinkTrace() {
  {
    std::lock_guard guard(lock_);
    closing_ = true;
  }
  closed_.notify_all();
  // The writer puts what was handed over before it ends.
  writer_.join();
  ::close(fd_);
}

void LinkTrace::writer() {
  setThreadName("kelo-desk.link.trace");
  while (true) {
    std::string lines;
    bool last;
    {
      std::unique_lock guard(lock_);
      closed_.wait_for(guard, flushInterval, [&] { return closing_; });
      lines.swap(pending_);
      last = closing_;
    }
    size_t done = 0;
    while (done < lines.size()) {
      ssize_t n = ::write(fd_, lines.data() + done, lines.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (last) return;
  }
}

std::string LinkTrace::label(std::string_view name) {
  std::string out;
  for (const auto& point : Unicode::codePoints(name)) {
    bool kept = (U_GET_GC_MASK(static_cast<UChar32>(point.value)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
    out += kept ? Unicode::encode(point.value) : std::string("-");
  }
  return firstCharacters(out, 40);
}

std::string LinkTrace::fileName(int64_t wallMillis, const std::string& label) {
  std::time_t seconds = static_cast<std::time_t>(wallMillis / 1000);
  std::tm local {};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  // Digits only, so the C locale's form is the only one.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string(stamp) + "-" + label + ".jsonl";
}

std::shared_ptr<LinkTrace> LinkTrace::open(const std::string& directory, const std::string& device, Json session,
                                           Clock& clock) {
  try {
    makeFolders(directory);
  } catch (const std::system_error& error) {
    log("link trace: cannot create " + directory + ": " + std::strerror(error.code().value()));
    return nullptr;
  }
  prune(directory, folderBudget);
  int64_t wall = clock.wallMillis();
  std::string name = fileName(wall, label(device));
  std::string stem = name.substr(0, name.size() - 6);
  std::string path;
  int fd = -1;
  // A second session of the same device within the same second gets a name of its own.
  for (int n = 1; n <= 1000 && fd < 0; ++n) {
    path = directory + "/" + (n == 1 ? name : stem + "-" + std::to_string(n) + ".jsonl");
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    log("link trace: cannot create " + path);
    return nullptr;
  }
  std::shared_ptr<LinkTrace> trace(new LinkTrace(path, fd, clock));
  if (!session.is_object()) session = Json::object();
  session["wallMs"] = wall;
  trace->write("session", std::move(session));
  return trace;
}

void LinkTrace::write(const std::string& kind, Json members, std::optional<double> at) {
  if (!members.is_object()) members = Json::object();
  members["t"] = kind;
  members["at"] = rounded(at ? *at : clock_.now() * 1000);
  if (!finite(members)) return;
  std::string line = JsonWriter::compact(members);
  if (line == "{}") return;
  line += '\n';
  std::lock_guard guard(lock_);
  ++records_;
  pending_ += line;
}

void LinkTrace::syncClock(uint64_t mediaNowUs) {
  {
    std::lock_guard guard(lock_);
    mediaOffsetUs_ = clock_.now() * 1e6 - static_cast<double>(mediaNowUs);
  }
  write("clock", {{"mediaUs", mediaNowUs}, {"wallMs", clock_.wallMillis()}});
}

double LinkTrace::uptimeMillis(uint64_t mediaUs) const {
  std::lock_guard guard(lock_);
  return rounded((static_cast<double>(mediaUs) + mediaOffsetUs_) / 1000);
}

int64_t LinkTrace::records() const {
  std::lock_guard guard(lock_);
  return records_;
}

void LinkTrace::tracePhone(const Json& message) {
  Json report = message.is_object() && message.contains("report") && message["report"].is_object()
                    ? message["report"]
                    : Json::object();
  auto list = [&](const char* key) {
    Json items = Json::array();
    auto found = report.find(key);
    if (found != report.end()) {
      if (found->is_array())
        for (auto& item : *found)
          if (item.is_object()) items.push_back(item);
      report.erase(found);
    }
    return items;
  };
  Json rx = list("rx");
  Json frames = list("frames");
  report["stream"] = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
  auto keep = [&](const char* kind, Json record) {
    // The phone decides what it sends; an oversized record is not worth the file.
    if (JsonWriter::compact(record).size() > maxPhoneRecord) return;
    write(kind, std::move(record));
  };
  keep("phone", std::move(report));
  for (auto& item : rx) keep("rx", std::move(item));
  for (auto& item : frames) keep("ph", std::move(item));
}

Json LinkTrace::txRecord(const TxTrace& t) const {
  auto at = [&](const std::optional<uint64_t>& us) { return us ? Json(uptimeMillis(*us)) : Json(nullptr); };
  auto millis = [](const std::optional<uint64_t>& us) {
    return us ? Json(static_cast<double>(*us) / 1000) : Json(nullptr);
  };
  return {{"stream", t.stream},
          {"frame", t.frame},
          {"kind", t.kind},
          {"au", t.auBytes},
          {"wire", t.wireBytes},
          {"dgrams", t.datagrams},
          {"parity", t.parity},
          {"enq", uptimeMillis(t.enqueuedUs)},
          {"ahead", t.queuedAhead},
          {"firstOut", at(t.firstOutUs)},
          {"lastOut", at(t.lastOutUs)},
          {"retx", t.retransmits},
          {"acked", at(t.deliveredUs)},
          {"lost", t.lost},
          {"targetBps", t.targetBps},
          {"pacingBps", t.pacingBps},
          {"fec", rounded(t.fecRatio)},
          {"queueDelayMs", millis(t.queueDelayUs)},
          {"rttMs", millis(t.rttUs)}};
}

Json LinkTrace::statsRecord(const LinkStats& s) {
  const MediaStats& m = s.media;
  return {{"path", pathKindName(s.path)},
          {"iface", ifaceName(s.iface)},
          {"rttMin", s.rttMinMs},
          {"rttP50", s.rttP50Ms},
          {"rttP90", s.rttP90Ms},
          {"bytesSent", s.bytesSent},
          {"bytesReceived", s.bytesReceived},
          {"packetsLost", s.packetsLost},
          {"dgramsSent", s.datagramsSent},
          {"dgramsReceived", s.datagramsReceived},
          {"dgramDrops", s.datagramDrops},
          {"lossPct", orNull(m.lossPct)},
          {"fecRecovered", orNull(m.fecRecovered)},
          {"nackRecovered", orNull(m.nackRecovered)},
          {"nackSent", orNull(m.nackSent)},
          {"lostFrames", orNull(m.lostFrames)},
          {"skippedFrames", orNull(m.skippedFrames)},
          {"freezes", orNull(m.freezeCount)},
          {"freezeMs", orNull(m.freezeMs)},
          {"targetMbps", orNull(m.rateTargetMbps)},
          {"sentMbps", orNull(m.rateSentMbps)},
          {"fps", orNull(m.fps)},
          {"inputP50", orNull(m.inputP50Ms)},
          {"inputP90", orNull(m.inputP90Ms)}};
}

void LinkTrace::runLoop(LinkSession& session, Stop& stop) {
  auto take = [&] {
    try {
      for (const auto& trace : session.takeTxTraces()) write("tx", txRecord(trace));
    } catch (const std::exception&) {
    }
  };
  syncClock(session.mediaNowUs());
  for (uint64_t n = 1;; ++n) {
    {
      std::unique_lock guard(stop.lock);
      clock_.waitUntil(guard, stop.wake, clock_.now() + tick, [&] { return stop.stopped; });
      if (stop.stopped) break;
    }
    if (session.isClosed()) break;
    if (n % 20 == 0) syncClock(session.mediaNowUs());
    take();
    if (n % 4 == 0) {
      Json stats = statsRecord(session.stats());
      if (auto phone = session.peerStats()) stats["phone"] = statsRecord(*phone);
      write("stats", std::move(stats));
    }
  }
  take();
  write("end", {{"records", records()}});
}

void LinkTrace::prune(const std::string& directory, uint64_t maxBytes) {
  DIR* folder = ::opendir(directory.c_str());
  if (!folder) return;
  static const std::regex own("^[0-9]{8}-[0-9]{6}-.*\\.jsonl$");
  struct Entry {
    std::string path;
    uint64_t size;
    timespec modified;
  };
  std::vector<Entry> entries;
  while (dirent* entry = ::readdir(folder)) {
    std::string name = entry->d_name;
    if (!std::regex_match(name, own)) continue;
    std::string path = directory + "/" + name;
    struct stat info {};
    // Only regular files, never what a link points at.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    entries.push_back({path, static_cast<uint64_t>(info.st_size), info.st_mtim});
  }
  ::closedir(folder);
  uint64_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  for (const auto& entry : entries) {
    if (total <= maxBytes) break;
    ::unlink(entry.path.c_str());
    total -= entry.size;
  }
}

}  // namespace kelo
