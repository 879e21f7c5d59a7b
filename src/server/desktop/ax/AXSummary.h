#pragma once

#include "base/text/Json.h"
#include "platform/Geometry.h"
#include "server/desktop/ax/AXElementSource.h"
#include "server/desktop/windows/AppWindows.h"
#include "server/host/http/HTTPRequest.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelo {

// One element a client could act on, placed inside its window.
struct AXSummaryElement {
  int i = 0;  // from 1
  std::string role;
  std::optional<std::string> subrole;
  std::optional<std::string> title;
  platform::Rect rect;  // normalised to the window
  bool enabled = true;
  bool focused = false;
  Json json() const;
};

// The short, numbered list of what a window offers, read from its accessibility tree.
namespace AXSummary {

using Element = AXElementSource::Element;

struct Result {
  std::vector<AXSummaryElement> elements;
  std::vector<Element> nodes;  // the source element of each summary element
  bool truncated = false;      // the walk stopped before visiting all it would have
};

// A pre-order walk below `root` (never listed itself), clipped by scroll areas and `window`.
Result collect(const Element& root, AXElementSource& source, const platform::Rect& window, int max, int maxDepth,
               const std::function<bool()>& expired);
// The number of the focused element: one focused itself, else the application's focused one.
std::optional<int> focusedIndex(const Result& result, const std::optional<Element>& focusedElement,
                                const AXElementSource& source);
Json json(const AppWindows::Target& target, const Result& result, const AXElementSource& source);
// GET /app/ax.
Json answer(const HTTPRequest& request);

}  // namespace AXSummary

}  // namespace kelo
