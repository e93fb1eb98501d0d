#include "shared/widget_theme/theme.h"
