// The state home, the per-workspace directories and the ownership markers.
#pragma once

#include "statepaths/marker.h"
#include "statepaths/paths.h"
#include "statepaths/state_errors.h"
