#pragma once
// The trackers the canvas draws over the video (the selected one, or none) as a list model,
// one row per marker with a role per value the marker shows. A move changes one row's nx and
// ny and nothing else, so the page re-reads two values instead of every record; a change of
// position alone reaches the page on the next turn of the event loop, once for any number of
// moves in between, so a pointer event's tracker_move is never held up by the redraw. Lives on
// the GUI thread, owned by the canvas bridge.

#include "canvas_state.h"

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>

namespace sv::ui {

class ShownTrackerModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        NameRole = Qt::UserRole + 1, // the tracker's name, as the pointer slots take it
        LabelRole,                   // the name as shown: bounded, without format characters
        NxRole,
        NyRole,
        ColorRole,
        RiseRole,
        VisibleRole,
        FreeMoveRole,
        RiseTextRole, // the rise in decimal: a page's numbers are exact only up to 2^53
    };

    explicit ShownTrackerModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Makes the rows show `records`. A change of nothing but positions waits for flush(),
    // which a queued call makes on the next turn of the event loop; any other change applies
    // at once, the waiting positions with it.
    void show(const canvas::TrackerList &records);
    // Applies waiting positions now.
    void flush();

    // What the page sees now, and what it will see after flush().
    const canvas::TrackerList &rows() const { return _rows; }
    const canvas::TrackerList &latest() const { return _has_pending ? _pending : _rows; }

private:
    void _apply(const canvas::TrackerList &records);
    static QList<int> _changed_roles(const canvas::TrackerRecord &before,
                                     const canvas::TrackerRecord &after);

    canvas::TrackerList _rows;
    canvas::TrackerList _pending;
    bool _has_pending = false;
    bool _flush_posted = false;
};

} // namespace sv::ui
