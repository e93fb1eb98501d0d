#include "shared/lighting/fixture_library/fixture_builder.h"
