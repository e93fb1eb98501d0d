// The connection bridge's reconnection rules as plain values, driven by tables: what follows a
// lost connection or a failed attempt, how many attempts one loss brings, and how the server's
// error codes are shown and whether they end the retrying.

#include "remote/protocol.h"
#include "ui/qml_shell/reconnect_rules.h"

#include <QObject>
#include <QTest>

namespace reconnect = sv::ui::reconnect;
using reconnect::Decision;
using reconnect::ErrorOutcome;
using sv::remote::ErrorCode;

// Each test is a pair: the slot ending in _data fills a table and the slot without it runs once
// per row. The rules take and return plain values, so no connection, timer or event loop is
// involved. Most results are turned into one line of text first, so that a single comparison
// covers every part and a failure prints readably.
class TstReconnectRules : public QObject {
    Q_OBJECT

private slots:
    void after_loss_data();
    void after_loss();
    void after_failed_attempt_data();
    void after_failed_attempt();
    void attempts_after_one_loss_data();
    void attempts_after_one_loss();
    void may_attempt_data();
    void may_attempt();
    void login_input_error_data();
    void login_input_error();
    void error_codes_data();
    void error_codes();
    void after_error_data();
    void after_error();
};

namespace {

// A decision in one line: "retry 3: <status>" or "stop: <status>".
QString describe(const Decision &decision) {
    if (decision.kind == Decision::Kind::Retry)
        return QStringLiteral("retry %1: %2").arg(decision.attempts).arg(decision.status);
    // The count is printed for a stop as well, so the expected texts also check that it is back at
    // 0.
    return QStringLiteral("stop %1: %2").arg(decision.attempts).arg(decision.status);
}

// The one argument fills both places, as arg() replaces every occurrence of the marker: retry(3)
// gives "retry 3: Reconnecting… (3/10)". The decision's count and the count shown to the operator
// are thus required to agree.
QString retry(int attempts) {
    return QStringLiteral("retry %1: Reconnecting\u2026 (%1/10)").arg(attempts);
}

// The two endings differ in their text only. This one follows a loss that is not to be retried,
// the next one an attempt that failed with no further attempt due.
const QString kDisconnected = QStringLiteral("stop 0: Disconnected.");
const QString kGaveUp = QStringLiteral("stop 0: Could not reconnect.");

// An outcome in one line, each flag that is set by name.
QString describe(const ErrorOutcome &outcome) {
    // The flags are added in a fixed order, which the expected texts must follow. With no flag set
    // the line starts with the colon, as in ": Tracker locked by bob."
    QStringList parts;
    if (outcome.ignored)
        parts << QStringLiteral("ignored");
    if (outcome.terminal)
        parts << QStringLiteral("terminal");
    if (outcome.error_line)
        parts << QStringLiteral("error line");
    if (outcome.end_login)
        parts << QStringLiteral("end login");
    return parts.join(QLatin1Char(' ')) + QStringLiteral(": ") + outcome.shown;
}

QString code(const char *wire_name) {
    return QString::fromLatin1(wire_name);
}

// A lost connection in short: the run's count so far, and which of "unanswered", "terminal",
// "operator" (the operator's disconnect) and "no host" hold.
reconnect::Loss loss(int attempts, const QStringList &facts = {}) {
    // A fact that is not listed is false, except for the host, which is present unless "no host"
    // is given. So loss(0) is a plain drop outside any run. The words are matched exactly, and a
    // misspelt one would silently change nothing.
    reconnect::Loss out;
    out.attempts = attempts;
    out.login_unanswered = facts.contains(QLatin1String("unanswered"));
    out.terminal_error = facts.contains(QLatin1String("terminal"));
    out.operator_disconnect = facts.contains(QLatin1String("operator"));
    out.has_host = !facts.contains(QLatin1String("no host"));
    return out;
}

// A server error with the session's state as it is handled: which of "authenticated",
// "connected" and "refused" (a refused login is being ended) hold.
reconnect::ErrorFacts error(const QString &message, const char *wire_code,
                            const QStringList &state) {
    reconnect::ErrorFacts out;
    out.message = message;
    // An empty wire code stands for a failure that carries no server code.
    out.code = code(wire_code);
    out.authenticated = state.contains(QLatin1String("authenticated"));
    out.connected = state.contains(QLatin1String("connected"));
    out.login_refused = state.contains(QLatin1String("refused"));
    return out;
}

} // namespace

// Needed before the first addColumn or QFETCH with these types, because Qt Test keeps each table
// value by its meta type. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(reconnect::Loss)
Q_DECLARE_METATYPE(reconnect::ErrorFacts)

void TstReconnectRules::after_loss_data() {
    QTest::addColumn<reconnect::Loss>("loss");
    QTest::addColumn<QString>("expected");
    // The count given is that of the retry whose connection was lost, with 0 for a connection
    // outside a run. A plain drop asks for the next one, so 0 leads to 1 and 4 to 5.
    QTest::addRow("a connection drops") << loss(0) << retry(1);
    QTest::addRow("a retry's connection drops before its login") << loss(4) << retry(5);
    // A drop may still lead to 10, while a failed or unanswered attempt at 9 ends the run. That is
    // the only way to reach the count 10.
    QTest::addRow("the ninth retry's connection drops: the count 10 once") << loss(9) << retry(10);
    QTest::addRow("the tenth's drops: no eleventh") << loss(10) << kDisconnected;
    QTest::addRow("the operator's disconnect") << loss(0, {"operator"}) << kDisconnected;
    QTest::addRow("nothing to reconnect to") << loss(0, {"no host"}) << kDisconnected;
    QTest::addRow("after a terminal error") << loss(0, {"terminal"}) << kDisconnected;
    // A terminal error overrides a run in progress: without it, a count of 3 would lead to retry
    // 4.
    QTest::addRow("after a terminal error during a run") << loss(3, {"terminal"}) << kDisconnected;
    // The text saying that the server did not answer stays.
    QTest::addRow("a first login unanswered")
        << loss(0, {"unanswered"}) << QStringLiteral("stop 0: ");
    // The same fact has two meanings, told apart by the count. At 0 it was the operator's first
    // login, which is not retried; above 0 it is one more failed attempt of the run.
    QTest::addRow("a retry's login unanswered counts as a failed attempt")
        << loss(3, {"unanswered"}) << retry(4);
    // Follows the limit for failed attempts, not the one for drops: loss(9) without this fact
    // would give retry 10.
    QTest::addRow("the ninth retry's login unanswered: give up")
        << loss(9, {"unanswered"}) << kGaveUp;
}

void TstReconnectRules::after_loss() {
    QFETCH(reconnect::Loss, loss);
    QFETCH(QString, expected);
    // The local variable hides the helper of the same name, as QFETCH names its variable after the
    // column.
    QCOMPARE(describe(reconnect::after_loss(loss)), expected);
}

void TstReconnectRules::after_failed_attempt_data() {
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("expected");
    QTest::addRow("the first retry fails") << 1 << retry(2);
    // The last failure that still brings a retry: 8 leads to 9.
    QTest::addRow("the eighth fails") << 8 << retry(9);
    // A failure never leads to the count 10, so a run made of failures alone has nine retries.
    QTest::addRow("the ninth fails") << 9 << kGaveUp;
    // Reached only when the ninth retry connected and was then dropped.
    QTest::addRow("the tenth fails") << 10 << kGaveUp;
}

void TstReconnectRules::after_failed_attempt() {
    QFETCH(int, attempts);
    QFETCH(QString, expected);
    QCOMPARE(describe(reconnect::after_failed_attempt(attempts)), expected);
}

void TstReconnectRules::attempts_after_one_loss_data() {
    // What each retry comes to: "fail" (no connection), "drop" (connected, then lost before
    // the login's answer), "unanswered" (connected, but the login went unanswered).
    QTest::addColumn<QStringList>("retries");
    QTest::addColumn<QString>("end");
    // Traced: the loss gives retry 1, the failures at 1 to 8 give retries 2 to 9, and the failure
    // at 9 gives up.
    QTest::addRow("every retry fails: nine, then give up")
        << QStringList(9, QStringLiteral("fail")) << kGaveUp;
    QTest::addRow("every login unanswered: nine, then give up")
        << QStringList(9, QStringLiteral("unanswered")) << kGaveUp;
    // Eight failures bring the run to a pending retry 9, the point where a drop and a failure part
    // ways.
    const QStringList eight_failures(8, QStringLiteral("fail"));
    // The drop at 9 allows retry 10, and its failure then gives up, ten retries in all.
    QTest::addRow("the ninth drops, the tenth fails")
        << eight_failures + QStringList{QStringLiteral("drop"), QStringLiteral("fail")} << kGaveUp;
    // The last event decides the text: a drop at 10 ends as disconnected, where a failure at 10
    // would have given up.
    QTest::addRow("the ninth and the tenth drop")
        << eight_failures + QStringList{QStringLiteral("drop"), QStringLiteral("drop")}
        << kDisconnected;
}

// One loss, then the retries it brings, each made only while a retry is pending: the counts
// shown go up by one per retry, and the run ends as the row says, never after more than ten.
void TstReconnectRules::attempts_after_one_loss() {
    QFETCH(QStringList, retries);
    QFETCH(QString, end);
    // Each run starts from an ordinary drop with no run under way, so the first decision is the
    // same for all rows.
    Decision decision = reconnect::after_loss(loss(0));
    QCOMPARE(describe(decision), retry(1));
    for (int i = 0; i < retries.size(); ++i) {
        // A run that stopped before the row's retries are used up fails here.
        QVERIFY(decision.kind == Decision::Kind::Retry);
        // The count comes from the last decision and not from the loop index, so the rules
        // themselves have to carry it forward.
        const int attempts = decision.attempts;
        if (retries[i] == QLatin1String("fail"))
            decision = reconnect::after_failed_attempt(attempts);
        else if (retries[i] == QLatin1String("unanswered"))
            decision = reconnect::after_loss(loss(attempts, {"unanswered"}));
        else
            decision = reconnect::after_loss(loss(attempts));
        // Left out after the last retry, whose decision is the end of the run and is compared
        // below.
        if (i + 1 < retries.size())
            QCOMPARE(describe(decision), retry(attempts + 1));
    }
    QCOMPARE(describe(decision), end);
}

void TstReconnectRules::may_attempt_data() {
    QTest::addColumn<bool>("byOperator");
    QTest::addColumn<bool>("hasHost");
    QTest::addColumn<bool>("expected");
    // An attempt needs both a host and no disconnect by the operator; either one failing is enough
    // to forbid it.
    QTest::addRow("a pending retry") << false << true << true;
    QTest::addRow("the operator disconnected") << true << true << false;
    QTest::addRow("no host") << false << false << false;
}

void TstReconnectRules::may_attempt() {
    QFETCH(bool, byOperator);
    QFETCH(bool, hasHost);
    QFETCH(bool, expected);
    QCOMPARE(reconnect::may_attempt(byOperator, hasHost), expected);
}

void TstReconnectRules::login_input_error_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("operatorName");
    QTest::addColumn<QString>("expected");
    const QString no_host = QStringLiteral("Enter a host IP or choose a discovered system.");
    // An empty result means that the input is acceptable.
    QTest::addRow("both given") << "10.0.0.7"
                                << "Ann" << QString();
    QTest::addRow("no host") << ""
                             << "Ann" << no_host;
    QTest::addRow("no operator") << "10.0.0.7"
                                 << "" << QStringLiteral("Operator name is required.");
    // Only one message is given at a time, and the missing host takes precedence over the missing
    // name.
    QTest::addRow("neither: the host first") << ""
                                             << "" << no_host;
}

void TstReconnectRules::login_input_error() {
    QFETCH(QString, host);
    QFETCH(QString, operatorName);
    QFETCH(QString, expected);
    QCOMPARE(reconnect::login_input_error(host, operatorName), expected);
}

void TstReconnectRules::error_codes_data() {
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("label");
    QTest::addColumn<bool>("terminal");
    // Label and terminal flag are separate properties of a code: the rows below include terminal
    // codes without a label and a labelled code that is not terminal.
    QTest::addRow("auth_failed") << code(ErrorCode::AUTH_FAILED) << "Wrong password." << true;
    QTest::addRow("auth_required")
        << code(ErrorCode::AUTH_REQUIRED) << "Authentication required." << true;
    QTest::addRow("protocol_mismatch")
        << code(ErrorCode::PROTOCOL_MISMATCH)
        << QStringLiteral("Protocol version mismatch \u2014 update the client or the host system.")
        << true;
    // The session's own message says which versions differ.
    QTest::addRow("version_mismatch") << code(ErrorCode::VERSION_MISMATCH) << "" << true;
    // Has a fixed text but does not end the retrying, so a label must not be taken as a sign of a
    // terminal code.
    QTest::addRow("internal_error") << code(ErrorCode::INTERNAL_ERROR)
                                    << "The host system reported an internal error." << false;
    // An empty label means that there is no fixed text for the code; the error's own message is
    // then shown, as the rows of after_error have it.
    QTest::addRow("tracker_locked") << code(ErrorCode::TRACKER_LOCKED) << "" << false;
    QTest::addRow("unknown_tracker") << code(ErrorCode::UNKNOWN_TRACKER) << "" << false;
    QTest::addRow("none: a local or transport failure") << ""
                                                        << "" << false;
    // A code in another spelling is treated like an unknown one: no label, and retrying goes on.
    QTest::addRow("compared exactly: upper case") << "AUTH_FAILED"
                                                  << "" << false;
    QTest::addRow("compared exactly: blank around") << " auth_failed"
                                                    << "" << false;
}

void TstReconnectRules::error_codes() {
    QFETCH(QString, code);
    QFETCH(QString, label);
    QFETCH(bool, terminal);
    // Both functions get the same code, so a code added to one of them can be checked against the
    // other in a single row.
    QCOMPARE(reconnect::code_label(code), label);
    QCOMPARE(reconnect::is_terminal_code(code), terminal);
}

void TstReconnectRules::after_error_data() {
    QTest::addColumn<reconnect::ErrorFacts>("facts");
    QTest::addColumn<QString>("expected");
    const QString mismatch = QStringLiteral("Version mismatch: the two ends run 1.1.0 and 1.2.0.");
    // Connected but not authenticated is the state of a login under way. The terminal code then
    // sets all three flags, and the label takes the place of "bad password".
    QTest::addRow("a refused login ends the connection")
        << error("bad password", ErrorCode::AUTH_FAILED, {"connected"})
        << "terminal error line end login: Wrong password.";
    // This code has no label, so the message passes through unchanged, with the same flags as a
    // wrong password.
    QTest::addRow("a version mismatch shows the session's text")
        << error(mismatch, ErrorCode::VERSION_MISMATCH, {"connected"})
        << "terminal error line end login: " + mismatch;
    // Once authenticated, an error does not set the error line, and this code is not terminal, so
    // just the text remains.
    QTest::addRow("while authenticated only the status")
        << error("Tracker locked by bob.", ErrorCode::TRACKER_LOCKED,
                 {"authenticated", "connected"})
        << ": Tracker locked by bob.";
    // The code still counts as terminal and is labelled, but neither the error line nor the end of
    // the login is asked for, since no login is under way.
    QTest::addRow("a terminal code while authenticated ends nothing itself")
        << error("x", ErrorCode::AUTH_REQUIRED, {"authenticated", "connected"})
        << "terminal: Authentication required.";
    QTest::addRow("an internal error is labelled, and retried")
        << error("boom", ErrorCode::INTERNAL_ERROR, {"connected"})
        << "error line: The host system reported an internal error.";
    // Without a code there is no label and nothing terminal, so the text is kept as it came.
    QTest::addRow("a transport failure as it comes")
        << error("Read failed: reset", "", {}) << "error line: Read failed: reset";
    // The same code would otherwise be terminal. While the refused login is still connected it is
    // ignored with an empty text, so the reason shown first is not replaced.
    QTest::addRow("what follows a refused login is only logged")
        << error("login first", ErrorCode::AUTH_REQUIRED, {"connected", "refused"}) << "ignored: ";
    // A refused login alone does not cause an error to be ignored; the connection must still be up
    // as well. With it gone, there is also nothing left to end.
    QTest::addRow("a refused login that has ended: shown, not ended again")
        << error("again", ErrorCode::AUTH_FAILED, {"refused"})
        << "terminal error line: Wrong password.";
    // Ending the login depends on being connected, while the terminal flag and the error line do
    // not.
    QTest::addRow("a terminal code after the connection dropped")
        << error("late", ErrorCode::AUTH_FAILED, {}) << "terminal error line: Wrong password.";
}

void TstReconnectRules::after_error() {
    QFETCH(reconnect::ErrorFacts, facts);
    QFETCH(QString, expected);
    // The whole line is compared, so a flag that is set without being expected fails the row too.
    QCOMPARE(describe(reconnect::after_error(facts)), expected);
}

// Runs without an application object, which is enough because the rules use no events, timers or
// windows.
QTEST_APPLESS_MAIN(TstReconnectRules)
#include "tst_reconnect_rules.moc"
