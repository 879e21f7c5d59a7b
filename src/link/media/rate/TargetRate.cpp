#include "link/media/rate/TargetRate.h"
