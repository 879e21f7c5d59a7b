#pragma once

#include "base/async/SerialQueue.h"
#include "server/portmap/PortMapNetwork.h"
#include "server/portmap/UPnPMessages.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kelo {

// The values a PortMapper reports (namespace-level so that their defaults exist where
// the variant needs them).
namespace PortMapperTypes {

enum class Method { pcp, natpmp, upnp };

struct Mapping {
  Method method = Method::pcp;
  std::string externalAddress;
  uint16_t externalPort = 0;
  std::string internalAddress;
  uint32_t lifetime = 0;  // 0: permanent
  bool operator==(const Mapping&) const = default;
};

struct Mapped {
  Mapping mapping;
  bool operator==(const Mapped&) const = default;
};
struct Unreachable {
  Method method = Method::pcp;
  std::string externalAddress;
  std::string reason;
  bool operator==(const Unreachable&) const = default;
};
struct Failed {
  std::optional<Method> method;
  std::string error;
  bool operator==(const Failed&) const = default;
};
struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Probing {
  bool operator==(const Probing&) const = default;
};
struct Unsupported {
  bool operator==(const Unsupported&) const = default;
};
using State = std::variant<Mapped, Unreachable, Failed, Idle, Probing, Unsupported>;
}  // namespace PortMapperTypes

// Keeps one port of this computer reachable from the internet through the home router: maps
// it by PCP, NAT-PMP or UPnP IGD, renews the lease, judges whether the router's external
// address is public, backs off when refused and deletes the mapping when stopped. All work
// runs on the mapper's own queue; the state can be read from any thread.
class PortMapper : public std::enable_shared_from_this<PortMapper> {
 public:
  using Method = PortMapperTypes::Method;
  using Mapping = PortMapperTypes::Mapping;
  using Mapped = PortMapperTypes::Mapped;
  using Unreachable = PortMapperTypes::Unreachable;
  using Failed = PortMapperTypes::Failed;
  using Idle = PortMapperTypes::Idle;
  using Probing = PortMapperTypes::Probing;
  using Unsupported = PortMapperTypes::Unsupported;
  using State = PortMapperTypes::State;
  static std::string_view methodText(Method method);
  static std::optional<Method> methodFromText(std::string_view text);
  static std::string_view statusWord(const State& state);

  using Schedule = std::function<void(double delay, const std::shared_ptr<SerialQueue>& queue,
                                      std::function<void()> work)>;
  using Random = std::function<double()>;

  PortMapper(uint16_t internalPort, PortMap::Proto proto, std::optional<uint16_t> externalPort,
             const std::string& description, std::string logPrefix, uint32_t lifetime, std::vector<Method> methods,
             std::shared_ptr<PortMapNetwork> network, Random random = {}, Schedule schedule = {});
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  void start();
  void refresh();
  void stop(std::function<void()> done = {});
  // Blocks until the release is done or `timeout` seconds have passed; says not which.
  void stopAndWait(double timeout);
  // Stops every mapper at once, then waits for all of them against one deadline, so that a
  // listener with two mappers still exits within `timeout`.
  static void stopAllAndWait(const std::vector<std::shared_ptr<PortMapper>>& mappers, double timeout);

  State state() const;
  void onChange(std::function<void(const State&)> callback);

  static PortMap::Bytes newNonce();

  uint16_t internalPort() const { return internalPort_; }
  SerialQueue& queue() { return *queue_; }
  const std::string& description() const { return description_; }

 private:
  struct Current {
    Mapping mapping;
    std::optional<std::string> gateway;
    std::optional<PortMap::WanService> service;
  };
  struct Discovered;

  struct OutMapped {
    Mapping mapping;
    std::optional<PortMap::WanService> service;
  };
  struct OutUnreachable {
    Method method;
    std::string address;
    std::string reason;
  };
  struct OutFailed {
    Method method;
    std::string text;
  };
  struct OutNone {};
  using Outcome = std::variant<OutMapped, OutUnreachable, OutFailed, OutNone>;

  void attempt();
  void later(double delay);
  void setState(const State& state);
  void release();
  std::optional<OutUnreachable> reachability(Method method, const std::string& address) const;
  Outcome tryPCP(const std::string& gateway, const std::string& local);
  Outcome tryPMP(const std::string& gateway, const std::string& local);
  std::optional<PortMap::Bytes> exchange(const std::string& gateway, const PortMap::Bytes& request,
                                         const std::function<bool(const PortMap::Bytes&)>& accept);
  PortMap::Bytes pcpRequest(uint32_t lifetime, const std::string& client, uint16_t port,
                            const std::string& suggestedAddress) const;
  bool acceptPcp(const PortMap::Bytes& data, const PortMap::Bytes& nonce) const;
  void log(const std::string& message) const;

  // UPnP IGD: discovery, the try, one SOAP call, the entry lookup, the add and the delete.
  static std::vector<PortMap::WanService> discover(PortMapNetwork& net, const std::optional<std::string>& gateway,
                                                   const std::optional<std::string>& local,
                                                   const PortMapAbandon* abandon);
  Outcome tryUPnP(const std::optional<std::string>& gateway, const std::optional<std::string>& local);
  std::map<std::string, std::string> soap(const PortMap::WanService& service, const std::string& action,
                                          const PortMap::Arguments& arguments, const std::vector<std::string>& wanted);
  struct Entry {
    std::string client;
    uint16_t internalPort = 0;
    std::string description;
  };
  std::optional<Entry> entry(const PortMap::WanService& service, uint16_t port);
  std::pair<uint16_t, uint32_t> upnpMap(const PortMap::WanService& service, const std::string& internal);
  bool deleteUPnP(const PortMap::WanService& service, uint16_t externalPort);
  std::string protoWord() const;

  const PortMap::Proto proto_;
  const uint16_t internalPort_;
  uint16_t preferredPort_;
  const std::string description_;
  const std::string logPrefix_;
  const uint32_t lifetime_;
  const std::vector<Method> methods_;
  const std::shared_ptr<PortMapNetwork> net_;
  Schedule schedule_;
  Random random_;

  mutable std::mutex stateLock_;
  State state_ = Idle{};
  std::function<void(const State&)> onChange_;

  // Touched only on the queue.
  std::optional<Current> current_;
  PortMap::Bytes nonce_;
  std::optional<std::vector<PortMap::WanService>> services_;
  bool running_ = false;
  int failures_ = 0;
  uint64_t generation_ = 0;
  // The running attempt's waits end at once when the mapper is stopped; a release's never do
  // (its deletion is what a stop is for).
  const PortMapAbandon* probe_ = nullptr;

  // Made anew by start(), abandoned by stop(), on the callers' threads.
  mutable std::mutex abandonLock_;
  std::shared_ptr<PortMapAbandon> abandon_ = std::make_shared<PortMapAbandon>();

  // Last, so that it is destroyed first and its remaining work still finds every field.
  std::shared_ptr<SerialQueue> queue_;
};

}  // namespace kelo
