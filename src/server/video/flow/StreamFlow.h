#pragma once

#include "server/video/flow/StreamFlowController.h"
#include "server/video/flow/StreamNetQuality.h"
#include "server/video/flow/StreamReports.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// Where the stream loop and the acknowledgement route of one stream meet. The controller and
// the client's reports sit behind `lock`; log lines are written and `wake` is called only
// after the lock is released.
class StreamFlow {
 public:
  using Clock = std::function<double()>;
  using Wake = std::function<void()>;

  // A missing clock reads the process's uptime.
  StreamFlow(std::string id, std::string label, StreamFlowController controller, Clock clock,
             Wake wake);

  void received(const StreamPlayoutReport& report);
  void ack(uint64_t seq, bool keyframe);
  StreamNetQuality netQuality();
  std::optional<std::string> takePhoneTail();
  void finish();

  static std::string rateLine(const StreamFlowController& controller, int old, double now);

  const std::string id;
  const std::string label;

  // Guards everything below; the stream loop works on these fields directly under it.
  std::mutex lock;
  StreamFlowController controller;
  std::vector<StreamFlowAction> pending;
  std::optional<StreamPlayoutReport> report;
  struct ClientNet {
    StreamNetReport report;
    double at;
  };
  std::optional<ClientNet> clientNet;
  struct Quality {
    StreamNetQuality value;
    double at;
  };
  std::optional<Quality> quality;
  StreamNetQuality::Grade loggedGrade = StreamNetQuality::Grade::unknown;
  std::optional<StreamAudioReport> audioWindow;

  // The client's network report while it is at most 10 s old (call under `lock`).
  std::optional<StreamNetReport> recentClientNet(double now) const;

 private:
  std::vector<std::string> updateProfile(double now);
  void logLine(const std::string& line) const;

  const Clock clock_;
  const Wake wake_;
};

// Stream id to the flow of the open stream, so an acknowledgement finds its stream.
namespace StreamFlowRegistry {

// 8 to 64 bytes of ASCII letters, digits, "-" and "_".
bool isValidID(const std::string& id);
// Replaces any flow stored under the same id (`register` is a keyword here).
void registerFlow(const std::shared_ptr<StreamFlow>& flow);
std::shared_ptr<StreamFlow> lookup(const std::string& id);
// Removes the entry only while it is this very flow.
void unregister(const std::shared_ptr<StreamFlow>& flow);

}  // namespace StreamFlowRegistry

}  // namespace kelo
