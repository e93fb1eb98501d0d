#pragma once
// The client's start-up and stop sequence, separate from main() so tests can drive it.

#include "ui/qml_shell/client_workspace.h"

#include <filesystem>
#include <functional>

namespace sv::app {

struct StartupOptions {
    std::filesystem::path assets_dir;
    bool verbose = false;
    // The product keeps the defaults; tests point the workspace at their own peers.
    ui::ClientWorkspace::Settings workspace{};
    // Called once everything is built, right before the event loop runs (tests drive the
    // client from here).
    std::function<void(ui::ClientWorkspace &)> on_running;
};

// Runs the whole sequence: application object, names, locale, logging, exception hook, icon,
// single-instance guard, session marker, the client's windows, the event loop, and the three
// stop steps. Returns when the loop has ended or when another instance already runs. Failures
// of a start-up step propagate to the caller.
void run_client(const StartupOptions &options);

bool excepthook_installed();

} // namespace sv::app
