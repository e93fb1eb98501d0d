#pragma once
// Prepares Qt for the application's QML documents: configures every QML engine (import path,
// and once per process the two video item types under "Sorvanelle" 1.0). The fonts and the
// typography bridge live in typography.h, included here so that this header offers the whole
// registry. GUI thread only.

#include "ui/qml_shell/typography.h"

class QQmlEngine;

namespace sv::ui::registry {

// Adds the QML import path to the engine and, the first time any engine is configured in the
// process, registers VideoPreviewItem and HomeVideoTile. Call straight after creating an engine.
void configure_engine(QQmlEngine *engine);

// Whether the two video item types are registered in this process.
bool video_types_registered();

} // namespace sv::ui::registry
