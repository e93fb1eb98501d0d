#include "core/app_paths.h"
#include "core/log_config.h"
#include "core/platform/unique_fd.h"
#include "core/single_instance.h"
#include "support/event_loop_meter.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

namespace fs = std::filesystem;
using namespace sv;
using namespace std::chrono_literals;

namespace {

// Child process: takes the guard of a role and reports the answer on stdout. A third argument
// sets how long a refused start waits for its message to be read, in milliseconds.
int run_child(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Sorvanelle");
    QCoreApplication::setApplicationName("Sorvanelle Client");
    setup_logging(false);
    const QByteArray mode = argv[1];
    SingleInstanceGuard guard(QString::fromUtf8(argv[2]));
    if (argc > 3) {
        SingleInstanceGuard::Timing timing = guard.timing();
        timing.delivery_wait = std::chrono::milliseconds(QByteArray(argv[3]).toInt());
        guard.set_timing(timing);
    }
    const bool primary = guard.acquire_or_notify();
    std::printf("result=%d\n", primary ? 1 : 0);
    if (!guard.lock_problem().isEmpty())
        std::printf("lock problem=%s\n", qPrintable(guard.lock_problem()));
    if (!guard.activation_problem().isEmpty())
        std::printf("activation problem=%s\n", qPrintable(guard.activation_problem()));
    std::fflush(stdout);
    if (mode == "--child-crash")
        ::_exit(0); // leaves the lock file behind, as a crash would
    guard.release();
    return 0;
}

// Runs a child to its end while this process's event loop goes on: a primary in this process
// still hears it, and the child waits until its message has been read.
QByteArray run_guard_child(const QString &mode, const QString &role, const QStringList &more = {}) {
    QProcess child;
    QSignalSpy finished(&child, &QProcess::finished);
    child.start(QCoreApplication::applicationFilePath(), QStringList{mode, role} + more);
    if (!finished.wait(60000)) {
        child.kill();
        child.waitForFinished(10000);
        return "timeout";
    }
    return child.readAllStandardOutput().trimmed();
}

// The channel of a role is "sorvanelle.instance.<role>"; in a directory shared by all data
// directories of the user it also carries a 12-digit digest of the lock path.
bool is_channel_name_of(const QString &path, const QString &role) {
    static const QRegularExpression digest(QStringLiteral("^\\.[0-9a-f]{12}$"));
    const QString name = QFileInfo(path).fileName();
    const QString base = QStringLiteral("sorvanelle.instance.") + role;
    return name == base ||
           (name.startsWith(base) && digest.match(name.mid(base.size())).hasMatch());
}

} // namespace

class TstSingleInstance : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void role_names_data();
    void role_names();
    void second_process_activates_first();
    void activation_text_data();
    void activation_text();
    void two_reads_two_emissions();
    void message_in_pieces_data();
    void message_in_pieces();
    void idle_client_is_closed();
    void slow_start_is_heard_data();
    void slow_start_is_heard();
    void idle_clients_never_keep_a_start_out();
    void reconnecting_holders_never_keep_a_start_out();
    void unread_message_is_a_failed_start_data();
    void unread_message_is_a_failed_start();
    void released_lock_admits_next();
    void stale_lock_taken_over();
    void roles_do_not_exclude();
    void primary_without_channel();
    void socket_path_taken_by_a_directory();
    void socket_is_private();
    void socket_path_at_qts_limit_data();
    void socket_path_at_qts_limit();
    void unusable_lock_file_data();
    void unusable_lock_file();
    void lock_dir_that_qt_cannot_name();
    void runtime_dir_without_xdg_variable();
    void full_disk_keeps_the_lock_in_place();

private:
    QByteArray _xdg_runtime_dir;
    // Whether this process has a mount namespace of its own, where a test may mount a small
    // file system (root only; elsewhere that test is skipped).
    bool _own_mounts = false;
};

void TstSingleInstance::initTestCase() {
    _own_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                  ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void TstSingleInstance::init() {
    QCoreApplication::setOrganizationName("Sorvanelle");
    QCoreApplication::setApplicationName("Sorvanelle Client");
    if (_xdg_runtime_dir.isNull())
        _xdg_runtime_dir = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", _xdg_runtime_dir);
}

void TstSingleInstance::role_names_data() {
    QTest::addColumn<QString>("app_id");
    QTest::addColumn<QString>("role");
    QTest::addRow("trimmed") << " client "
                             << "client";
    QTest::addRow("empty") << ""
                           << "sorvanelle";
    QTest::addRow("blank") << " \t "
                           << "sorvanelle";
}

void TstSingleInstance::role_names() {
    QFETCH(QString, app_id);
    QFETCH(QString, role);
    SingleInstanceGuard guard(app_id);
    QCOMPARE(guard.app_id(), role);
    QCOMPARE(guard.lock_path(),
             QString::fromStdString(
                 (get_instance_lock_dir() / (role + ".lock").toStdString()).string()));
    QVERIFY2(is_channel_name_of(guard.server_name(), role), qPrintable(guard.server_name()));
}

void TstSingleInstance::second_process_activates_first() {
    SingleInstanceGuard guard("client");
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--child", "client"});
    QVERIFY(spy.wait(20000));
    // The child waits until this instance has read its line: the loop goes on meanwhile.
    QTRY_COMPARE_WITH_TIMEOUT(child.state(), QProcess::NotRunning, 20000);
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("result=0"));
    QCOMPARE(child.exitCode(), 0);
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    // The refused instance logged why it ended.
    bool logged = false;
    for (const auto &entry : fs::directory_iterator(get_user_data_dir() / "logs"))
        logged |= test::read_file(entry.path())
                      .contains("INFO     [core.single_instance] Another instance is already "
                                "running for client");
    QVERIFY(logged);
    guard.release();
}

void TstSingleInstance::activation_text_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("emissions");
    QTest::addRow("message") << QByteArray("activate\n") << 1;
    QTest::addRow("white space around") << QByteArray(" \r\n activate \n\n") << 1;
    QTest::addRow("two in one read") << QByteArray("activate\nactivate\n") << 1;
    QTest::addRow("invalid byte dropped") << QByteArray("\xff"
                                                        "activate\n")
                                          << 1;
    QTest::addRow("character before") << QByteArray("xactivate") << 0;
    QTest::addRow("capitals") << QByteArray("ACTIVATE") << 0;
    QTest::addRow("prefix only") << QByteArray("activ") << 0;
    QTest::addRow("longer word") << QByteArray("activated") << 0;
    QTest::addRow("letters after the word") << QByteArray("activateXYZ\n") << 0;
    QTest::addRow("another line after it") << QByteArray("activate\nquit\n") << 0;
    QTest::addRow("past the byte limit")
        << QByteArray("activate") + QByteArray(SingleInstanceGuard::kMaxActivationBytes, ' ') << 0;
}

void TstSingleInstance::activation_text() {
    QFETCH(QByteArray, bytes);
    QFETCH(int, emissions);
    SingleInstanceGuard guard("text-test");
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    QLocalSocket socket;
    socket.connectToServer(guard.server_name());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(bytes);
    socket.flush();
    socket.disconnectFromServer();
    if (emissions > 0)
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), emissions, 10000);
    QTest::qWait(300); // let the server read and drop the connection: nothing more arrives
    QCOMPARE(spy.count(), emissions);
    guard.release();
}

void TstSingleInstance::two_reads_two_emissions() {
    SingleInstanceGuard guard("reads-test");
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    QLocalSocket socket;
    socket.connectToServer(guard.server_name());
    QVERIFY(socket.waitForConnected(5000));
    socket.write("activate\n");
    socket.flush();
    QVERIFY(spy.wait(10000));
    socket.write("activate\n");
    socket.flush();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 10000);
    guard.release();
}

void TstSingleInstance::message_in_pieces_data() {
    QTest::addColumn<QByteArrayList>("pieces"); // written one after another, with a pause
    QTest::addColumn<int>("emissions");
    QTest::addRow("the word split") << QByteArrayList{"acti", "vate\n"} << 1;
    QTest::addRow("the line end alone") << QByteArrayList{"activate", "\n"} << 1;
    QTest::addRow("a byte at a time")
        << QByteArrayList{"a", "c", "t", "i", "v", "a", "t", "e"} << 1;
    QTest::addRow("no line end before the client ends") << QByteArrayList{"activ", "ate"} << 1;
    QTest::addRow("another word in pieces") << QByteArrayList{"activ", "ated\n"} << 0;
    QTest::addRow("a UTF-8 character split") << QByteArrayList{"activate\xc3", "\xa9\n"} << 0;
}

void TstSingleInstance::message_in_pieces() {
    QFETCH(QByteArrayList, pieces);
    QFETCH(int, emissions);
    SingleInstanceGuard guard("pieces-test");
    guard.set_timing({10000ms, 300ms, 300ms});
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    QLocalSocket socket;
    socket.connectToServer(guard.server_name());
    QVERIFY(socket.waitForConnected(5000));
    for (const QByteArray &piece : pieces) {
        socket.write(piece);
        socket.flush();
        QTest::qWait(20); // each piece reaches the primary in a read of its own
    }
    socket.disconnectFromServer();
    if (emissions > 0)
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), emissions, 10000);
    QTest::qWait(100);
    QCOMPARE(spy.count(), emissions);
    guard.release();
}

void TstSingleInstance::idle_client_is_closed() {
    SingleInstanceGuard guard("idle-test");
    // A start that waits behind silent clients is still heard before it stops waiting.
    QVERIFY(guard.timing().client_idle < guard.timing().delivery_wait);
    guard.set_timing({50ms, 300ms, 300ms});
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    QLocalSocket socket;
    socket.connectToServer(guard.server_name());
    QVERIFY(socket.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, 10000);
    // What a client sent before it fell silent is heard, even when its line never ended.
    QLocalSocket slow;
    slow.connectToServer(guard.server_name());
    QVERIFY(slow.waitForConnected(5000));
    slow.write("activate");
    slow.flush();
    QTRY_COMPARE_WITH_TIMEOUT(slow.state(), QLocalSocket::UnconnectedState, 10000);
    QCOMPARE(spy.count(), 1);
    guard.release();
}

void TstSingleInstance::slow_start_is_heard_data() {
    QTest::addColumn<int>("idle_ms");  // the idle bound; 0 keeps the product's
    QTest::addColumn<int>("pause_ms"); // before each piece
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addRow("300 ms between connecting and writing")
        << 0 << 300 << QByteArrayList{"activate\n"};
    QTest::addRow("1 s between connecting and writing")
        << 0 << 1000 << QByteArrayList{"activate\n"};
    // Idle time counts from the last byte: the whole line takes longer than the bound.
    QTest::addRow("a line in pieces over more than the idle bound")
        << 2000 << 600 << QByteArrayList{"ac", "ti", "va", "te", "\n"};
}

void TstSingleInstance::slow_start_is_heard() {
    QFETCH(int, idle_ms);
    QFETCH(int, pause_ms);
    QFETCH(QByteArrayList, pieces);
    SingleInstanceGuard guard("slow-test");
    if (idle_ms > 0)
        guard.set_timing({std::chrono::milliseconds(idle_ms), 300ms, 300ms});
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    QLocalSocket socket;
    socket.connectToServer(guard.server_name());
    QVERIFY(socket.waitForConnected(5000));
    for (const QByteArray &piece : pieces) {
        QTest::qWait(pause_ms); // the primary's loop runs meanwhile
        QCOMPARE(socket.state(), QLocalSocket::ConnectedState);
        socket.write(piece);
        socket.flush();
    }
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
    guard.release();
}

void TstSingleInstance::idle_clients_never_keep_a_start_out() {
    // Silent clients hold every place: real starts wait their turn, are heard once the silent
    // ones have been closed for their silence, and end normally, their message read.
    SingleInstanceGuard guard("bounded-test");
    guard.set_timing({1500ms, 300ms, 300ms});
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < SingleInstanceGuard::kMaxActivationClients; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(guard.server_name());
        QVERIFY(idle.back()->waitForConnected(5000));
    }
    for (int start = 1; start <= 2; ++start) {
        QCOMPARE(run_guard_child("--child", "bounded-test", {"30000"}), QByteArray("result=0"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), start, 10000);
    }
    for (const auto &socket : idle)
        QTRY_COMPARE_WITH_TIMEOUT(socket->state(), QLocalSocket::UnconnectedState, 10000);
    guard.release();
}

void TstSingleInstance::reconnecting_holders_never_keep_a_start_out() {
    // Four clients take every place and, each time one is closed, connect again at once. A
    // start that pauses before writing still gets a place in its turn and is heard.
    SingleInstanceGuard guard("holders-test");
    guard.set_timing({1500ms, 300ms, 300ms});
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    int reconnects = 0;
    std::vector<std::unique_ptr<QLocalSocket>> holders;
    for (int i = 0; i < SingleInstanceGuard::kMaxActivationClients; ++i) {
        holders.push_back(std::make_unique<QLocalSocket>());
        QLocalSocket *holder = holders.back().get();
        connect(holder, &QLocalSocket::disconnected, holder, [&guard, &reconnects, holder] {
            ++reconnects;
            QTimer::singleShot(0, holder,
                               [&guard, holder] { holder->connectToServer(guard.server_name()); });
        });
        holder->connectToServer(guard.server_name());
        QVERIFY(holder->waitForConnected(5000));
    }
    QLocalSocket start;
    start.connectToServer(guard.server_name());
    QVERIFY(start.waitForConnected(5000));
    QTest::qWait(1000);
    start.write("activate\n");
    start.flush();
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(reconnects >= SingleInstanceGuard::kMaxActivationClients, 20000);
    for (const auto &holder : holders)
        holder->disconnect();
    guard.release();
}

void TstSingleInstance::unread_message_is_a_failed_start_data() {
    // How the process that holds the lock treats a later start's connection.
    QTest::addColumn<QString>("primary");
    QTest::addColumn<QByteArray>("answer"); // the later start's report
    QTest::addRow("closes it without reading")
        << "close" << QByteArray("result=0\nactivation problem=");
    QTest::addRow("never takes it")
        << "hung"
        << QByteArray("result=0\nactivation problem=the running instance did not read the "
                      "message within 0.5 seconds");
    QTest::addRow("reads the line, then closes it") << "read" << QByteArray("result=0");
}

void TstSingleInstance::unread_message_is_a_failed_start() {
    QFETCH(QString, primary);
    QFETCH(QByteArray, answer);
    const QString role = QStringLiteral("deaf");
    SingleInstanceGuard probe(role);
    QLockFile holder(probe.lock_path());
    QVERIFY(holder.tryLock(0));
    QLocalServer::removeServer(probe.server_name());
    QLocalServer server;
    // A hung process: its socket listens, and no connection is ever taken from the system.
    sv::platform::UniqueFd hung;
    if (primary == "hung") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QVERIFY(QDir::isAbsolutePath(probe.server_name()));
        const QByteArray path = QFile::encodeName(probe.server_name());
        QVERIFY(path.size() < qsizetype(sizeof address.sun_path));
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        hung = sv::platform::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        QCOMPARE(::bind(hung.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        QCOMPARE(::listen(hung.get(), 4), 0);
    } else {
        QVERIFY(server.listen(probe.server_name()));
    }
    QByteArray heard;
    connect(&server, &QLocalServer::newConnection, &server, [&] {
        while (QLocalSocket *socket = server.nextPendingConnection()) {
            if (primary == "close") {
                socket->abort();
            } else if (primary == "read") {
                connect(socket, &QLocalSocket::readyRead, socket,
                        [&heard, socket] { heard += socket->readAll(); });
                connect(socket, &QLocalSocket::disconnected, socket, [&heard, socket] {
                    heard += socket->readAll();
                    socket->abort();
                });
            }
        }
    });
    const QByteArray report = run_guard_child("--child", role, {"500"});
    QVERIFY2(report.startsWith(answer), report.constData());
    if (primary == "read")
        QCOMPARE(heard, QByteArray("activate\n"));
    server.close();
    hung.reset();
    QFile::remove(probe.server_name());
    holder.unlock();
}

void TstSingleInstance::released_lock_admits_next() {
    SingleInstanceGuard guard("client");
    QVERIFY(guard.acquire_or_notify());
    guard.release();
    guard.release(); // a second release changes nothing
    QCOMPARE(run_guard_child("--child", "client"), QByteArray("result=1"));
}

void TstSingleInstance::stale_lock_taken_over() {
    QCOMPARE(run_guard_child("--child-crash", "stale"), QByteArray("result=1"));
    QVERIFY(fs::exists(get_instance_lock_dir() / "stale.lock"));
    SingleInstanceGuard guard("stale");
    QVERIFY(guard.acquire_or_notify());
    guard.release();
}

void TstSingleInstance::roles_do_not_exclude() {
    SingleInstanceGuard client("client");
    SingleInstanceGuard server("server");
    QVERIFY(client.acquire_or_notify());
    QVERIFY(server.acquire_or_notify());
    QVERIFY(client.server_name() != server.server_name());
    client.release();
    server.release();
}

void TstSingleInstance::primary_without_channel() {
    // A lock held with no one listening: the later instance gives up quickly, says so and ends.
    QLockFile holder(QString::fromStdString((get_instance_lock_dir() / "silent.lock").string()));
    QVERIFY(holder.tryLock(0));
    test::LogCapture capture("core.single_instance");
    SingleInstanceGuard guard("silent");
    sv::test::StallTimer call;
    QVERIFY(!guard.acquire_or_notify());
    QVERIFY2(call.elapsed_ms() < 5000, qPrintable(QString::number(call.elapsed_ms())));
    QVERIFY(guard.lock_problem().isEmpty());
    QVERIFY(!guard.activation_problem().isEmpty());
    QCOMPARE(capture.count(spdlog::level::info, "Another instance is already running for silent"),
             1);
    QCOMPARE(capture.count(spdlog::level::err, "Single-instance activation notify failed: " +
                                                   guard.activation_problem().toStdString()),
             1);
    holder.unlock();
}

void TstSingleInstance::socket_path_taken_by_a_directory() {
    // Something that is no socket sits where the activation socket goes: it is said, with the
    // reason, and left alone; the instance runs without channel, and a later start says that it
    // could not reach it.
    const QString role = QStringLiteral("planted");
    SingleInstanceGuard probe(role);
    const QString socket_file = probe.server_name();
    QVERIFY(QDir::isAbsolutePath(socket_file));
    QVERIFY(QDir().mkpath(socket_file + "/inside"));
    test::LogCapture capture("core.single_instance");
    SingleInstanceGuard guard(role);
    QVERIFY(guard.acquire_or_notify());
    QVERIFY(guard.socket_path().isEmpty());
    QCOMPARE(capture.count(spdlog::level::warn,
                           "Could not listen for single-instance activation: " +
                               socket_file.toStdString() + ": the path is not a socket"),
             1);
    QVERIFY(QFileInfo::exists(socket_file + "/inside"));
    QCOMPARE(run_guard_child("--child", role),
             QByteArray("result=0\nactivation problem=cannot reach the running instance: "
                        "connection refused"));
    guard.release();
    QVERIFY(QDir(socket_file).removeRecursively());
}

void TstSingleInstance::socket_is_private() {
    SingleInstanceGuard guard("private-test");
    QVERIFY(guard.acquire_or_notify());
    struct stat st {};
    QVERIFY2(is_channel_name_of(guard.socket_path(), "private-test"),
             qPrintable(guard.socket_path()));
    QCOMPARE(::stat(guard.socket_path().toUtf8().constData(), &st), 0);
    QVERIFY(S_ISSOCK(st.st_mode));
    QCOMPARE(st.st_mode & 077, 0u);
    guard.release();
}

void TstSingleInstance::socket_path_at_qts_limit_data() {
    QTest::addColumn<int>("length"); // of the socket path in the runtime directory, in bytes
    QTest::addColumn<bool>("in_runtime_dir");
    QTest::addRow("106 bytes: the runtime directory") << 106 << true;
    QTest::addRow("107 bytes: the next private directory") << 107 << false;
}

void TstSingleInstance::socket_path_at_qts_limit() {
    QFETCH(int, length);
    QFETCH(bool, in_runtime_dir);
    // A private runtime directory whose socket path comes to exactly `length` bytes.
    const QString base = QStringLiteral("sorvanelle.instance.boundary");
    const QString root = QDir::tempPath() + "/rt";
    const int padding = length - int(root.toUtf8().size()) - 1 - int(base.size()) - 1;
    if (padding < 1)
        QSKIP("the temporary directory's path is too long for this case");
    const QString runtime = root + "/" + QString(padding, QChar('x'));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    QCOMPARE(int((runtime + "/" + base).toUtf8().size()), length);

    SingleInstanceGuard guard("boundary");
    QCOMPARE(guard.server_name().startsWith(runtime + "/"), in_runtime_dir);
    QVERIFY(guard.server_name().toUtf8().size() <= 106);
    QSignalSpy spy(&guard, &SingleInstanceGuard::activationRequested);
    QVERIFY(guard.acquire_or_notify());
    QVERIFY2(!guard.socket_path().isEmpty(), "the primary has an activation channel");
    // A later start of the role reaches it.
    QCOMPARE(run_guard_child("--child", "boundary"), QByteArray("result=0"));
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 10000);
    guard.release();
}

void TstSingleInstance::unusable_lock_file_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");
    QTest::addRow("a directory in its place") << "directory"
                                              << "the path is not a regular file";
    QTest::addRow("an empty file") << "empty"
                                   << "it names no owner (remove it if no instance is running)";
    // The system's own reason, in its words.
    QTest::addRow("a name too long for the file system") << "long"
                                                         << "file name too long";
}

void TstSingleInstance::unusable_lock_file() {
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    const QString role = kind == "long" ? QString(300, QLatin1Char('r')) : QStringLiteral("broken");
    const fs::path lock = get_instance_lock_dir() / (role + ".lock").toStdString();
    std::error_code ec; // a name too long cannot even be looked at
    fs::remove_all(lock, ec);
    if (kind == "directory")
        fs::create_directories(lock / "inside");
    else if (kind == "empty")
        test::write_file(lock, "");
    test::LogCapture capture("core.single_instance");

    SingleInstanceGuard guard(role);
    QVERIFY(!guard.acquire_or_notify());
    QCOMPARE(guard.lock_problem(), problem);
    const std::string expected =
        "Cannot use the single-instance lock file " + lock.string() + ": " + problem.toStdString();
    QCOMPARE(capture.count(spdlog::level::err, expected), 1);
    QCOMPARE(capture.count(spdlog::level::info, "Another instance is already running"), 0);
    fs::remove_all(lock, ec);
    if (kind == "long")
        return;

    // A lock held by another instance is no problem of the file.
    QLockFile holder(QString::fromStdString(lock.string()));
    QVERIFY(holder.tryLock(0));
    SingleInstanceGuard refused(role);
    QVERIFY(!refused.acquire_or_notify());
    QVERIFY(refused.lock_problem().isEmpty());
    holder.unlock();
}

void TstSingleInstance::lock_dir_that_qt_cannot_name() {
    // Qt spells a name that is not UTF-8 differently, so its lock file would land beside the
    // directory: the lock takes the directory's temporary fallback instead, and says why.
    QTemporaryDir root;
    const QByteArray data_home = QFile::encodeName(root.path()) + "/data-\xff";
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", data_home);
    start_reporting_directory_fallbacks();
    test::LogCapture capture("app_paths");
    {
        SingleInstanceGuard guard("bytes");
        const fs::path fallback = temp_fallback_root() / "runtime" / "locks";
        QCOMPARE(guard.lock_path(), qt_path(fallback / "bytes.lock"));
        QVERIFY(guard.acquire_or_notify());
        QVERIFY(fs::is_regular_file(fallback / "bytes.lock"));
        guard.release();
        const fs::path preferred =
            fs::path(data_home.toStdString()) / "Sorvanelle Client" / "runtime" / "locks";
        QVERIFY(fs::is_directory(preferred));
        QCOMPARE(capture.count(spdlog::level::warn,
                               "Cannot use " + log::escaped(preferred.native()) +
                                   ": its name is not UTF-8, which a Qt lock file cannot use; "
                                   "using " +
                                   fallback.string() + " instead"),
                 1);
    }
    qputenv("XDG_DATA_HOME", saved);
    for (const auto &entry : fs::recursive_directory_iterator(root.path().toStdString()))
        QVERIFY2(entry.path().native().find("\xef\xbf\xbd") == std::string::npos,
                 entry.path().c_str());
    fs::remove_all(data_home.toStdString()); // Qt cannot name it to remove it
}

void TstSingleInstance::runtime_dir_without_xdg_variable() {
    qunsetenv("XDG_RUNTIME_DIR");
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { warnings << text; });
    SingleInstanceGuard guard("no-xdg");
    const bool primary = guard.acquire_or_notify();
    qInstallMessageHandler(previous);
    QVERIFY(primary);
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    // The socket lies in a private directory of ours.
    const fs::path dir = fs::path(guard.socket_path().toStdString()).parent_path();
    struct stat st {};
    QCOMPARE(::stat(dir.c_str(), &st), 0);
    QCOMPARE(st.st_uid, ::geteuid());
    QCOMPARE(st.st_mode & 0777, 0700u);
    QVERIFY(dir == user_runtime_dir() || dir == get_instance_lock_dir() ||
            dir == temp_fallback_root() || dir == short_socket_dir());
    guard.release();
}

void TstSingleInstance::full_disk_keeps_the_lock_in_place() {
    if (!_own_mounts)
        QSKIP("no mount namespace of our own (needs root)");
    // The data home lies on a small file system: 64 KiB and 64 inodes.
    QTemporaryDir root;
    const fs::path data_home = fs::path(root.path().toStdString()) / "data";
    fs::create_directories(data_home);
    QCOMPARE(::mount("tmpfs", data_home.c_str(), "tmpfs", 0, "size=64k,nr_inodes=64,mode=0700"), 0);
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(data_home.string()));
    const fs::path locks = data_home / "Sorvanelle Client" / "runtime" / "locks";

    // An instance runs; then the disk fills up. A later start finds its lock where it was, and
    // is turned away, however full the disk.
    const auto fill = [&data_home] {
        std::ofstream filler(data_home / "filler", std::ios::binary | std::ios::app);
        const std::string block(4096, 'x');
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i)
            filler.flush();
    };
    {
        SingleInstanceGuard first("full");
        QVERIFY(first.acquire_or_notify());
        QCOMPARE(first.lock_path(), qt_path(locks / "full.lock"));
        fill();
        QCOMPARE(run_guard_child("--child", "full"), QByteArray("result=0"));
        first.release();
    }
    fill(); // the room the released lock file gave back

    // With no instance running, a start on the full disk cannot write its lock, and says why.
    QCOMPARE(run_guard_child("--child", "full"),
             QByteArray("result=0\nlock problem=no space left on device"));

    // Nor is the lock taken elsewhere when its directory cannot even be made: every inode used.
    fs::remove_all(data_home / "Sorvanelle Client");
    for (int i = 0; i < 64; ++i) {
        std::error_code ec;
        fs::create_directory(data_home / ("d" + std::to_string(i)), ec);
        if (ec)
            break;
    }
    {
        test::LogCapture capture("core.single_instance");
        SingleInstanceGuard guard("full");
        QVERIFY(!guard.acquire_or_notify());
        QCOMPARE(guard.lock_problem(), QStringLiteral("no space left on device"));
        QCOMPARE(capture.count(spdlog::level::err, "Cannot use the single-instance lock file " +
                                                       (locks / "full.lock").string() +
                                                       ": no space left on device"),
                 1);
        QVERIFY(!fs::exists(temp_fallback_root() / "runtime" / "locks" / "full.lock"));
    }
    qputenv("XDG_DATA_HOME", saved);
    ::umount2(data_home.c_str(), MNT_DETACH);
}

int main(int argc, char **argv) {
    if (argc > 2 && QByteArray(argv[1]).startsWith("--child"))
        return run_child(argc, argv);
    QCoreApplication app(argc, argv);
    TstSingleInstance test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_single_instance.moc"
