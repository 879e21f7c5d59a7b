#pragma once

#include "platform/Pasteboard.h"
#include "platform/x11/clipboard/X11SelectionReader.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

typedef struct _XDisplay Display;
typedef union _XEvent XEvent;

namespace kelo::platform {

// The X server's CLIPBOARD selection as a pasteboard, on a connection and thread of its own.
// Every change of owner (XFixes) raises a change count kept here, so asking it costs no X
// request; the content is fetched once per change count. What the service writes it owns
// and serves itself, large values incrementally, for as long as the service runs.
class X11Clipboard final : public Pasteboard {
 public:
  // A conversion that makes no progress for this long ends with what it has (nothing).
  static constexpr double stallSeconds = 1.0;
  static constexpr size_t maxTransferBytes = 256u << 20;
  // Values above this go to a requestor in pieces, each at most this big.
  static constexpr size_t incrementalAbove = 256u << 10;
  static constexpr size_t incrementalPiece = 4u << 20;
  // Conversions take turns with this many properties of the service's window.
  static constexpr unsigned conversionProperties = 8;

  // Its connection and thread start at the first use, so a desktop that never touches the
  // clipboard keeps no thread reading the server. A server without XFixes (said once in the
  // log) gives an empty clipboard that takes no writes.
  explicit X11Clipboard(const std::string& displayName);
  ~X11Clipboard();

  int64_t changeCount() override;
  std::vector<PasteboardItem> items() override;
  std::optional<std::string> string() override;
  std::optional<BGRAPicture> image() override;
  int64_t writeText(const std::string& text) override;
  int64_t writeItems(const std::vector<PasteboardItem>& items) override;

  // Turns JPEG bytes into a picture (TurboJPEG).
  static std::optional<BGRAPicture> decodeJPEG(const std::string& bytes);

 private:
  struct Snapshot {
    int64_t changeCount = -1;
    std::vector<PasteboardItem> items;
    std::optional<std::string> text;
  };
  struct Outgoing;
  struct Owned {
    std::vector<PasteboardItem> items;
    // MIME target → bytes, as served.
    std::map<std::string, std::string> targets;
  };

  enum class Start { pending, running, failed };
  bool started();
  bool open();
  // Throws PasteboardUnanswered when the owner let a conversion stall.
  Snapshot snapshot();
  // Runs `work` on the X thread and waits for it.
  void onThread(std::function<void()> work);
  void run();
  void dispatch(XEvent& event);
  void serveRequest(XEvent& event);
  void continueOutgoing(XEvent& event);
  // Waits for the next event until `deadline` (steady seconds); false at the deadline.
  bool nextEvent(XEvent& event, double deadline);
  // Fetches one target of the current owner; none on refusal, stall or excess. A stall sets
  // `stalled`.
  std::optional<std::string> convert(const std::string& target, bool& stalled);
  // The owner's content; `stalled` when it did not answer one of the conversions.
  X11SelectionContent fetch(bool& stalled);
  unsigned long serverTime();
  unsigned long atom(const std::string& name);
  std::string atomName(unsigned long atom);
  int64_t own(Owned owned);

  std::string displayName_;
  std::mutex startLock_;
  Start state_ = Start::pending;
  Display* display_ = nullptr;
  unsigned long window_ = 0;
  unsigned long clipboard_ = 0;
  unsigned long property_ = 0;
  int fixesEvent_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int64_t> changeCount_{0};

  std::mutex lock_;  // guards jobs_, stopping_, owned_, snapshot_
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::shared_ptr<const Owned> owned_;
  unsigned long ownedTime_ = 0;
  size_t pieceBytes_ = incrementalAbove;
  // Our own take of the selection is counted when made; its notice must not count again.
  bool ownNoticePending_ = false;
  Snapshot snapshot_;
  std::mutex fetchLock_;  // one fetch at a time
  std::map<unsigned long, std::string> atomNames_;
  unsigned conversions_ = 0;  // on the X thread
  std::deque<std::unique_ptr<Outgoing>> outgoing_;
  std::thread thread_;
};

}  // namespace kelo::platform
