// Feeds arbitrary replies to the accessibility-bus reply readers. The first byte picks the
// reader, the second the type the rest is read as (serialised, untrusted). A reader takes its
// own type and refuses every other with a text naming both; lists hold only usable elements;
// a frame is never negative or at the "no place" coordinate; every role maps to a role.
#include "fuzz/Promise.h"
#include "platform/x11/atspi/ATSPIReply.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using namespace kelo::platform::atspi;

const char* const types[] = {"(a(so))", "((so))", "(u)",     "(s)",     "(au)",
                             "((iiii))", "(a{ss})", "(a(sss))", "(a{sv})", "(v)"};
constexpr size_t typeCount = sizeof types / sizeof types[0];

template <class T>
const T* accepted(const Parsed<T>&& parsed, const char* own, const char* given) = delete;
template <class T>
const T* accepted(const Parsed<T>& parsed, const char* own, const char* given) {
  const bool same = std::strcmp(own, given) == 0;
  if (auto* bad = std::get_if<BadReply>(&parsed)) {
    check(!same);
    check(bad->text.find(std::string("where ") + own + " was expected") != std::string::npos);
    return nullptr;
  }
  check(same);
  return std::get_if<T>(&parsed);
}

void usable(const ObjectRef& object) {
  check(!object.bus.empty());
  check(!object.path.empty() && object.path[0] == '/');
  check(object.path != "/org/a11y/atspi/null");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t reader = data[0] % typeCount;
  const char* given = types[data[1] % typeCount];
  gpointer copy = g_memdup2(data + 2, size - 2);
  GVariant* reply = g_variant_ref_sink(
      g_variant_new_from_data(G_VARIANT_TYPE(given), copy, size - 2, FALSE, g_free, copy));
  // Each reader's answer, kept while the checks look at it.
  auto parsedChildren = children(reply);
  auto parsedReference = reference(reply);
  auto parsedNumber = number(reply);
  auto parsedText = text(reply);
  auto parsedStates = states(reply);
  auto parsedExtents = extents(reply);
  auto parsedAttributes = attributes(reply);
  auto parsedActionNames = actionNames(reply);
  auto parsedStringProperties = stringProperties(reply);
  switch (reader) {
    case 0:
      if (auto* list = accepted(parsedChildren, types[0], given)) std::for_each(list->begin(), list->end(), usable);
      break;
    case 1:
      if (auto* one = accepted(parsedReference, types[1], given); one && *one) usable(**one);
      break;
    case 2:
      if (auto* role = accepted(parsedNumber, types[2], given)) {
        for (uint64_t bits : {uint64_t(0), ~uint64_t(0)}) check(!mapRole(*role, StateSet{bits}).role.empty());
      }
      break;
    case 3: accepted(parsedText, types[3], given); break;
    case 4:
      if (auto* set = accepted(parsedStates, types[4], given)) check(!set->has(64) && !set->has(-1));
      break;
    case 5:
      if (auto* box = accepted(parsedExtents, types[5], given); box && *box) {
        check((*box)->width >= 0 && (*box)->height >= 0);
        check((*box)->x != noCoordinate && (*box)->y != noCoordinate);
      }
      break;
    case 6: accepted(parsedAttributes, types[6], given); break;
    case 7:
      if (auto* names = accepted(parsedActionNames, types[7], given)) {
        auto mapped = desktopActions(*names);
        for (const auto& name : mapped) {
          check(name != "click" && name != "press" && name != "activate");
          check(std::count(mapped.begin(), mapped.end(), name) == 1);
        }
      }
      break;
    case 8: accepted(parsedStringProperties, types[8], given); break;
    case 9: {
      auto parsed = referenceProperty(reply);
      if (std::strcmp(given, types[9]) != 0) check(std::holds_alternative<BadReply>(parsed));
      if (auto* one = std::get_if<std::optional<ObjectRef>>(&parsed); one && *one) usable(**one);
      break;
    }
  }
  g_variant_unref(reply);
  return 0;
}
