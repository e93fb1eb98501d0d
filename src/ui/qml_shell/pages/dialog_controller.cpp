/*
 * Turns a QML page's accept or reject into calls on the dialog behind it: the optional preparation
 * first, then the requested operation, or a plain close when the dialog does not offer it.
 */
#include "dialog_controller.h"

namespace sv::ui {

DialogController::DialogController(QObject *dialog, QObject *parent)
    : QObject(parent != nullptr ? parent : dialog)
    , _operations(dynamic_cast<DialogOperations *>(dialog)) {
    // Set only when the cast succeeded. The guarded _dialog then vouches for the raw _operations
    // pointer, which does not clear itself when the dialog dies.
    if (_operations != nullptr)
        _dialog = dialog;
}

void DialogController::acceptDialog() {
    _finish(DialogOperations::Operation::Accept);
}

void DialogController::rejectDialog() {
    _finish(DialogOperations::Operation::Reject);
}

void DialogController::_finish(DialogOperations::Operation operation) {
    if (_dialog.isNull() || _operations == nullptr)
        return;
    DialogOperations *ops = _operations;
    if (ops->offers(DialogOperations::Operation::PrepareDirectClose))
        ops->prepare_direct_close();
    // The preparation may have ended the dialog.
    if (_dialog.isNull())
        return;
    if (!ops->offers(operation)) {
        ops->close();
        return;
    }
    if (operation == DialogOperations::Operation::Accept)
        ops->accept();
    else
        ops->reject();
}

} // namespace sv::ui
