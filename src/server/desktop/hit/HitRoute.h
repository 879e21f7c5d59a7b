#pragma once

#include "base/text/Json.h"
#include "server/desktop/catalog/WindowCatalog.h"
#include "server/host/http/HTTPRequest.h"

#include <optional>
#include <string>

namespace kelo::Router {

// The query item `name` as a number from 0 to 1. Fails with HTTPError 400 "<name> is
// required" when it is missing or empty, "<name> must be a number in 0…1" otherwise.
double unitParameter(const HTTPRequest& request, const std::string& name);

// The answer of GET /hit: {"app": …, "layer": …} and "menuBar" when the hit has one.
Json hitJson(const std::optional<WindowCatalog::Hit>& hit);

}  // namespace kelo::Router
