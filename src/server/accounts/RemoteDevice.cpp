#include "server/accounts/RemoteDevice.h"

namespace kelo {

Json AccountGrant::json() const {
  return Json{{"acc", acc}, {"dev", dev}, {"tat", tat}, {"sx", sx}};
}

Json RemoteDevice::json() const {
  Json out{{"id", id}, {"name", name}, {"pairedAt", pairedAt}};
  if (lastSeenAt) out["lastSeenAt"] = *lastSeenAt;
  if (account) out["account"] = account->json();
  return out;
}

}  // namespace kelo
