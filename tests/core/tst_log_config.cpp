/*
 * Checks where a session's log file goes, what its lines look like, which old logs are pruned, and
 * how a later run learns that an earlier one crashed, using real files and processes. Logging
 * state, the environment and the application name belong to the whole process, so init() and
 * cleanup() reset logging around each test, and init() points the user directories into a new
 * temporary root. Tests that need a second process start this same executable with a mode
 * argument, which main() hands to run_child() before Qt Test sees it. Those children get the same
 * directories, so the parent can read the files they leave.
 */
#include "core/app_paths.h"
#include "core/log_config.h"
#include "core/logging.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace sv;

namespace {

// Changes the environment of this process, so it has to run before set-up reads the directories.
// Just the tmp directory is created here: the data directory stays missing, which lets a test
// prove that nothing made it before set-up.
void point_user_dirs_at(const QString &root) {
    qputenv("XDG_DATA_HOME", (root + "/data").toUtf8());
    qputenv("TMPDIR", (root + "/tmp").toUtf8());
    fs::create_directories((root + "/tmp").toStdString());
}

// A larger minutes_ago means an older file. Pruning goes by age, so tests give files distinct
// times here instead of waiting between writes.
void set_mtime(const fs::path &path, int minutes_ago) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

// Child modes run in a separate process so stderr and the terminate path can be observed.
int run_child(const QString &mode, int argc, char **argv) {
    // The names are set before logging because the log directory is built from the application
    // name: the parent looks for the child's files under "data/Sorvanelle Client".
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Sorvanelle");
    QCoreApplication::setApplicationName("Sorvanelle Client");
    setup_logging(false);
    install_excepthook();
    // Nothing catches this, so it leaves main() and ends in std::terminate, the path the installed
    // handler has to report on.
    if (mode == "--throw")
        throw std::runtime_error("boom in child");
    if (mode == "--flood") {
        // A megabyte warning from Qt code, a hundred times; the process then simply ends.
        const QByteArray huge(1 << 20, 'q');
        // Nothing is flushed by hand after the loop, so the last repeat count reaches the sinks
        // only if ending the process writes it.
        for (int i = 0; i < 100; ++i)
            qWarning("%s", huge.constData());
    }
    if (mode == "--hold") {
        // A live session: reports its log file, then runs until its stdin closes.
        std::printf("%s\n", get_log_file()->c_str());
        // stdout is a pipe here and therefore fully buffered. Without the flush the path would
        // stay in this process and the parent's wait for a line would time out.
        std::fflush(stdout);
        char buffer[16];
        // fread blocks until the buffer is full or stdin ends, and returns 0 once the parent has
        // closed its end. That keeps the session alive for as long as the parent wants.
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
        }
    }
    return 0;
}

} // namespace

class TstLogConfig : public QObject {
    Q_OBJECT
private slots:
    // Under this umask a plain create gives 0644 files and 0755 directories, so the 0600 and 0700
    // checks pass only if the logging code narrows the modes itself, whatever the caller's shell
    // had set.
    void initTestCase() { ::umask(022); }
    void init();
    void cleanup();
    void before_setup_nothing_happens();
    void session_file_and_line_format();
    void second_setup_changes_nothing();
    void verbose_writes_debug();
    void qt_messages_reach_the_log();
    void falls_back_to_private_temp();
    void cleanup_keeps_newest_twenty();
    void cleanup_ignores_other_names();
    void cleanup_spares_live_session_logs();
    void files_are_private();
    void app_slug_data();
    void app_slug();
    void marker_content();
    void marker_crash_detection_data();
    void marker_crash_detection();
    void marker_live_process();
    void crashed_session_log_data();
    void crashed_session_log();
    void unhandled_exception_logged();
    void flood_stays_small_on_both_sinks();

private:
    // Built from _root, so it is valid only once init() has run. It must match the directory that
    // set-up derives from the environment and the application name.
    fs::path data_dir() const {
        return fs::path(_root->path().toStdString()) / "data" / "Sorvanelle Client";
    }
    // Owns the test's directory tree. It outlives cleanup() and is replaced by the next init(),
    // which deletes the old tree after logging has been reset.
    std::unique_ptr<QTemporaryDir> _root;
};

// The application name is set again for each test because app_slug() and
// second_setup_changes_nothing() change it, and it decides both the directory and the marker's
// name.
void TstLogConfig::init() {
    internal::reset_logging_for_tests();
    _root = std::make_unique<QTemporaryDir>();
    point_user_dirs_at(_root->path());
    QCoreApplication::setApplicationName("Sorvanelle Client");
}

void TstLogConfig::cleanup() {
    internal::reset_logging_for_tests();
}

// Before set-up only get_log_dir() throws. The other calls have to stay quiet, and the marker
// calls must not create the data directory as a side effect.
void TstLogConfig::before_setup_nothing_happens() {
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, get_log_dir());
    QVERIFY(!get_log_file());
    write_session_marker();
    remove_session_marker();
    QVERIFY(!session_crashed());
    QVERIFY(!get_crashed_session_log());
    QVERIFY(!fs::exists(data_dir()));
}

void TstLogConfig::session_file_and_line_format() {
    const fs::path dir = setup_logging(false);
    QCOMPARE(dir, data_dir() / "logs");
    QCOMPARE(get_log_dir(), dir);
    const auto file = get_log_file();
    QVERIFY(file);
    QCOMPARE(file->parent_path(), dir);
    QVERIFY(QRegularExpression("^sorvanelle-\\d{8}-\\d{6}\\.log$")
                .match(QString::fromStdString(file->filename().string()))
                .hasMatch());
    log::get("remote.protocol")->info("hello {}", 42);
    // Set-up without verbose drops debug records, so this line must add nothing to the count of
    // lines below.
    log::get("remote.protocol")->debug("not in the file");
    log::get("sorvanelle.crash")->critical("critical line");
    const QList<QByteArray> lines = test::read_file(*file).split('\n');
    QCOMPARE(lines.size(), 3); // two records and the final line feed
    // The level is padded to eight characters and followed by a space: INFO takes four more blanks
    // and the separator, while CRITICAL fills the width and takes only the separator.
    QVERIFY2(QRegularExpression(
                 R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO     \[remote\.protocol\] hello 42$)")
                 .match(QString::fromUtf8(lines[0]))
                 .hasMatch(),
             lines[0].constData());
    QVERIFY2(QRegularExpression(R"(^\S+ \S+ CRITICAL \[sorvanelle\.crash\] critical line$)")
                 .match(QString::fromUtf8(lines[1]))
                 .hasMatch(),
             lines[1].constData());
}

void TstLogConfig::second_setup_changes_nothing() {
    const fs::path first = setup_logging(false);
    const auto file = get_log_file();
    // Both inputs differ from the first call: another name would lead to another directory, and
    // true would let debug records through. The first set-up has to win on both.
    QCoreApplication::setApplicationName("Other");
    QCOMPARE(setup_logging(true), first);
    log::get("x")->info("once");
    log::get("x")->debug("still filtered");
    QCOMPARE(test::read_file(*file).count("once"), 1);
    QCOMPARE(test::read_file(*file).count("still filtered"), 0);
}

void TstLogConfig::verbose_writes_debug() {
    setup_logging(true);
    log::get("client_app.session")->debug("debug record");
    QVERIFY(
        test::read_file(*get_log_file()).contains("DEBUG    [client_app.session] debug record"));
}

void TstLogConfig::qt_messages_reach_the_log() {
    setup_logging(false);
    qWarning("a warning from Qt code");
    QVERIFY(test::read_file(*get_log_file()).contains("WARNING  [qt] a warning from Qt code"));
}

void TstLogConfig::falls_back_to_private_temp() {
    fs::create_directories(data_dir());
    // A regular file in the directory's place makes set-up fail for root too, which removing write
    // permission would not.
    test::write_file(data_dir() / "logs", "a file where the directory should be");
    const fs::path dir = setup_logging(false);
    const fs::path expected = fs::path(_root->path().toStdString()) / "tmp" / "Sorvanelle" / "logs";
    QCOMPARE(dir, expected);
    QCOMPARE(get_log_file()->parent_path(), expected);
    struct stat st {};
    // The mode is checked on the "Sorvanelle" directory above "logs": a temporary directory may be
    // shared with other users, so this level is what keeps them out.
    QCOMPARE(::stat(expected.parent_path().c_str(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0700u);
    // The session's log says why its usual place was not used.
    QVERIFY(test::read_file(*get_log_file())
                .contains("WARNING  [root] Could not open a log file in " +
                          QByteArray::fromStdString((data_dir() / "logs").string()) +
                          ": not a directory\n"));
}

void TstLogConfig::cleanup_keeps_newest_twenty() {
    const fs::path logs = data_dir() / "logs";
    fs::create_directories(logs);
    // With the session's own log this makes 25 files for a limit of 20. The session's log is the
    // newest, so 19 old ones stay (0 to 18, aged 100 to 118 minutes) and five go (19 to 23).
    for (int i = 0; i < 24; ++i) {
        const fs::path f = logs / ("sorvanelle-old-" + std::to_string(i) + ".log");
        test::write_file(f, "x");
        set_mtime(f, 100 + i); // file 23 is the oldest
    }
    const auto count_logs = [&logs] {
        int n = 0;
        for (const auto &entry : fs::directory_iterator(logs))
            n += entry.path().extension() == ".log";
        return n;
    };
    setup_logging(false);
    // Set-up alone deletes nothing: only an instance that holds the lock prunes.
    QCOMPARE(count_logs(), 25);
    prune_session_logs();
    QCOMPARE(count_logs(), 20);
    QVERIFY(fs::exists(*get_log_file()));
    for (int i = 0; i < 19; ++i)
        QVERIFY(fs::exists(logs / ("sorvanelle-old-" + std::to_string(i) + ".log")));
    for (int i = 19; i < 24; ++i)
        QVERIFY(!fs::exists(logs / ("sorvanelle-old-" + std::to_string(i) + ".log")));
}

void TstLogConfig::cleanup_ignores_other_names() {
    const fs::path logs = data_dir() / "logs";
    fs::create_directories(logs);
    // Near misses of the log name: a marker, a capital letter, a suffix after ".log" and another
    // prefix. At 1000 minutes they are older than the matching files, so they would go first if
    // they matched.
    const char *others[] = {".session_active-sorvanelle-client", "Sorvanelle-a.log",
                            "sorvanelle-a.log.1", "other.log"};
    for (const char *name : others) {
        test::write_file(logs / name, "x");
        set_mtime(logs / name, 1000);
    }
    // These are 21 matching files, one over the limit, so number 20 goes, at 30 minutes the
    // oldest. Number 19 staying shows that the four other names do not count towards the limit.
    for (int i = 0; i < 21; ++i) {
        test::write_file(logs / ("sorvanelle-" + std::to_string(i) + ".log"), "x");
        set_mtime(logs / ("sorvanelle-" + std::to_string(i) + ".log"), 10 + i);
    }
    internal::cleanup_old_sessions(logs);
    for (const char *name : others)
        QVERIFY2(fs::exists(logs / name), name);
    QVERIFY(!fs::exists(logs / "sorvanelle-20.log"));
    QVERIFY(fs::exists(logs / "sorvanelle-19.log"));
    internal::cleanup_old_sessions(logs / "missing"); // no directory: nothing happens
}

// The live log has to belong to another running process, so a child in hold mode owns it while
// this process prunes.
void TstLogConfig::cleanup_spares_live_session_logs() {
    QProcess session;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", _root->path() + "/data");
    env.insert("TMPDIR", _root->path() + "/tmp");
    session.setProcessEnvironment(env);
    session.start(QCoreApplication::applicationFilePath(), {"--hold"});
    QVERIFY(session.waitForStarted(10000));
    // The child prints its path after set-up, so a complete line also means that its log file
    // exists and may be given an old time.
    QTRY_VERIFY_WITH_TIMEOUT(session.canReadLine(), 20000);
    const fs::path live = session.readLine().trimmed().toStdString();
    const fs::path logs = live.parent_path();
    QCOMPARE(logs, data_dir() / "logs");
    // By age alone this log would be the first to go, as the others are 100 to 123 minutes old.
    // Only its running session can save it.
    set_mtime(live, 500); // the oldest of all
    for (int i = 0; i < 24; ++i) {
        const fs::path f = logs / ("sorvanelle-old-" + std::to_string(i) + ".log");
        test::write_file(f, "x");
        set_mtime(f, 100 + i);
    }
    internal::cleanup_old_sessions(logs);
    // The live log stays and counts among the 20; the five oldest others go instead.
    QVERIFY(fs::exists(live));
    for (int i = 0; i < 19; ++i)
        QVERIFY(fs::exists(logs / ("sorvanelle-old-" + std::to_string(i) + ".log")));
    for (int i = 19; i < 24; ++i)
        QVERIFY(!fs::exists(logs / ("sorvanelle-old-" + std::to_string(i) + ".log")));

    // Once its session has ended, it is an old log like any other.
    session.closeWriteChannel();
    // The process must be gone before pruning runs again, or its log would still count as live.
    QVERIFY(session.waitForFinished(20000));
    // Twenty logs were left, so this one makes 21 and exactly one must go: the former live log, at
    // 500 minutes the oldest.
    test::write_file(logs / "sorvanelle-new.log", "x");
    internal::cleanup_old_sessions(logs);
    QVERIFY(!fs::exists(live));
    QVERIFY(fs::exists(logs / "sorvanelle-old-0.log"));
}

void TstLogConfig::files_are_private() {
    const fs::path dir = setup_logging(false);
    write_session_marker();
    // A failed stat gives 01000, a bit outside the 0777 mask. It can equal no expected mode, so a
    // missing file fails the comparison instead of passing unseen.
    const auto mode = [](const fs::path &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000u;
    };
    QCOMPARE(mode(data_dir()), 0700u);
    QCOMPARE(mode(dir), 0700u);
    QCOMPARE(mode(*get_log_file()), 0600u);
    QCOMPARE(mode(*internal::marker_path()), 0600u);
    remove_session_marker();
}

// The rows show the rules: letters become lower case, also outside ASCII, runs of other characters
// become one hyphen, and none stay at the ends. A name with nothing left gives "app", so the
// marker's name has no empty part.
void TstLogConfig::app_slug_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("slug");
    QTest::addRow("client") << "Sorvanelle Client"
                            << "sorvanelle-client";
    QTest::addRow("runs of separators") << " My--App 2 "
                                        << "my-app-2";
    QTest::addRow("non-ascii letters") << QString::fromUtf8("\u00dcn\u00efcode \u00d1ame")
                                       << QString::fromUtf8("\u00fcn\u00efcode-\u00f1ame");
    QTest::addRow("punctuation only") << "***"
                                      << "app";
}

void TstLogConfig::app_slug() {
    QFETCH(QString, name);
    QFETCH(QString, slug);
    QCoreApplication::setApplicationName(name);
    QCOMPARE(QString::fromStdString(internal::app_slug()), slug);
}

void TstLogConfig::marker_content() {
    setup_logging(false);
    const fs::path marker = data_dir() / "logs" / ".session_active-sorvanelle-client";
    QCOMPARE(internal::marker_path(), std::optional<fs::path>(marker));
    write_session_marker();
    const QList<QByteArray> lines = test::read_file(marker).split('\n');
    // Three lines, each ended by a line feed, split into four parts, the last one empty.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], "pid=" + QByteArray::number(::getpid()));
    QVERIFY2(QRegularExpression(R"(^started=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$)")
                 .match(QString::fromUtf8(lines[1]))
                 .hasMatch(),
             lines[1].constData());
    QCOMPARE(lines[2], "logfile=" + QByteArray::fromStdString(get_log_file()->filename().string()));
    QCOMPARE(lines[3], QByteArray());
    // Our own pid counts as left behind: the marker is only meaningful to a later session.
    QVERIFY(session_crashed());
    QCOMPARE(get_crashed_session_log(), get_log_file());
    remove_session_marker();
    QVERIFY(!fs::exists(marker));
    // Removing a marker that is already gone must do no harm.
    remove_session_marker();
    QVERIFY(!session_crashed());
}

// A marker means a crash unless it names a running process, so content that cannot be read as a
// pid counts as one. Only the first pid line decides: "12ab" followed by a valid "pid=1" is still
// a crash.
void TstLogConfig::marker_crash_detection_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("crashed");
    QTest::addRow("no pid line") << QByteArray("started=x\n") << true;
    QTest::addRow("zero pid") << QByteArray("pid=0\n") << true;
    QTest::addRow("negative pid") << QByteArray("pid=-5\n") << true;
    QTest::addRow("letters then valid") << QByteArray("pid=12ab\npid=1\n") << true;
    // Pid 1 exists on any running Linux system, so these rows need no process of their own.
    QTest::addRow("pid 1 is alive") << QByteArray("pid=1\n") << false;
    QTest::addRow("pid 1 with blanks and crlf") << QByteArray("pid= 1 \r\nstarted=x\r\n") << false;
    // The pid line alone would name a live process. The invalid byte after it makes the whole
    // marker unreadable.
    QTest::addRow("not utf-8") << QByteArray("pid=1\n\xff\n") << true;
    QTest::addRow("pid beyond range") << QByteArray("pid=99999999999999\n") << true;
}

void TstLogConfig::marker_crash_detection() {
    QFETCH(QByteArray, content);
    QFETCH(bool, crashed);
    setup_logging(false);
    test::write_file(*internal::marker_path(), content);
    QCOMPARE(session_crashed(), crashed);
}

void TstLogConfig::marker_live_process() {
    setup_logging(false);
    QProcess sleeper;
    sleeper.start("sleep", {"30"});
    QVERIFY(sleeper.waitForStarted());
    test::write_file(*internal::marker_path(),
                     "pid=" + QByteArray::number(sleeper.processId()) + "\n");
    QVERIFY(!session_crashed());
    sleeper.kill();
    // This also reaps the child. A killed process that has not been reaped still holds its pid and
    // could pass for a live one.
    sleeper.waitForFinished();
    QVERIFY(session_crashed());
}

// The marker's file name is accepted only as a plain name inside the log directory, with blanks
// around it dropped. Only the first logfile line counts, even when a later one names a file that
// exists.
void TstLogConfig::crashed_session_log_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("expected"); // file name in the log dir, or empty for absent
    QTest::addRow("names existing file") << QByteArray("pid=1\nlogfile= old.log \n") << "old.log";
    QTest::addRow("pruned file") << QByteArray("logfile=gone.log\n") << "";
    QTest::addRow("first line only") << QByteArray("logfile=gone.log\nlogfile=old.log\n") << "";
    QTest::addRow("no logfile line") << QByteArray("pid=1\n") << "";
    QTest::addRow("path separator ignored") << QByteArray("logfile=../data.txt\n") << "";
    QTest::addRow("absolute ignored") << QByteArray("logfile=/etc/passwd\n") << "";
    QTest::addRow("parent ignored") << QByteArray("logfile=..\n") << "";
}

void TstLogConfig::crashed_session_log() {
    QFETCH(QByteArray, content);
    QFETCH(QString, expected);
    const fs::path logs = setup_logging(false);
    test::write_file(logs / "old.log", "x");
    // This is the target of the "../data.txt" row. Because it exists, an empty result there comes
    // from refusing the path, not from a missing file.
    test::write_file(logs.parent_path() / "data.txt", "x");
    test::write_file(*internal::marker_path(), content);
    const auto found = get_crashed_session_log();
    if (expected.isEmpty())
        QVERIFY(!found);
    else
        QCOMPARE(found, std::optional<fs::path>(logs / expected.toStdString()));
}

void TstLogConfig::unhandled_exception_logged() {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", _root->path() + "/data");
    env.insert("TMPDIR", _root->path() + "/tmp");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"--throw"});
    QVERIFY(child.waitForFinished(30000));
    // An abort shows as a crash exit, but a non-zero code is accepted too. What matters is that
    // the failure does not look like a normal end.
    QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
    const QByteArray err = child.readAllStandardError();
    // The console writes "LEVEL logger: text", while the file puts the logger in brackets, so the
    // two sinks are searched for different strings.
    QVERIFY2(err.contains("CRITICAL sorvanelle.crash: Unhandled exception\n"), err.constData());
    // In plain words: what failed, and the kind of the exception after it.
    QVERIFY2(
        err.contains("Unhandled exception\nboom in child (exception type std::runtime_error)\n"),
        err.constData());
    // The previous handler still runs (the runtime's own report follows ours).
    QVERIFY2(err.contains("terminate called"), err.constData());
    // The child does not report its log's name in this mode, so each file in the directory is
    // searched.
    bool in_file = false;
    for (const auto &entry : fs::directory_iterator(data_dir() / "logs"))
        in_file |= test::read_file(entry.path())
                       .contains("CRITICAL [sorvanelle.crash] Unhandled exception");
    QVERIFY(in_file);
}

void TstLogConfig::flood_stays_small_on_both_sinks() {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_DATA_HOME", _root->path() + "/data");
    env.insert("TMPDIR", _root->path() + "/tmp");
    child.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    child.start(QCoreApplication::applicationFilePath(), {"--flood"});
    QVERIFY(child.waitForFinished(60000));
    // Rounded up to whole seconds: 2300 ms counts as 3. The size limit below then allows 4 * 4400
    // = 17600 bytes for each sink.
    const qint64 seconds = timer.elapsed() / 1000 + 1;
    QCOMPARE(child.exitCode(), 0);
    // 100 MB were logged; each sink got the line cut to 4 KiB once a second (however long a
    // loaded machine takes for the flood) and a count of the rest, the last count written as the
    // process ended.
    const QByteArray err = child.readAllStandardError();
    QByteArray file;
    for (const auto &entry : fs::directory_iterator(data_dir() / "logs"))
        if (entry.path().extension() == ".log")
            file = test::read_file(entry.path());
    for (const QByteArray &text : {err, file}) {
        QVERIFY2(text.size() < (seconds + 1) * 4400, QByteArray::number(text.size()).constData());
        // The count is the megabyte less the part kept: 1048576 - 4096 = 1044480.
        QVERIFY2(text.contains("qqqq\u2026 [1044480 more bytes]\n"), text.left(300).constData());
        QVERIFY2(text.contains("qt: Last message repeated ") ||
                     text.contains("[qt] Last message repeated "),
                 text.right(300).constData());
    }
}

int main(int argc, char **argv) {
    // The modes are caught here because Qt Test would reject them as unknown options. Each mode
    // that a test passes to a child must be listed, or the child would not reach run_child().
    if (argc > 1 && (QByteArray(argv[1]) == "--throw" || QByteArray(argv[1]) == "--hold" ||
                     QByteArray(argv[1]) == "--flood"))
        return run_child(QString::fromUtf8(argv[1]), argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Sorvanelle");
    TstLogConfig test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_log_config.moc"
