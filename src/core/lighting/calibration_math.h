#include "shared/lighting/calibration_math.h"
