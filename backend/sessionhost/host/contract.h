// The provider contract: the one way the host reaches agent runtimes. A provider implements
// Provider; every further ability is a separate interface that the host finds by asking the
// provider value for it (dynamic_cast), and the absence of each is a defined case where it is
// used.
#pragma once

#include "sessionhost/host/provider_abilities.h"
#include "sessionhost/host/provider_records.h"
#include "sessionhost/host/provider_sessions.h"
#include "sessionhost/host/provider_usage.h"
