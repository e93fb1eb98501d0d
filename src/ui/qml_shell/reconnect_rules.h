#pragma once
// The connection bridge's reconnection rules as plain values: whether a lost connection or a
// failed attempt is retried or the bridge falls back to idle, what the status and error lines
// then say, and how a server's error code is shown and whether it ends the retrying. No Qt
// object, no timer: the connection bridge holds the state and the timers, asks these functions
// what follows, and carries it out. Safe on any thread.

#include <QString>

namespace sv::ui::reconnect {

// Retries of one reconnection run; the retry status always shows "/10".
inline constexpr int kMaxAttempts = 10;

// The texts of the connection state machine.
namespace text {
inline QString authenticating() {
    return QStringLiteral("Connected. Authenticating...");
}
inline QString connected() {
    return QStringLiteral("Connected.");
}
inline QString disconnected() {
    return QStringLiteral("Disconnected.");
}
inline QString could_not_reconnect() {
    return QStringLiteral("Could not reconnect.");
}
inline QString login_unanswered() {
    return QStringLiteral("The server did not answer the login.");
}
} // namespace text

// "Reconnecting… (n/10)", n being the retries counted so far.
QString retry_status(int attempts);

// What the error line says about a connection request's fields (trimmed), or empty when they
// allow one.
QString login_input_error(const QString &host, const QString &operator_name);

// --- Retrying ---------------------------------------------------------------------------------

// Where the state machine goes after a lost connection or a failed attempt.
struct Decision {
    enum class Kind {
        // Reconnecting: the count becomes `attempts`, `status` shows and the reconnect timer
        // is armed.
        Retry,
        // Back to idle: the count goes to 0, the flags of the run are cleared, the retry
        // secrets dropped, the reconnect timer stopped and discovery resumed; `status` shows
        // unless it is empty.
        Stop,
    };
    Kind kind = Kind::Stop;
    int attempts = 0;
    QString status;

    bool operator==(const Decision &) const = default;
};

// What the bridge knows when a connection ends.
struct Loss {
    bool login_unanswered = false;    // it ended because the server did not answer its login
    bool terminal_error = false;      // a terminal error code came since the last login
    bool operator_disconnect = false; // the operator asked for it
    bool has_host = false;            // a host to reconnect to is kept
    int attempts = 0;                 // retries counted in this run so far
};

// A connection the server did not answer counts as a failed attempt of the run it belongs to,
// and ends a first connection quietly (its own text stays). After a terminal error, the
// operator's disconnect, with no host, or with the count at the limit, the bridge stops; else
// it counts one more retry.
Decision after_loss(const Loss &loss);

// An attempt that did not connect: counted, and retried while the count stays under the limit.
Decision after_failed_attempt(int attempts);

// Whether the reconnect timer's attempt is made at all.
bool may_attempt(bool operator_disconnect, bool has_host);

// --- Server errors ----------------------------------------------------------------------------

// The text shown for a code instead of the server's message; empty for a code without one.
QString code_label(const QString &code);
// After these no automatic reconnection is tried: retrying cannot succeed.
bool is_terminal_code(const QString &code);

struct ErrorFacts {
    QString message;
    QString code;
    bool authenticated = false; // the session, as the error is handled
    bool connected = false;
    bool login_refused = false; // a refused login of this connection is being ended
};

struct ErrorOutcome {
    // A refused login is ending: what the server says meanwhile (an "auth_required" for the
    // tracker request) must not hide the reason, so it is only logged.
    bool ignored = false;
    bool terminal = false;   // the coming loss is not retried
    QString shown;           // the status line's text
    bool error_line = false; // the error line shows it too: not while authenticated
    // A login refused by a terminal code: the bridge ends the connection itself, after every
    // handler of this error has run, so the login page is usable at once.
    bool end_login = false;

    bool operator==(const ErrorOutcome &) const = default;
};

ErrorOutcome after_error(const ErrorFacts &facts);

} // namespace sv::ui::reconnect
