#pragma once

// The link as the service sees it: objects are shared handles, records plain structs,
// callbacks abstract classes. Nothing here reaches into the link core.
#include "link/facade/Callbacks.h"
#include "link/facade/Functions.h"
#include "link/facade/LinkDuplex.h"
#include "link/facade/LinkEndpoint.h"
#include "link/facade/LinkError.h"
#include "link/facade/LinkListener.h"
#include "link/facade/LinkSession.h"
#include "link/facade/MediaTypes.h"
#include "link/facade/RpcResponder.h"
#include "link/facade/RpcResponse.h"
#include "link/facade/TestHooks.h"
#include "link/facade/Types.h"
