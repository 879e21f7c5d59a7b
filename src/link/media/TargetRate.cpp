#include "link/media/TargetRate.h"
