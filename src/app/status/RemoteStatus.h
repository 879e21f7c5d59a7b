#pragma once

#include "base/text/Json.h"

#include <optional>
#include <string>
#include <vector>

namespace kelo {

// What the app reads of the service's remote status document (GET /remote and the answers of
// every /remote/* action). Times are seconds since 1970.
struct RemoteStatus {
  struct Device {
    std::string id;
    std::string name;
    bool connected = false;
    bool operator==(const Device&) const = default;
  };
  struct Pairing {
    std::string code;
    std::string url;
    std::optional<std::string> webURL;
    double expiresAt = 0;
    bool operator==(const Pairing&) const = default;
  };
  struct Join {
    std::string userCode;
    std::string qr;
    double expiresAt = 0;
    std::string state = "waiting";
    std::optional<std::string> claimantName;
    std::optional<std::string> claimantIdp;
    std::optional<std::string> claimantBy;
    std::optional<std::string> error;
    bool operator==(const Join&) const = default;
  };

  bool enabled = false;
  bool listening = false;
  std::string name = "this computer";
  std::vector<Device> devices;
  std::optional<Pairing> pairing;
  std::optional<Device> controller;
  std::optional<std::string> error;
  bool directEnabled = false;
  std::string directStatus = "off";
  std::optional<std::string> directAddress;
  bool inAccount = false;
  std::optional<std::string> accountName;
  std::optional<Join> join;
  bool terminalEnabled = false;
  std::vector<std::string> terminals;  // the device name of each open terminal session

  static RemoteStatus from(const Json& object);
  bool operator==(const RemoteStatus&) const = default;
};

}  // namespace kelo
