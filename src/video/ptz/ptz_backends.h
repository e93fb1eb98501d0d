#include "shared/ptz/ptz_backends.h"
