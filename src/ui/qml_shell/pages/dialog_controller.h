#pragma once
// The accept / reject entry of a secondary window's QML page (context property
// `dialogController`). Drives its dialog through the DialogOperations interface; keeps a guarded
// reference, so a destroyed dialog counts as absent. GUI thread only.

#include <QObject>
#include <QPointer>

namespace sv::ui {

// What a DialogController may call on its dialog. `close` is always offered; the other three are
// optional, and `offers` says which ones the dialog has.
class DialogOperations {
public:
    enum class Operation { PrepareDirectClose, Accept, Reject };

    virtual ~DialogOperations() = default;
    virtual bool offers(Operation operation) const = 0;
    virtual void prepare_direct_close() {}
    virtual void accept() {}
    virtual void reject() {}
    virtual void close() = 0;
};

class DialogController : public QObject {
    Q_OBJECT
public:
    // `dialog` must be a QObject that implements DialogOperations, or null. The Qt parent is
    // `parent`, or the dialog itself when no parent is given.
    explicit DialogController(QObject *dialog, QObject *parent = nullptr);

public slots:
    void acceptDialog();
    void rejectDialog();

private:
    void _finish(DialogOperations::Operation operation);

    QPointer<QObject> _dialog;
    DialogOperations *_operations = nullptr;
};

} // namespace sv::ui
