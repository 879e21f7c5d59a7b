#pragma once

#include "base/async/Clock.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace kelo::platform {

// A handle of one accessibility element. What the two numbers mean is the backend's business;
// two handles denote the same element exactly when they are equal.
struct AXElement {
  uint64_t owner = 0;
  uint64_t node = 0;
  bool operator==(const AXElement&) const = default;
};

// The error codes accessibility calls answer, as clients of the desktop's interface know them.
namespace AXError {
constexpr int success = 0;
constexpr int failure = -25200;
constexpr int illegalArgument = -25201;
constexpr int invalidElement = -25202;
constexpr int cannotComplete = -25204;
constexpr int attributeUnsupported = -25205;
constexpr int actionUnsupported = -25206;
constexpr int notImplemented = -25208;
constexpr int apiDisabled = -25211;
constexpr int noValue = -25212;
}  // namespace AXError

// A point or a size, as attribute values carry them.
struct AXGeometry {
  enum Kind { point = 1, size = 2 };
  int kind = point;
  double a = 0;  // x or width
  double b = 0;  // y or height
  bool operator==(const AXGeometry&) const = default;
};

// What the batched read puts in place of an attribute it could not read.
struct AXMissing {
  int error = AXError::noValue;
  bool operator==(const AXMissing&) const = default;
};

// An attribute's value. The index of the alternative is its type identifier.
using AXValue = std::variant<std::monostate, std::string, bool, double, AXElement, std::vector<AXElement>,
                             AXGeometry, AXMissing>;

// The type identifier of a value, as the frame logs name it.
inline int axTypeId(const AXValue& value) { return static_cast<int>(value.index()); }
constexpr int axGeometryTypeId = 6;

template <class T>
struct AXResult {
  int error = AXError::success;
  T value{};
  bool ok() const { return error == AXError::success; }
};

// Reading other applications' element trees. Every call addressed to an application takes a
// deadline on clock(): an application that does not answer by then fails "cannot complete".
class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The clock the deadlines are on.
  virtual Clock& clock() const = 0;

  virtual AXElement systemWide() const = 0;
  virtual AXElement application(int32_t pid) const = 0;
  // The deepest element at a point of the global display space (points, origin top-left).
  virtual AXResult<AXElement> elementAt(double x, double y, double deadline) = 0;
  virtual AXResult<AXValue> attribute(const AXElement& element, const std::string& name, double deadline) = 0;
  // One value per name, in order; an unreadable one is AXMissing.
  virtual AXResult<std::vector<AXValue>> attributes(const AXElement& element, const std::vector<std::string>& names,
                                                    double deadline) = 0;
  // At most `maxCount` values of an array attribute, from `index`; by default a slice of the
  // whole attribute.
  virtual AXResult<std::vector<AXValue>> attributeValues(const AXElement& element, const std::string& name,
                                                         size_t index, size_t maxCount, double deadline);
  virtual AXResult<bool> isSettable(const AXElement& element, const std::string& name, double deadline) = 0;
  virtual AXResult<std::vector<std::string>> actionNames(const AXElement& element, double deadline) = 0;
  virtual int setAttribute(const AXElement& element, const std::string& name, const AXValue& value,
                           double deadline) = 0;
  // The process that owns the element; answered without asking the application.
  virtual AXResult<int32_t> pid(const AXElement& element) const = 0;
  // Whether an application's "AXMenuBar" begins with the system's own menu, ahead of the
  // application's menus. Where applications draw their menu bars themselves, the first item is
  // the application's own.
  virtual bool menuBarsLeadWithSystemMenu() const { return true; }
  // Why an application may answer no window elements for a window that is there, in words for
  // the user.
  virtual std::string noWindowElementsReason() const {
    return "the screen is locked or the window is on another desktop or workspace";
  }
};

}  // namespace kelo::platform
