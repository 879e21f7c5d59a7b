// Routes whose subsystems are not built yet. Each line is replaced, one route at a time, by
// the handler of its own component; until then the route answers 503 "<method> <path> is not
// available yet" after the checks of who may call it that are already fixed.
#include "server/host/routes/Router.h"
#include "server/host/routes/Routes.h"

namespace kelo::Router {

using R = const HTTPRequest&;
using C = Connection&;


}  // namespace kelo::Router
