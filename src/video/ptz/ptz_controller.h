#include "shared/ptz/ptz_controller.h"
