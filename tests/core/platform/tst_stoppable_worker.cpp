// The bounded stop of a QThread: kept by its owner when it ends in time, left behind when not,
// and then cleaned up on the thread itself once it ends, whenever that is.

#include "core/platform/stoppable_worker.h"

#include <QPointer>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

using namespace sv;

namespace {

constexpr int kWaitMs = 30000;

// A thread that runs until `release` is raised. Everything it reads is set before it starts.
class HeldThread : public QThread {
public:
    HeldThread(QObject *parent, std::shared_ptr<std::atomic<bool>> release)
        : QThread(parent)
        , _release(std::move(release)) {}

protected:
    void run() override {
        while (!_release->load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

private:
    std::shared_ptr<std::atomic<bool>> _release;
};

// The owner stands for the one that would otherwise take a running thread along; `ended_on`
// records the thread the clean-up of a left thread ran on.
struct Rig {
    QObject owner;
    std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
    QPointer<QThread> thread = new HeldThread(&owner, release);
    std::shared_ptr<std::atomic<QThread *>> ended_on =
        std::make_shared<std::atomic<QThread *>>(nullptr);
    platform::QThreadStop stopper{
        *thread, [ended_on = ended_on] { ended_on->store(QThread::currentThread()); }};
};

} // namespace

class TstStoppableWorker : public QObject {
    Q_OBJECT
private slots:
    void thread_that_ends_in_time_is_kept_by_its_owner() {
        Rig rig;
        rig.thread->start();
        rig.release->store(true);
        QVERIFY(rig.stopper.stop(std::chrono::seconds(30)));
        QVERIFY(rig.thread->isFinished());
        QCOMPARE(rig.thread->parent(), &rig.owner);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(rig.thread); // still the owner's
        QCOMPARE(rig.ended_on->load(), nullptr);
    }

    void thread_never_started_needs_no_wait() {
        Rig rig;
        QVERIFY(rig.stopper.stop(std::chrono::hours(1)));
        QCOMPARE(rig.thread->parent(), &rig.owner);
    }

    void thread_that_overstays_is_left_and_cleans_up_on_its_own() {
        Rig rig;
        rig.thread->start();
        QThread *const thread = rig.thread;
        QVERIFY(!rig.stopper.stop(std::chrono::milliseconds(30)));
        // Its owner's end no longer takes it along (a running QThread must never be destroyed).
        QCOMPARE(rig.thread->parent(), nullptr);
        QVERIFY(!rig.thread->isFinished());
        QCOMPARE(rig.ended_on->load(), nullptr);
        QVERIFY(rig.stopper.stop(std::chrono::hours(1))); // nothing held any more

        rig.release->store(true);
        QTRY_COMPARE_WITH_TIMEOUT(rig.ended_on->load(), thread, kWaitMs); // run on the thread
        QTRY_VERIFY_WITH_TIMEOUT(!rig.thread, kWaitMs);                   // and then deleted
    }
};

QTEST_GUILESS_MAIN(TstStoppableWorker)
#include "tst_stoppable_worker.moc"
