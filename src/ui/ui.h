#pragma once
// The user-interface layer's own entry: the widget theme, reachable as sv::ui::apply_dark_theme
// and sv::ui::style_menu.

#include "shared/widget_theme/theme.h"
