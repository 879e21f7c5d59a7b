#include "platform/x11/clipboard/X11Clipboard.h"

#include "base/Log.h"
#include "platform/Platform.h"
#include "platform/x11/X11Connection.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <turbojpeg.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

namespace kelo::platform {

namespace {

double steadyNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::map<std::string, std::string>& imageMIMETypes() {
  static const std::map<std::string, std::string> table = {
      {PasteboardType::png, "image/png"},   {PasteboardType::jpeg, "image/jpeg"},
      {PasteboardType::gif, "image/gif"},   {PasteboardType::webp, "image/webp"},
      {PasteboardType::heic, "image/heic"},
  };
  return table;
}

}  // namespace

// One incremental transfer of ours to a requestor.
struct X11Clipboard::Outgoing {
  Window requestor = 0;
  Atom property = 0;
  Atom type = 0;
  std::string bytes;
  size_t sent = 0;
  double lastProgress = 0;
};

X11Clipboard::X11Clipboard(const std::string& displayName) : displayName_(displayName) {}

bool X11Clipboard::started() {
  std::lock_guard guard(startLock_);
  if (state_ == Start::pending) state_ = open() ? Start::running : Start::failed;
  return state_ == Start::running;
}

bool X11Clipboard::open() {
  display_ = X11Connection::openDisplay(displayName_);
  if (!display_) {
    log("clipboard: cannot open the X display " + displayName_);
    return false;
  }
  int fixesError = 0;
  if (!XFixesQueryExtension(display_, &fixesEvent_, &fixesError) || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    log("clipboard: the X server has no XFixes extension; the clipboard stays empty");
    XCloseDisplay(display_);
    display_ = nullptr;
    return false;
  }
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent, InputOnly,
                          CopyFromParent, CWEventMask, &attributes);
  XStoreName(display_, window_, "kelo-desk clipboard");
  clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
  property_ = XInternAtom(display_, "KELO_DESK_CLIPBOARD", False);
  XFixesSelectSelectionInput(display_, window_, clipboard_,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // Pieces as large as one request may carry (with room for its header), so that few round
  // trips are needed.
  long maxRequest = XExtendedMaxRequestSize(display_);
  if (maxRequest == 0) maxRequest = XMaxRequestSize(display_);
  pieceBytes_ = std::clamp(static_cast<size_t>(maxRequest) * 4 - 1024, incrementalAbove, incrementalPiece);
  // A clipboard that holds something at start is one change away from an empty one.
  if (XGetSelectionOwner(display_, clipboard_) != None) changeCount_ = 1;
  XFlush(display_);
  thread_ = std::thread([this] { run(); });
  return true;
}

X11Clipboard::~X11Clipboard() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int64_t X11Clipboard::changeCount() {
  if (!started()) return 0;
  return changeCount_.load();
}

unsigned long X11Clipboard::atom(const std::string& name) { return XInternAtom(display_, name.c_str(), False); }

std::string X11Clipboard::atomName(unsigned long value) {
  auto it = atomNames_.find(value);
  if (it != atomNames_.end()) return it->second;
  std::string name;
  if (char* text = XGetAtomName(display_, value)) {
    name = text;
    XFree(text);
  }
  atomNames_[value] = name;
  return name;
}

void X11Clipboard::onThread(std::function<void()> work) {
  bool finished = false;
  std::unique_lock guard(lock_);
  if (stopping_) return;
  jobs_.push_back([&] {
    work();
    std::lock_guard inner(lock_);
    finished = true;
    done_.notify_all();
  });
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  done_.wait(guard, [&] { return finished || stopping_; });
}

void X11Clipboard::run() {
  for (;;) {
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard guard(lock_);
      if (stopping_) break;
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      dispatch(event);
    }
    // Transfers whose requestor went quiet are given up.
    double now = steadyNow();
    std::erase_if(outgoing_, [&](const auto& transfer) { return now - transfer->lastProgress > stallSeconds * 5; });
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(fds, 2, outgoing_.empty() ? -1 : 1000);
    if (fds[1].revents & POLLIN) {
      char buffer[64];
      while (::read(wake_[0], buffer, sizeof buffer) > 0) {
      }
    }
  }
  std::lock_guard guard(lock_);
  done_.notify_all();
}

bool X11Clipboard::nextEvent(XEvent& event, double deadline) {
  for (;;) {
    if (XPending(display_)) {
      XNextEvent(display_, &event);
      return true;
    }
    double left = deadline - steadyNow();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left * 1000) + 1);
  }
}

void X11Clipboard::dispatch(XEvent& event) {
  if (event.type == fixesEvent_ + XFixesSelectionNotify) {
    auto& notice = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
    std::lock_guard guard(lock_);
    if (notice.subtype == XFixesSetSelectionOwnerNotify && notice.owner == window_ && ownNoticePending_) {
      ownNoticePending_ = false;
      return;
    }
    // A notice of a change from before our own take arrives after it: that content was
    // replaced by ours, which was counted. Losing the selection is told by SelectionClear.
    if (owned_ && notice.owner != window_ && notice.selection_timestamp <= ownedTime_) return;
    ++changeCount_;
    return;
  }
  switch (event.type) {
    case SelectionRequest:
      serveRequest(event);
      break;
    case SelectionClear: {
      std::lock_guard guard(lock_);
      owned_.reset();
      break;
    }
    case PropertyNotify:
      continueOutgoing(event);
      break;
    default:
      break;
  }
}

void X11Clipboard::serveRequest(XEvent& event) {
  XSelectionRequestEvent& request = event.xselectionrequest;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  std::shared_ptr<const Owned> owned;
  {
    std::lock_guard guard(lock_);
    owned = owned_;
  }
  // Old clients name no property: the target is the property then.
  Atom property = request.property == None ? request.target : request.property;
  std::string target = atomName(request.target);
  if (owned && request.selection == clipboard_) {
    if (target == "TARGETS") {
      std::vector<Atom> atoms = {atom("TARGETS"), atom("TIMESTAMP")};
      for (const auto& [name, bytes] : owned->targets) atoms.push_back(atom(name));
      std::vector<long> values(atoms.begin(), atoms.end());
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
      reply.property = property;
    } else if (target == "TIMESTAMP") {
      long time = static_cast<long>(ownedTime_);
      XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&time), 1);
      reply.property = property;
    } else if (auto it = owned->targets.find(target); it != owned->targets.end()) {
      const std::string& bytes = it->second;
      if (bytes.size() > incrementalAbove) {
        auto transfer = std::make_unique<Outgoing>();
        transfer->requestor = request.requestor;
        transfer->property = property;
        transfer->type = request.target;
        transfer->bytes = bytes;
        transfer->lastProgress = steadyNow();
        XSelectInput(display_, request.requestor, PropertyChangeMask);
        long size = static_cast<long>(bytes.size());
        XChangeProperty(display_, request.requestor, property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&size), 1);
        outgoing_.push_back(std::move(transfer));
      } else {
        XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      }
      reply.property = property;
    }
  }
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(display_);
}

void X11Clipboard::continueOutgoing(XEvent& event) {
  const XPropertyEvent& change = event.xproperty;
  if (change.state != PropertyDelete) return;
  for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
    Outgoing& transfer = **it;
    if (transfer.requestor != change.window || transfer.property != change.atom) continue;
    size_t piece = std::min(pieceBytes_, transfer.bytes.size() - transfer.sent);
    XChangeProperty(display_, transfer.requestor, transfer.property, transfer.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer.bytes.data() + transfer.sent),
                    static_cast<int>(piece));
    transfer.sent += piece;
    transfer.lastProgress = steadyNow();
    XFlush(display_);
    // The zero-length piece that ends the transfer has been written.
    if (piece == 0) outgoing_.erase(it);
    return;
  }
}

unsigned long X11Clipboard::serverTime() {
  // A zero-length append makes the server report its time in the property notice.
  XChangeProperty(display_, window_, property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XFlush(display_);
  double deadline = steadyNow() + stallSeconds;
  XEvent event;
  while (nextEvent(event, deadline)) {
    if (event.type == PropertyNotify && event.xproperty.window == window_ && event.xproperty.atom == property_) {
      return event.xproperty.time;
    }
    dispatch(event);
  }
  return CurrentTime;
}

std::optional<std::string> X11Clipboard::convert(const std::string& target, bool& stalled) {
  // Each conversion names a property of its own: an owner that wakes from a stop answers the
  // requests it slept through too, and their answers must not pass for this one's.
  const Atom property = atom("KELO_DESK_CLIPBOARD_" + std::to_string(conversions_++ % conversionProperties));
  XDeleteProperty(display_, window_, property);
  XConvertSelection(display_, clipboard_, atom(target), property, window_, CurrentTime);
  XFlush(display_);
  double deadline = steadyNow() + stallSeconds;
  XEvent event;
  bool incremental = false;
  std::string bytes;
  auto readProperty = [&](bool& ended) -> bool {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window_, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
      return false;
    }
    size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
    if (type == atom("INCR") && !incremental) {
      incremental = true;
    } else if (data && format == 32) {
      // 32-bit items arrive as longs; a target list is what reads this.
      const long* values = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        uint32_t value = static_cast<uint32_t>(values[i]);
        bytes.append(reinterpret_cast<const char*>(&value), 4);
      }
      ended = !incremental || count == 0;
    } else {
      if (data) bytes.append(reinterpret_cast<const char*>(data), count * unit);
      ended = !incremental || count == 0;
    }
    if (data) XFree(data);
    return bytes.size() <= maxTransferBytes;
  };
  while (nextEvent(event, deadline)) {
    if (event.type == SelectionNotify && event.xselection.requestor == window_ && !incremental &&
        event.xselection.target == atom(target) &&
        (event.xselection.property == property || event.xselection.property == None)) {
      if (event.xselection.property == None) return std::nullopt;
      bool ended = false;
      if (!readProperty(ended)) return std::nullopt;
      if (ended) return bytes;
      deadline = steadyNow() + stallSeconds;
      continue;
    }
    if (incremental && event.type == PropertyNotify && event.xproperty.window == window_ &&
        event.xproperty.atom == property && event.xproperty.state == PropertyNewValue) {
      bool ended = false;
      if (!readProperty(ended)) {
        XDeleteProperty(display_, window_, property);
        return std::nullopt;
      }
      if (ended) return bytes;
      deadline = steadyNow() + stallSeconds;
      continue;
    }
    dispatch(event);
  }
  // A refusal or a too large value returned above; only silence gets here.
  stalled = true;
  return std::nullopt;
}

X11SelectionContent X11Clipboard::fetch(bool& stalled) {
  X11SelectionContent content;
  if (XGetSelectionOwner(display_, clipboard_) == None) return content;
  auto list = convert("TARGETS", stalled);
  if (!list) return content;
  for (size_t i = 0; i + 4 <= list->size(); i += 4) {
    uint32_t value = 0;
    std::memcpy(&value, list->data() + i, 4);
    std::string name = atomName(value);
    if (!name.empty() && name != "TARGETS" && name != "TIMESTAMP" && name != "MULTIPLE" && name != "SAVE_TARGETS") {
      content.targets.push_back(name);
    }
  }
  for (const auto& target : X11SelectionReader::wanted(content.targets)) {
    if (stalled) break;
    if (auto bytes = convert(target, stalled)) content.fetched.emplace_back(target, std::move(*bytes));
  }
  return content;
}

X11Clipboard::Snapshot X11Clipboard::snapshot() {
  if (!started()) return {};
  std::lock_guard fetching(fetchLock_);
  int64_t count = changeCount_.load();
  {
    std::lock_guard guard(lock_);
    if (snapshot_.changeCount == count) return snapshot_;
    if (owned_) {
      Snapshot own{count, owned_->items, std::nullopt};
      for (const auto& item : own.items) {
        if (const auto* text = item.find(PasteboardType::string)) own.text = *text;
      }
      snapshot_ = own;
      return own;
    }
  }
  X11SelectionContent content;
  bool stalled = false;
  onThread([&] { content = fetch(stalled); });
  // Not kept: the next reader asks the owner again, which may have woken up by then.
  if (stalled) {
    throw PasteboardUnanswered("the program that holds the clipboard did not hand it over within " +
                               std::to_string(static_cast<int>(stallSeconds)) + " s");
  }
  Snapshot fresh{count, X11SelectionReader::items(content), X11SelectionReader::text(content)};
  std::lock_guard guard(lock_);
  // A change during the fetch leaves the snapshot stale; the next reader fetches again.
  if (changeCount_.load() == count) snapshot_ = fresh;
  return fresh;
}

std::vector<PasteboardItem> X11Clipboard::items() { return snapshot().items; }

std::optional<std::string> X11Clipboard::string() { return snapshot().text; }

std::optional<BGRAPicture> X11Clipboard::image() {
  for (const auto& item : snapshot().items) {
    if (const auto* jpeg = item.find(PasteboardType::jpeg)) return decodeJPEG(*jpeg);
  }
  return std::nullopt;
}

std::optional<BGRAPicture> X11Clipboard::decodeJPEG(const std::string& bytes) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return std::nullopt;
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colorspace = 0;
  std::optional<BGRAPicture> out;
  auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(bytes.size()), &width, &height, &subsampling,
                          &colorspace) == 0 &&
      width > 0 && height > 0 && width <= 32768 && height <= 32768) {
    auto picture = BGRAPicture::make(width, height);
    if (tjDecompress2(handle, data, static_cast<unsigned long>(bytes.size()), picture.pixels->data(), width,
                      static_cast<int>(picture.bytesPerRow), height, TJPF_BGRX, 0) == 0) {
      out = picture;
    }
  }
  tjDestroy(handle);
  return out;
}

int64_t X11Clipboard::own(Owned owned) {
  if (!started()) return 0;
  int64_t count = 0;
  auto shared = std::make_shared<const Owned>(std::move(owned));
  onThread([&] {
    unsigned long time = serverTime();
    XSetSelectionOwner(display_, clipboard_, window_, time);
    bool ours = XGetSelectionOwner(display_, clipboard_) == window_;
    std::lock_guard guard(lock_);
    if (ours) {
      owned_ = shared;
      ownedTime_ = time;
      ownNoticePending_ = true;
      count = ++changeCount_;
    } else {
      count = changeCount_.load();
    }
  });
  return count;
}

int64_t X11Clipboard::writeText(const std::string& text) {
  Owned owned;
  PasteboardItem item;
  item.put(PasteboardType::string, text);
  owned.items.push_back(std::move(item));
  owned.targets["UTF8_STRING"] = text;
  owned.targets["text/plain;charset=utf-8"] = text;
  owned.targets["TEXT"] = text;
  owned.targets["STRING"] = X11SelectionReader::utf8ToLatin1(text);
  return own(std::move(owned));
}

int64_t X11Clipboard::writeItems(const std::vector<PasteboardItem>& items) {
  Owned owned;
  owned.items = items;
  std::string uriList;
  std::string copied = "copy";
  for (const auto& item : items) {
    if (const auto* url = item.find(PasteboardType::fileURL)) {
      uriList += *url + "\r\n";
      copied += "\n" + *url;
    }
    if (const auto* text = item.find(PasteboardType::string)) {
      owned.targets["UTF8_STRING"] = *text;
      owned.targets["text/plain;charset=utf-8"] = *text;
      owned.targets["STRING"] = X11SelectionReader::utf8ToLatin1(*text);
    }
    for (const auto& [type, mime] : imageMIMETypes()) {
      if (const auto* bytes = item.find(type)) owned.targets[mime] = *bytes;
    }
  }
  if (!uriList.empty()) {
    owned.targets["text/uri-list"] = uriList;
    owned.targets["x-special/gnome-copied-files"] = copied;
  }
  return own(std::move(owned));
}

}  // namespace kelo::platform
