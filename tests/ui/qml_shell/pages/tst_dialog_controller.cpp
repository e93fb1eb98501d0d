// The dialog controller against dialogs that offer different sets of operations.
#include "ui/qml_shell/pages/dialog_controller.h"

#include <QPointer>
#include <QTest>

#include <set>

using sv::ui::DialogController;
using Op = sv::ui::DialogOperations::Operation;

namespace {

// Records the name of each operation in the order it is called, so a test can compare a whole
// sequence at once. The operations record a call whether or not the constructor's set offers them,
// so a controller that ignored offers() would show up in calls.
class FakeDialog : public QObject, public sv::ui::DialogOperations {
public:
    explicit FakeDialog(std::set<Op> offered)
        : _offered(std::move(offered)) {}
    bool offers(Op op) const override { return _offered.count(op) > 0; }
    void prepare_direct_close() override { calls << "prepare_direct_close"; }
    void accept() override { calls << "accept"; }
    void reject() override { calls << "reject"; }
    void close() override { calls << "close"; }
    QStringList calls;

private:
    std::set<Op> _offered;
};

} // namespace

class TstDialogController : public QObject {
    Q_OBJECT

private slots:
    void slots_reach_the_dialog_data();
    void slots_reach_the_dialog();
    void without_a_dialog_nothing_happens();
    void ownership_and_destroyed_dialog();
};

void TstDialogController::slots_reach_the_dialog_data() {
    // The table holds the operations as ints, and the test casts them back to Op when it builds
    // the set.
    QTest::addColumn<QList<int>>("offered");
    QTest::addColumn<QStringList>("onAccept");
    QTest::addColumn<QStringList>("onReject");
    const QList<int> all{int(Op::PrepareDirectClose), int(Op::Accept), int(Op::Reject)};
    QTest::addRow("window-host-like dialog")
        << all << QStringList({"prepare_direct_close", "accept"})
        << QStringList({"prepare_direct_close", "reject"});
    // offers() is false for every operation here, yet close() is expected from both slots: it is
    // what the controller falls back to.
    QTest::addRow("close only") << QList<int>{} << QStringList{"close"} << QStringList{"close"};
    QTest::addRow("prepare and close")
        << QList<int>{int(Op::PrepareDirectClose)} << QStringList({"prepare_direct_close", "close"})
        << QStringList({"prepare_direct_close", "close"});
    // The fallback is chosen for each slot on its own: accept() is offered and used, reject() is
    // not and becomes close(). Without PrepareDirectClose in the set, neither list starts with the
    // prepare call.
    QTest::addRow("accept without reject")
        << QList<int>{int(Op::Accept)} << QStringList{"accept"} << QStringList{"close"};
}

void TstDialogController::slots_reach_the_dialog() {
    QFETCH(QList<int>, offered);
    QFETCH(QStringList, onAccept);
    QFETCH(QStringList, onReject);
    std::set<Op> ops;
    for (int op : offered)
        ops.insert(Op(op));
    FakeDialog dialog(ops);
    // With no owner given, the controller becomes a child of the dialog, so the dialog deletes it
    // at the end of the test and it must not be deleted here.
    auto *controller = new DialogController(&dialog);
    controller->acceptDialog();
    QCOMPARE(dialog.calls, onAccept);
    dialog.calls.clear();
    controller->rejectDialog();
    QCOMPARE(dialog.calls, onReject);
    dialog.calls.clear();
    // No memory of earlier calls: each call reaches the dialog again.
    QVERIFY(QMetaObject::invokeMethod(controller, "acceptDialog"));
    QVERIFY(QMetaObject::invokeMethod(controller, "acceptDialog"));
    // Two calls by name, as a page makes them, double the list: the last row gives accept, accept.
    QCOMPARE(dialog.calls, onAccept + onAccept);
}

void TstDialogController::without_a_dialog_nothing_happens() {
    DialogController none(nullptr);
    none.acceptDialog();
    none.rejectDialog();
    // A plain QObject that does not implement DialogOperations must be treated like a null dialog.
    QObject not_a_dialog;
    // The controller is declared after its parent, so it is destroyed first and detaches itself.
    // In the other order the parent would try to delete an object on the stack.
    DialogController plain(&not_a_dialog, &not_a_dialog);
    plain.acceptDialog();
    plain.rejectDialog();
    QCOMPARE(none.parent(), nullptr);
}

void TstDialogController::ownership_and_destroyed_dialog() {
    auto *dialog = new FakeDialog({Op::Accept, Op::Reject});
    // QPointer turns null when its object is destroyed, which is how the test sees that the dialog
    // took its child controller along.
    QPointer<DialogController> child = new DialogController(dialog);
    QCOMPARE(child->parent(), dialog);

    QObject owner;
    // An explicit owner replaces the dialog as parent, so this controller outlives the dialog and
    // has to notice by itself that it is gone.
    auto *kept = new DialogController(dialog, &owner);
    QCOMPARE(kept->parent(), &owner);
    delete dialog;
    QVERIFY(child.isNull());
    kept->acceptDialog(); // the dialog is gone: nothing to call
    kept->rejectDialog();
}

QTEST_MAIN(TstDialogController)
#include "tst_dialog_controller.moc"
