/*
 * Checks the wording of system errors at each level that builds on it: the plain text, its form
 * inside a sentence, the report of a refused thread and a failed outcome. Qt Test pairs each slot
 * with the _data slot of the same name and runs it once per row, and QFETCH reads the columns by
 * name. The expected texts are the C library's English wording, so they depend on that library and
 * the message locale.
 */
#include "core/logging.h"
#include "core/result.h"
#include "core/thread_start.h"

#include <QTest>

#include <cerrno>
#include <string>
#include <system_error>

// The one text of a system error, and the refused thread told in it.
class TstResult : public QObject {
    Q_OBJECT
private slots:
    void system_error_text_data();
    void system_error_text();
    void refused_thread_text_data();
    void refused_thread_text();
    void failure_of_a_system_call();
};

void TstResult::system_error_text_data() {
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");     // as shown and logged
    QTest::addColumn<QString>("in_words"); // inside a sentence (log::plain_reason)
    QTest::addRow("refused") << ECONNREFUSED << "Connection refused"
                             << "connection refused";
    QTest::addRow("full disk") << ENOSPC << "No space left on device"
                               << "no space left on device";
    QTest::addRow("input/output") << EIO << "Input/output error"
                                  << "input/output error";
    // Lower-casing the first letter regardless would turn this into "rFS specific error"; both
    // columns are equal because a leading abbreviation stays as it is.
    QTest::addRow("abbreviation keeps its capitals") << EDOTDOT << "RFS specific error"
                                                     << "RFS specific error";
    QTest::addRow("thread limit") << EAGAIN << "Resource temporarily unavailable"
                                  << "resource temporarily unavailable";
    // No errno has this value, so the text must carry the number itself.
    QTest::addRow("unknown value") << 99999 << "Unknown error 99999"
                                   << "unknown error 99999";
    QTest::addRow("negative value") << -7 << "Unknown error -7"
                                    << "unknown error -7";
}

void TstResult::system_error_text() {
    QFETCH(int, error);
    QFETCH(QString, text);
    QFETCH(QString, in_words);
    QCOMPARE(QString::fromStdString(sv::system_error_text(error)), text);
    const std::error_code code(error, std::generic_category());
    // The bare number and the same number in the generic category must read alike.
    QCOMPARE(QString::fromStdString(sv::system_error_text(code)), text);
    QCOMPARE(QString::fromStdString(sv::log::plain_reason(code)), in_words);
}

void TstResult::refused_thread_text_data() {
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("text");
    QTest::addRow("thread limit") << EAGAIN
                                  << "cannot start a thread (Resource temporarily unavailable)";
    QTest::addRow("no memory") << ENOMEM << "cannot start a thread (Cannot allocate memory)";
    QTest::addRow("unknown value") << 99999 << "cannot start a thread (Unknown error 99999)";
}

void TstResult::refused_thread_text() {
    QFETCH(int, error);
    QFETCH(QString, text);
    const std::error_code code(error, std::generic_category());
    QCOMPARE(QString::fromStdString(sv::threads::describe(code)), text);
    // Ties the message to system_error_text, so the two wordings cannot drift apart.
    QCOMPARE(QString::fromStdString(sv::threads::describe(code)),
             "cannot start a thread (" + QString::fromStdString(sv::system_error_text(code)) + ")");
}

void TstResult::failure_of_a_system_call() {
    const sv::Outcome<> failed = sv::system_failure(EPIPE);
    QVERIFY(!failed.ok());
    // make_error_code gives broken_pipe the generic category and the value EPIPE, the number
    // passed in above.
    QCOMPARE(failed.kind, std::make_error_code(std::errc::broken_pipe));
    QCOMPARE(QString::fromStdString(failed.reason), QStringLiteral("Broken pipe"));
    // A default-constructed outcome is success and carries no reason.
    const sv::Outcome<> done;
    QVERIFY(done.ok());
    QVERIFY(done.reason.empty());
}

QTEST_GUILESS_MAIN(TstResult)
#include "tst_result.moc"
