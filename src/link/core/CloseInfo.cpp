#include "link/core/CloseInfo.h"

namespace kk_link::session {

const char* close_code_name(uint64_t number) {
  static const char* const names[] = {"normal",   "unauthorized",  "rate-limited", "busy",
                                      "protocol", "shutting-down", "replaced"};
  return number <= 6 ? names[number] : "other";
}

const char* CloseCode::name() const { return close_code_name(number_); }

std::string CloseInfo::describe() const {
  std::string side = remote ? "by peer" : "locally";
  if (!code) return reason + " (" + side + ")";
  std::string text = std::string(code->name()) + " " + side;
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace kk_link::session
