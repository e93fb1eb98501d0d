// The platform kit's calls, in whichever form the build chose (Linux's own or the portable
// POSIX one): owned descriptors close exactly once, wake-ups wake a waiting thread and can be
// taken back, sockets and pipes come close-on-exec (and non-blocking when asked), sends to a closed
// peer fail with EPIPE instead of ending the process, the executable's path is found, and a
// stoppable worker is joined when it ends in time and left behind when not.

#include "core/platform/executable.h"
#include "core/platform/sockets.h"
#include "core/platform/stoppable_worker.h"
#include "core/platform/unique_fd.h"
#include "core/platform/wake_signal.h"
#include "core/result.h"
#include "core/thread_start.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTest>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

using namespace sv;

namespace {

// fcntl fails on a number that is not open. A closed number that another open has reused would
// count as open again, so ask before anything else opens a descriptor.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) >= 0;
}

bool close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // A failed fcntl gives -1, which has every bit set; without the first test a closed descriptor
    // would pass as close-on-exec.
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool non_blocking(int fd) {
    // O_NONBLOCK is a status flag and is read with F_GETFL, unlike the close-on-exec flag, which
    // belongs to the descriptor and is read with F_GETFD.
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// True when `fd` becomes readable within `timeout_ms`.
bool readable(int fd, int timeout_ms) {
    pollfd watched{fd, POLLIN, 0};
    // With a timeout of 0 poll only reports the present state. A hang-up or error alone also makes
    // it return 1, hence the look at POLLIN.
    return ::poll(&watched, 1, timeout_ms) == 1 && (watched.revents & POLLIN) != 0;
}

} // namespace

// Qt Test runs each private slot as one test; a slot ending in _data supplies the rows for the
// test of the same name without that ending.
class TestPlatformKit : public QObject {
    Q_OBJECT

private slots:
    void unique_fd_closes_once_and_follows_moves() {
        int raw[2] = {-1, -1};
        QCOMPARE(::pipe(raw), 0);
        // The write end lives outside the inner block, so it is still held for the release and
        // reset checks further down.
        platform::UniqueFd kept(raw[1]);
        {
            platform::UniqueFd first(raw[0]);
            platform::UniqueFd second(std::move(first));
            QVERIFY(!first.valid());
            QCOMPARE(second.get(), raw[0]);
            platform::UniqueFd third;
            // Ownership goes from first to second to third, by move construction and then by move
            // assignment. The number must stay open through both, and close when third leaves the
            // block.
            third = std::move(second);
            QVERIFY(is_open(raw[0]));
        }
        QVERIFY(!is_open(raw[0]));

        // release() gives the number up without closing it, so from here until `again` takes it
        // over nothing owns the descriptor.
        const int released = kept.release();
        QVERIFY(!kept.valid());
        QCOMPARE(kept.reset(), 0); // nothing held: nothing closed
        QVERIFY(is_open(released));
        platform::UniqueFd again(released);
        // With a descriptor held, reset() closes it and gives the result of that close, 0 for
        // success.
        QCOMPARE(again.reset(), 0);
        QVERIFY(!is_open(released));
    }

    void wake_signal_is_readable_until_cleared() {
        const platform::WakeSignal wake = platform::WakeSignal::open();
        QVERIFY(wake.valid());
        QVERIFY(wake.opened().ok());
        QVERIFY(close_on_exec(wake.fd()));
        QVERIFY(non_blocking(wake.fd()));
        QVERIFY(!readable(wake.fd(), 0));
        wake.clear();                    // nothing to take back: must not block
        for (int i = 0; i < 5000; ++i) { // more than a pipe holds
            wake.signal();
        }
        QVERIFY(readable(wake.fd(), 0));
        // One clear takes back all 5000 signals, not just one of them, and the signal after it
        // must make the descriptor readable again.
        wake.clear();
        QVERIFY(!readable(wake.fd(), 0));
        wake.signal();
        QVERIFY(readable(wake.fd(), 0));
    }

    void wake_signal_wakes_a_waiting_thread() {
        platform::WakeSignal wake = platform::WakeSignal::open();
        QVERIFY(wake.valid());
        // A plain bool is enough: the waiter writes it before it ends, and join() orders that
        // write before the read below.
        bool woken = false;
        std::thread waiter;
        // The 10 second limit turns a lost wake-up into a failed check instead of a test that
        // hangs.
        QVERIFY(threads::start([&] { woken = readable(wake.fd(), 10'000); }, waiter).ok());
        // Gives the waiter time to reach poll. Should it come later than the signal, the
        // descriptor is already readable and poll returns at once, so the result does not hang on
        // this delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wake.signal();
        waiter.join();
        QVERIFY(woken);
    }

    void closed_wake_signal_is_not_valid() {
        const platform::WakeSignal wake;
        QVERIFY(!wake.valid());
        QCOMPARE(wake.fd(), -1);
    }

    void sockets_are_close_on_exec_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("blocking");
        // The column is declared as int and QFETCH must name that same type, so the socket
        // constant is cast.
        QTest::newRow("stream, blocking") << int(SOCK_STREAM) << true;
        QTest::newRow("stream, non-blocking") << int(SOCK_STREAM) << false;
        QTest::newRow("datagram, blocking") << int(SOCK_DGRAM) << true;
        QTest::newRow("datagram, non-blocking") << int(SOCK_DGRAM) << false;
    }
    void sockets_are_close_on_exec() {
        QFETCH(int, type);
        QFETCH(bool, blocking);
        platform::UniqueFd fd;
        QVERIFY(platform::open_socket(AF_INET, type, 0, fd,
                                      blocking ? platform::Blocking::yes : platform::Blocking::no)
                    .ok());
        QVERIFY(fd.valid());
        QVERIFY(close_on_exec(fd.get()));
        // Checked both ways: a blocking row also fails when O_NONBLOCK is set without having been
        // asked for.
        QCOMPARE(non_blocking(fd.get()), !blocking);
    }

    void refused_socket_says_why() {
        platform::UniqueFd fd;
        // -1 is no address family, so the system refuses the socket with EAFNOSUPPORT. The outcome
        // must carry that errno value and its text, and fd must stay empty.
        const Outcome<> opened = platform::open_socket(-1, SOCK_STREAM, 0, fd);
        QVERIFY(!opened.ok());
        QVERIFY(!fd.valid());
        QCOMPARE(opened.kind, std::error_code(EAFNOSUPPORT, std::generic_category()));
        QCOMPARE(QString::fromStdString(opened.reason),
                 QString::fromStdString(system_error_text(EAFNOSUPPORT)));
    }

    void look_up_addresses_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("found");
        QTest::addRow("numeric address") << "127.0.0.1" << true;
        QTest::addRow("name where only numbers are taken") << "not-an-address" << false;
        QTest::addRow("address out of range") << "127.0.0.256" << false;
    }
    // A failed lookup is told in the resolver's own words; the addresses come only with success.
    void look_up_addresses() {
        QFETCH(QString, host);
        QFETCH(bool, found);
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        // Only numeric addresses are taken, so no name server is asked and the failing rows fail
        // the same way with or without a network.
        hints.ai_flags = AI_NUMERICHOST;
        platform::AddressList addresses;
        const Outcome<> looked =
            platform::look_up_addresses(host.toUtf8().constData(), nullptr, hints, addresses);
        QCOMPARE(looked.ok(), found);
        QCOMPARE(addresses != nullptr, found);
        if (!found) {
            // The resolver's EAI codes are numbers of their own and not errno values, so they are
            // compared under a separate category.
            QCOMPARE(looked.kind, std::error_code(EAI_NONAME, platform::resolver_category()));
            QCOMPARE(QString::fromStdString(looked.reason), QString(::gai_strerror(EAI_NONAME)));
        }
    }

    void socket_pair_ends_are_close_on_exec() {
        platform::UniqueFd first;
        platform::UniqueFd second;
        QVERIFY(platform::open_socket_pair(AF_UNIX, SOCK_STREAM, first, second).ok());
        QVERIFY(close_on_exec(first.get()));
        QVERIFY(close_on_exec(second.get()));
        const char byte = 7;
        QCOMPARE(platform::send_no_sigpipe(first.get(), &byte, 1, 0), ssize_t(1));
        // Starts at a value other than 7, so a read that stores nothing cannot pass for the byte
        // sent.
        char got = 0;
        QCOMPARE(::read(second.get(), &got, 1), ssize_t(1));
        QCOMPARE(got, byte);
    }

    void pipe_ends_are_close_on_exec_data() {
        QTest::addColumn<bool>("blocking");
        QTest::newRow("blocking") << true;
        QTest::newRow("non-blocking") << false;
    }
    void pipe_ends_are_close_on_exec() {
        QFETCH(bool, blocking);
        platform::UniqueFd reading;
        platform::UniqueFd writing;
        QVERIFY(platform::open_pipe(reading, writing,
                                    blocking ? platform::Blocking::yes : platform::Blocking::no)
                    .ok());
        // Both ends are checked, since the flags belong to each descriptor separately.
        for (const int fd : {reading.get(), writing.get()}) {
            QVERIFY(close_on_exec(fd));
            QCOMPARE(non_blocking(fd), !blocking);
        }
        const char byte = 7;
        // Writing into the second descriptor and reading from the first also pins the argument
        // order of open_pipe: reading end first.
        QCOMPARE(::write(writing.get(), &byte, 1), ssize_t(1));
        char got = 0;
        QCOMPARE(::read(reading.get(), &got, 1), ssize_t(1));
        QCOMPARE(got, byte);
    }

    void send_to_a_closed_peer_fails_without_a_signal() {
        platform::UniqueFd first;
        platform::UniqueFd second;
        QVERIFY(platform::open_socket_pair(AF_UNIX, SOCK_STREAM, first, second).ok());
        // Leaves the first socket without a peer, so the next send on it must fail.
        second.reset();
        const char byte = 1;
        // Without the kit's protection SIGPIPE would end the test process here.
        QCOMPARE(platform::send_no_sigpipe(first.get(), &byte, 1, 0), ssize_t(-1));
        QCOMPARE(errno, EPIPE);
    }

    void worker_that_ends_in_time_is_joined() {
        // The flags are shared pointers copied into the body, so they outlive this function even
        // if the worker were left running.
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto rounds = std::make_shared<std::atomic<int>>(0);
        platform::StoppableWorker worker;
        QVERIFY(!worker.started());
        QVERIFY(worker
                    .start([stop, rounds] {
                        while (!stop->load()) {
                            rounds->fetch_add(1);
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                    })
                    .ok());
        QVERIFY(worker.started());
        // Waits until the body has gone round at least once, so that the stop below meets a thread
        // that is really running.
        QTRY_VERIFY(rounds->load() > 0);
        stop->store(true);
        // Ten seconds is only the upper limit. The body looks at the flag about every millisecond,
        // so the stop normally returns almost at once.
        QVERIFY(worker.stop(std::chrono::seconds(10)));
        QVERIFY(!worker.started());
        QVERIFY(worker.stop(std::chrono::milliseconds(0))); // nothing held any more
    }

    void worker_that_overstays_is_left_behind() {
        // The body waits for `release`, which comes only after stop gave up on it.
        struct Shared {
            std::atomic<bool> release{false};
            std::atomic<bool> finished{false};
        };
        // Held by the body as well as by the test, because the thread goes on reading it after the
        // worker has let go.
        auto shared = std::make_shared<Shared>();
        platform::StoppableWorker worker;
        QVERIFY(worker
                    .start([shared] {
                        while (!shared->release.load()) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        }
                        shared->finished.store(true);
                    })
                    .ok());
        // `release` is still false, so the body cannot end within the 30 ms: stop gives up and
        // returns false, and the worker no longer counts as started.
        QVERIFY(!worker.stop(std::chrono::milliseconds(30)));
        QVERIFY(!worker.started());
        // Shows that the body was neither ended nor waited for; it finishes only after `release`
        // is raised on the next line.
        QVERIFY(!shared->finished.load());
        shared->release.store(true);
        QTRY_VERIFY(shared->finished.load()); // it ends by itself
    }

    void worker_refused_a_thread_reports_it() {
        // Arms exactly one failure, which the start below uses up, so later starts are not
        // affected.
        threads::fail_next_starts_for_testing(1);
        auto ran = std::make_shared<std::atomic<bool>>(false);
        platform::StoppableWorker worker;
        const Outcome<> started = worker.start([ran] { ran->store(true); });
        QCOMPARE(started.kind, std::make_error_code(std::errc::resource_unavailable_try_again));
        QCOMPARE(QString::fromStdString(started.reason),
                 QString::fromStdString(threads::describe(started.kind)));
        QVERIFY(!worker.started());
        // A refused start leaves nothing to wait for, so stopping succeeds even with no time
        // allowed.
        QVERIFY(worker.stop(std::chrono::milliseconds(0)));
        QVERIFY(!ran->load());
    }

    void executable_path_names_this_program() {
        const std::filesystem::path path = platform::executable_path();
        QVERIFY(!path.empty());
        // Both sides are made canonical, so a symbolic link or a relative part in either path does
        // not matter. A file that does not exist would give an empty string.
        QCOMPARE(QFileInfo(QString::fromStdString(path.string())).canonicalFilePath(),
                 QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    }
};

// Makes a QCoreApplication but needs no display; applicationFilePath() above depends on that
// object.
QTEST_GUILESS_MAIN(TestPlatformKit)
#include "tst_platform_kit.moc"
