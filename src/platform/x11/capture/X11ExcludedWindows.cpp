#include "platform/x11/capture/X11ExcludedWindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kelo::platform::X11ExcludedWindows {
namespace {

bool carriesMark(Display* display, Window window, Atom mark) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, mark, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success) {
    return false;
  }
  bool on = false;
  if (data && count > 0) {
    // Format 32 arrives as longs whatever the wire size.
    if (format == 32) on = *reinterpret_cast<const unsigned long*>(data) != 0;
    else if (format == 8) on = data[0] != 0 && data[0] != '0';
    else on = true;
  }
  if (data) XFree(data);
  return on;
}

// The client inside a frame sits one or two levels down (frame, then sometimes a wrapper).
bool markedWithin(Display* display, Window window, Atom mark, int depth) {
  if (carriesMark(display, window, mark)) return true;
  if (depth == 0) return false;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
  bool found = false;
  for (unsigned i = 0; i < count && !found; ++i) found = markedWithin(display, children[i], mark, depth - 1);
  if (children) XFree(children);
  return found;
}

constexpr int frameDepth = 2;

}  // namespace

bool marked(Display* display, unsigned long window) {
  Atom mark = XInternAtom(display, markName, True);
  return mark != None && markedWithin(display, window, mark, frameDepth);
}

namespace {

struct Free {
  void operator()(void* reply) const { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

bool carriesMark(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection, cookie, nullptr));
  if (!reply || reply->type == XCB_NONE) return false;
  const int length = xcb_get_property_value_length(reply.get());
  const auto* value = static_cast<const uint8_t*>(xcb_get_property_value(reply.get()));
  if (length <= 0 || !value) return false;
  // The same reading as the Xlib one: a non-zero first value, "0" as text counting as off.
  if (reply->format == 32 && length >= 4) {
    uint32_t first;
    std::memcpy(&first, value, 4);
    return first != 0;
  }
  if (reply->format == 8) return value[0] != 0 && value[0] != '0';
  return true;
}

std::vector<xcb_window_t> children(xcb_connection_t* connection, xcb_query_tree_cookie_t cookie) {
  Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(connection, cookie, nullptr));
  if (!reply) return {};
  const xcb_window_t* list = xcb_query_tree_children(reply.get());
  return {list, list + xcb_query_tree_children_length(reply.get())};
}

}  // namespace

std::vector<Box> shown(xcb_connection_t* connection) {
  std::vector<Box> boxes;
  if (!connection || xcb_connection_has_error(connection)) return boxes;
  Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(markName)), markName), nullptr));
  // An atom nobody interned cannot be on any window.
  if (!atom || atom->atom == XCB_NONE) return boxes;
  const xcb_atom_t mark = atom->atom;
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  auto property = [&](xcb_window_t window) {
    return xcb_get_property(connection, 0, window, mark, XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
  };

  std::vector<xcb_window_t> top = children(connection, xcb_query_tree(connection, root));
  struct Top {
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t mark;
    xcb_query_tree_cookie_t tree;
  };
  std::vector<Top> asked;
  asked.reserve(top.size());
  for (xcb_window_t window : top) {
    asked.push_back({window, xcb_get_window_attributes(connection, window), xcb_get_geometry(connection, window),
                     property(window), xcb_query_tree(connection, window)});
  }
  // Level by level: the toplevels, the windows inside each shown one, and one level further
  // (a frame's wrapper around the client).
  struct Candidate {
    Box box;
    bool marked = false;
    std::vector<xcb_window_t> inside;
  };
  std::vector<Candidate> candidates;
  for (const Top& t : asked) {
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, t.attributes, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(connection, t.geometry, nullptr));
    const bool marked = carriesMark(connection, t.mark);
    std::vector<xcb_window_t> inside = children(connection, t.tree);
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    const int border = geometry->border_width;
    candidates.push_back({{geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border},
                          marked,
                          std::move(inside)});
  }
  for (int level = 0; level < frameDepth; ++level) {
    struct Ask {
      size_t candidate;
      xcb_get_property_cookie_t mark;
      xcb_query_tree_cookie_t tree;
    };
    std::vector<Ask> asks;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (candidates[i].marked) continue;
      for (xcb_window_t window : candidates[i].inside) {
        asks.push_back({i, property(window), xcb_query_tree(connection, window)});
      }
      candidates[i].inside.clear();
    }
    for (const Ask& ask : asks) {
      const bool marked = carriesMark(connection, ask.mark);
      std::vector<xcb_window_t> deeper = children(connection, ask.tree);
      Candidate& candidate = candidates[ask.candidate];
      candidate.marked = candidate.marked || marked;
      candidate.inside.insert(candidate.inside.end(), deeper.begin(), deeper.end());
    }
  }
  for (const Candidate& candidate : candidates) {
    if (candidate.marked) boxes.push_back(candidate.box);
  }
  return boxes;
}

void blacken(uint8_t* pixels, size_t bytesPerRow, int width, int height, int left, int top,
             const std::vector<Box>& boxes) {
  for (const Box& box : boxes) {
    const int x0 = std::max(box.x - left, 0), x1 = std::min(box.x + box.width - left, width);
    const int y0 = std::max(box.y - top, 0), y1 = std::min(box.y + box.height - top, height);
    if (x0 >= x1 || y0 >= y1) continue;
    for (int y = y0; y < y1; ++y) {
      std::memset(pixels + bytesPerRow * static_cast<size_t>(y) + static_cast<size_t>(x0) * 4, 0,
                  static_cast<size_t>(x1 - x0) * 4);
    }
  }
}

}  // namespace kelo::platform::X11ExcludedWindows
