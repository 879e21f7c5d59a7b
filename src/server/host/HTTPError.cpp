#include "server/host/HTTPError.h"
