#include "server/host/http/HTTPError.h"
