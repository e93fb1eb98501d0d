#pragma once
// The canvas page's state: the server's trackers, the operator's selection and pointer
// interaction (drag, wheel rise, free move), the status line, and the video relay to the page's
// video surface (run by its CanvasVideoRelay). Lives on the GUI thread as a Qt child of the
// connection bridge; borrows that bridge's control session and owns the relay, a Qt child.

#include "canvas_state.h"

#include "core/clock.h"

#include <QAbstractItemModel>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace sv {
class RemoteClientSession;
} // namespace sv

namespace sv::ui {

class CanvasVideoRelay;
class ChoiceListModel;
class ShownTrackerModel;

class ClientCanvasBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool remoteEnabled READ remoteEnabled NOTIFY remoteEnabledChanged FINAL)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged FINAL)
    Q_PROPERTY(bool hasFrame READ hasFrame NOTIFY hasFrameChanged FINAL)
    Q_PROPERTY(QVariantList trackers READ trackers NOTIFY trackersChanged FINAL)
    Q_PROPERTY(QStringList trackerOptions READ trackerOptions NOTIFY trackerOptionsChanged FINAL)
    Q_PROPERTY(
        int selectedTrackerIndex READ selectedTrackerIndex NOTIFY selectedTrackerIndexChanged FINAL)
    Q_PROPERTY(QString selectedTrackerName READ selectedTrackerName NOTIFY
                   selectedTrackerNameChanged FINAL)
    // The selected tracker's name as the page shows it (bounded, display_text); the name itself,
    // which the page hands back to the pointer slots, stays selectedTrackerName.
    Q_PROPERTY(QString selectedTrackerLabel READ selectedTrackerLabel NOTIFY
                   selectedTrackerNameChanged FINAL)
    Q_PROPERTY(
        bool trackersInteractive READ trackersInteractive NOTIFY trackersInteractiveChanged FINAL)
    Q_PROPERTY(bool freeMoveActive READ freeMoveActive NOTIFY freeMoveActiveChanged FINAL)
    // What `trackers` holds, as a list model with a role per value a marker shows: the page
    // draws from it, so a move re-reads one row's position rather than the whole list.
    Q_PROPERTY(QAbstractItemModel *shownTrackers READ shownTrackers CONSTANT FINAL)
    // trackerOptions, each tracker's lock owner and the selection as the rows of the page's
    // list: a state changes only the rows whose label changed, and one that moves trackers none.
    // The selection lives there (its selected key is the selected tracker's name).
    Q_PROPERTY(sv::ui::ChoiceListModel *trackerOptionsModel READ trackerOptionsModel CONSTANT FINAL)

signals:
    void remoteEnabledChanged();
    void statusChanged();
    void hasFrameChanged();
    void trackersChanged();
    void trackerOptionsChanged();
    void selectedTrackerIndexChanged();
    void selectedTrackerNameChanged();
    void trackersInteractiveChanged();
    void freeMoveActiveChanged();

public:
    // One tracker of the latest server state, with the local changes made since.
    using TrackerRecord = canvas::TrackerRecord;

    static constexpr double kHitDistanceSquared = 400.0;
    static constexpr int kWheelUnitsPerNotch = 120;
    static constexpr double kScrollPixelsPerNotch = 30.0;
    // How long a tracker message ("Tracker locked by …", a rename, a tracker gone) stays on the
    // status line while frames arrive, unless the operator acts first.
    static constexpr std::chrono::milliseconds kMessageHold{5000};

    explicit ClientCanvasBridge(RemoteClientSession *session, QObject *parent = nullptr);
    ~ClientCanvasBridge() override;

    bool remoteEnabled() const { return _remote_enabled; }
    // The status line as the page shows it: bounded to one line (display_text), kept whole in
    // the bridge. trackerOptions is a shown form the same way.
    QString statusText() const;
    bool hasFrame() const;
    QVariantList trackers() const;
    QStringList trackerOptions() const;
    int selectedTrackerIndex() const;
    QString selectedTrackerName() const;
    QString selectedTrackerLabel() const;
    bool trackersInteractive() const;
    bool freeMoveActive() const { return !_free_move_tracker.isEmpty(); }
    QAbstractItemModel *shownTrackers() const;
    ChoiceListModel *trackerOptionsModel() const { return _tracker_options_model; }

    // Ends the video relay (unsubscribing while the session is still connected). The session
    // itself is left alone.
    void shutdown();
    // Tells the server to stop sending video while the session is still connected, right
    // before the operator's disconnect; the relay itself ends with the connection, like any
    // other loss of it.
    void unsubscribe_video();
    // The clock a tracker message's hold is measured on; tests give their own and move it.
    // Empty: the steady clock.
    void set_clock(Clock clock) { _clock = std::move(clock); }

    // Read access for tests and the benchmark: every record of the latest state, and the last
    // relayed frame of the current or an earlier relay.
    const canvas::TrackerList &tracker_records() const { return _trackers; }
    QImage last_video_frame() const;
    // A value in 0..1; NaN gives 1.0.
    static double _clamp(double value);
    // The same for a value from the server: one that cannot be read as a number gives 0.0.
    static double _clamp(const QVariant &value);

public slots:
    void registerVideoSurface(const QVariant &item);
    void unregisterVideoSurface();
    void setViewportSize(double width, double height);
    void selectTrackerIndex(int index);
    void setTrackerHover(const QString &name);
    QString hitTrackerAt(double nx, double ny);
    void startTrackerDrag(const QString &name);
    void updateTrackerDrag(const QString &name, double nx, double ny);
    void endTrackerDrag();
    void adjustTrackerRise(const QString &name, double angle_delta_y, double pixel_delta_y = 0.0);
    void resetTrackerRise(const QString &name);
    void resetActiveTrackerRise();
    void toggleFreeMove(const QString &name);
    void exitFreeMove(const QString &_reason = QString());
    void tickFreeMove();
    void updateFreeMovePosition(double nx, double ny);

    // A frame of the current relay, as its receiver hands it over.
    void _on_video_frame_available(const QImage &frame);

private:
    void _set_status(const QString &value);
    // A status about the trackers that the next frames must leave readable.
    void _show_tracker_message(const QString &value);
    // The operator acted: a held tracker message may give way at the next frame.
    void _operator_acts();
    void _set_remote_enabled(bool value);
    // The only writer of the selection, which the list's model keeps.
    void _set_selected_tracker(const QString &name);
    // Carries out a selection rule's outcome; `may_send` gates its select_tracker message.
    void _apply_selection_change(const canvas::SelectionChange &change, bool may_send);
    TrackerRecord *_tracker_by_name(const QString &name);
    void _apply_tracker_pos(const QString &name, double nx, double ny);
    // The state part of _apply_tracker_pos: moves the record (and the free-move position when
    // it is that tracker's); false when there is no such record. The page is not told.
    bool _move_tracker_record(const QString &name, double nx, double ny);
    // A record changed: the shown copy follows and the page is told.
    void _tracker_record_changed();
    void _reset_tracker_rise(const QString &name);
    void _exit_free_move();
    void _refresh_visible_trackers();
    QString _operator_name() const;

    void _on_connected_changed(bool connected);
    void _on_authenticated_changed(bool authenticated);
    void _on_server_state(const QVariantMap &msg);
    // The change signals of a rebuilt model, for every state rebuilt since the last ones; held
    // back while the session delivers another state right after this one.
    void _notify_tracker_model();
    void _on_trackers_received(const QStringList &trackers);
    // The list's rows follow the records, once per replaced set of records, before the page
    // hears of the new records: whenever it hears of a change of the records or of the
    // selection, its list and the bridge tell the same selection.
    void _update_tracker_rows();
    void _start_video_relay();
    void _stop_video_relay();
    // A relayed frame shows the live state again, unless a tracker message is being held.
    void _on_video_frame_taken();
    void _on_session_error(const QString &msg, const QString &code);

    RemoteClientSession *_session;
    bool _remote_enabled = true;
    QString _status_text;
    Clock _clock;
    // Until when (on _clock) a tracker message is held; none when none is.
    std::optional<SteadyTime> _message_hold_until;
    canvas::TrackerList _trackers;
    bool _tracker_model_notice_due = false; // a state was rebuilt; its signals have not gone out
    canvas::TrackerList _visible_trackers;  // zero or one copy of the selected record
    ShownTrackerModel *_shown_trackers;     // a child: _visible_trackers as the page reads them
    QString _active_tracker;
    QString _drag_tracker;
    QString _drag_wheel_tracker;
    qint64 _drag_wheel_accum = 0;
    double _pixel_wheel_accum = 0.0;
    QString _free_move_tracker;
    std::pair<double, double> _free_move_pos{0.5, 0.5};
    int _rise_sensitivity = 200;
    double _viewport_width = 1.0;
    double _viewport_height = 1.0;
    CanvasVideoRelay *_video_relay; // a child

    // The list's rows (a child), and whether _trackers was replaced since they last followed it.
    ChoiceListModel *_tracker_options_model;
    bool _tracker_rows_due = false;
};

} // namespace sv::ui
