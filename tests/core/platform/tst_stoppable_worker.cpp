// The bounded stop of a QThread: joined when its loop ends in time, left behind when not, and
// then cleaned up on the thread itself once it ends, whenever that is.

#include "core/platform/stoppable_worker.h"

#include <QPointer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace sv;

namespace {

constexpr int kWaitMs = 30000;

// A QThread whose event loop runs until `release` is raised and it is asked to quit; the
// parent stands for the owner that would otherwise take a running thread along, and `resident`
// for the objects that live on the thread.
struct Rig {
    Rig() { resident->moveToThread(thread); }

    QObject owner;
    QPointer<QThread> thread = new QThread(&owner);
    QObject *resident = new QObject;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);

    // Queues work to the thread that holds it until `release`, then ends its loop.
    void hold_then_quit() {
        QMetaObject::invokeMethod(
            resident,
            [release = release] {
                while (!release->load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                QThread::currentThread()->quit();
            },
            Qt::QueuedConnection);
    }
};

} // namespace

class TstStoppableWorker : public QObject {
    Q_OBJECT
private slots:
    void thread_that_ends_in_time_is_kept_by_its_owner() {
        Rig rig;
        rig.thread->start();
        rig.release->store(true);
        rig.hold_then_quit();
        auto at_end = std::make_shared<std::atomic<bool>>(false);
        QVERIFY(platform::stop_thread(*rig.thread, std::chrono::seconds(30),
                                      [at_end] { at_end->store(true); }));
        QVERIFY(rig.thread->isFinished());
        QCOMPARE(rig.thread->parent(), &rig.owner);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(rig.thread); // still the owner's
        QVERIFY(!at_end->load());
        delete rig.resident;
    }

    void thread_never_started_needs_no_wait() {
        Rig rig;
        QVERIFY(platform::stop_thread(*rig.thread, std::chrono::hours(1)));
        QCOMPARE(rig.thread->parent(), &rig.owner);
        delete rig.resident;
    }

    void thread_that_overstays_is_left_and_cleans_up_on_its_own() {
        Rig rig;
        rig.thread->start();
        rig.hold_then_quit();
        auto ended_on = std::make_shared<std::atomic<QThread *>>(nullptr);
        QThread *const thread = rig.thread;
        QObject *const resident = rig.resident;
        QVERIFY(!platform::stop_thread(*rig.thread, std::chrono::milliseconds(30),
                                       [ended_on, resident] {
                                           ended_on->store(QThread::currentThread());
                                           delete resident;
                                       }));
        // Its owner's end no longer takes it along (a running QThread must never be destroyed).
        QCOMPARE(rig.thread->parent(), nullptr);
        QVERIFY(!rig.thread->isFinished());
        QCOMPARE(ended_on->load(), nullptr);

        rig.release->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(ended_on->load(), thread, kWaitMs); // run on the thread
        QTRY_VERIFY_WITH_TIMEOUT(!rig.thread, kWaitMs);               // and then deleted
    }
};

QTEST_GUILESS_MAIN(TstStoppableWorker)
#include "tst_stoppable_worker.moc"
