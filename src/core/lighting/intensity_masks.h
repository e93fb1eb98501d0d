#include "shared/lighting/intensity_masks.h"
