/*
 * Decides what follows a lost connection, a failed attempt or a server error, purely from the
 * values passed in. Losses and failed attempts both end in a Decision built by retry() or stop(),
 * so count and status text always match. Errors take their own path, through code_label and
 * is_terminal_code into an ErrorOutcome.
 */
#include "reconnect_rules.h"

#include "remote/protocol.h"

namespace sv::ui::reconnect {

namespace {

using remote::ErrorCode;

bool is_code(const QString &code, const char *wire_name) {
    return code == QLatin1String(wire_name);
}

Decision retry(int attempts) {
    return {Decision::Kind::Retry, attempts, retry_status(attempts)};
}

Decision stop(const QString &status) {
    return {Decision::Kind::Stop, 0, status};
}

} // namespace

QString retry_status(int attempts) {
    return QStringLiteral("Reconnecting\u2026 (%1/%2)").arg(attempts).arg(kMaxAttempts);
}

// The host is checked first, so with both fields empty only its text shows. Blanks count as
// content here, hence the need for trimmed input.
QString login_input_error(const QString &host, const QString &operator_name) {
    if (host.isEmpty())
        return QStringLiteral("Enter a host IP or choose a discovered system.");
    if (operator_name.isEmpty())
        return QStringLiteral("Operator name is required.");
    return {};
}

Decision after_loss(const Loss &loss) {
    // With 0 attempts the empty status keeps the text already shown; with 3 the run goes on as
    // retry 4.
    if (loss.login_unanswered)
        return loss.attempts > 0 ? after_failed_attempt(loss.attempts) : stop(QString());
    if (loss.terminal_error)
        return stop(text::disconnected());
    // A loss at 9 still gives retry 10, while after_failed_attempt(9) counts to 10 and stops.
    if (!loss.operator_disconnect && loss.has_host && loss.attempts < kMaxAttempts)
        return retry(loss.attempts + 1);
    return stop(text::disconnected());
}

Decision after_failed_attempt(int attempts) {
    const int counted = attempts + 1;
    if (counted < kMaxAttempts)
        return retry(counted);
    return stop(text::could_not_reconnect());
}

bool may_attempt(bool operator_disconnect, bool has_host) {
    return !operator_disconnect && has_host;
}

QString code_label(const QString &code) {
    if (is_code(code, ErrorCode::AUTH_FAILED))
        return QStringLiteral("Wrong password.");
    if (is_code(code, ErrorCode::AUTH_REQUIRED))
        return QStringLiteral("Authentication required.");
    if (is_code(code, ErrorCode::PROTOCOL_MISMATCH))
        return QStringLiteral(
            "Protocol version mismatch \u2014 update the client or the host system.");
    if (is_code(code, ErrorCode::INTERNAL_ERROR))
        return QStringLiteral("The host system reported an internal error.");
    return {};
}

// VERSION_MISMATCH is terminal but has no label, so after_error shows the server's message for it;
// INTERNAL_ERROR is the reverse, labelled yet still retried.
bool is_terminal_code(const QString &code) {
    return is_code(code, ErrorCode::AUTH_REQUIRED) || is_code(code, ErrorCode::AUTH_FAILED) ||
           is_code(code, ErrorCode::VERSION_MISMATCH) ||
           is_code(code, ErrorCode::PROTOCOL_MISMATCH);
}

ErrorOutcome after_error(const ErrorFacts &facts) {
    ErrorOutcome outcome;
    if (facts.login_refused && facts.connected) {
        outcome.ignored = true;
        return outcome;
    }
    outcome.terminal = is_terminal_code(facts.code);
    const QString label = code_label(facts.code);
    outcome.shown = label.isEmpty() ? facts.message : label;
    outcome.error_line = !facts.authenticated;
    // Without a connection there is nothing to end, and a login already refused is being ended.
    outcome.end_login =
        outcome.terminal && !facts.authenticated && facts.connected && !facts.login_refused;
    return outcome;
}

} // namespace sv::ui::reconnect
