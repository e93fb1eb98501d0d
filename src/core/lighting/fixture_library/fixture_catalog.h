#include "shared/lighting/fixture_library/fixture_catalog.h"
