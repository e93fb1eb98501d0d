#pragma once
// The client's start-up and stop sequence, separate from main() so tests can drive it.

#include "ui/qml_shell/client_workspace.h"

#include <QString>

#include <functional>

namespace sv::app {

struct StartupOptions {
    bool verbose = false;
    // The product keeps the defaults; tests point the workspace at their own peers.
    ui::ClientWorkspace::Settings workspace{};
    // Called once everything is built, right before the event loop runs (tests drive the
    // client from here).
    std::function<void(ui::ClientWorkspace &)> on_running;
    // Tells the person who started the client that the running instance did not answer (the
    // text of unanswered_instance_message). Empty: show_unanswered_message.
    std::function<void(const QString &)> tell_unanswered;
};

// What a start that was turned away tells its user when the running client did not answer its
// request to come to the front: that it did not answer, and the log's line (`problem` is the
// reason the line gives).
QString unanswered_instance_message(const QString &problem);

// Shows `text` in a message box and waits for the user to close it, when the session has a
// display (not on the offscreen or minimal platform); says whether it did. The application
// object must exist.
bool show_unanswered_message(const QString &text);

// Runs the whole sequence: application object, names, locale, logging, exception hook, icon,
// single-instance guard, session marker, the client's windows, the event loop, and the three
// stop steps. Returns the exit status when the loop has ended (0) or when the start was refused:
// 0 when another instance runs and was asked to come to the front, 1 when it could not be asked
// (after telling the user, see tell_unanswered) or when the single-instance lock file cannot be
// used. Failures of a start-up step propagate to the caller; a failing stop step is logged and
// the next one runs.
// The assets come from sv::program_assets_dir().
int run_client(const StartupOptions &options);

bool excepthook_installed();

} // namespace sv::app
