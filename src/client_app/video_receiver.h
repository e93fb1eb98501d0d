#pragma once
// UdpVideoReceiver: takes the server's relayed JPEG video on one UDP port and hands on decoded
// frames. Lives on its owner's (GUI) thread, which calls every operation; each successful
// start runs one receive thread that reassembles and decodes the frames, which the receiver
// then emits on its own thread, in order. A frame or status of a run that has since been
// stopped is dropped. Connecting both signals with Qt::QueuedConnection is safe.

#include "core/clock.h"
#include "core/platform/stoppable_worker.h"

#include <QHostAddress>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QSocketNotifier>
#include <QString>

#include <cstdint>
#include <memory>
#include <mutex>

namespace sv {

class UdpVideoReceiver : public QObject {
    Q_OBJECT
public:
    explicit UdpVideoReceiver(QObject *parent = nullptr);
    ~UdpVideoReceiver() override;

    // Binds `host` (a local address; blank, "0.0.0.0" or "::" mean all interfaces) at `port`
    // (0 or negative: the system chooses) and starts receiving; a running receiver is stopped
    // first. The stream is one source address at a time. `server` is the control connection's
    // peer: its datagrams are the stream whenever they come. Another address (a server may
    // send its video from another of its interfaces) is taken only while the server's address
    // has sent nothing yet or nothing for 1.5 s, and is then held until it falls silent for as
    // long in turn; datagrams of every other address are dropped before reassembly. A null
    // `server` takes the first source and holds it so. The socket is of `server`'s address
    // family (IPv4 when it is null), so an IPv6 control connection gets an IPv6 relay. Returns the
    // bound port, or 0 when the socket or the receive thread could not be set up (said through
    // status_changed; a later start may succeed).
    int start(const QString &host = QStringLiteral("0.0.0.0"), int port = 0,
              const QHostAddress &server = QHostAddress());
    // Ends the run: the socket is released at once and a frame being decoded is given up, so
    // the receive thread ends within a row of the picture's macroblocks; it is waited for at
    // most 0.5 s and then left to end by itself. Safe when not running.
    void stop();

    // How large the picture is painted, in device pixels (empty: unknown). A picture painted at
    // half its size or less is decoded at that scale, which costs a fraction of a full decode;
    // the frames still report the picture's own size (sv::picture_size). Any thread; applies
    // from the next frame, in this run and later ones.
    void set_painted_size(QSize device_pixels);

    // The clock the receive thread reads for the age of partial frames and the silence of the
    // stream's source (empty: the steady clock). Tests give their own; read on the receive
    // thread, so it must be safe to call from there. Applies from the next start.
    void set_clock(Clock clock);

    bool is_running() const;
    // The bound port; 0 without a socket or when the system cannot tell it.
    int local_port() const;
    // Receive threads of this receiver still running, a thread that a stop left behind
    // included, and how many of them are decoding a frame right now. Any thread.
    int receive_threads() const;
    int decoding_threads() const;

signals:
    void frame_available(const QImage &frame);
    void status_changed(const QString &status);

private:
    struct Relay;
    struct Run;

    static void _run(const std::shared_ptr<Run> &run);
    // Starts the receive thread of a bound run: false, reported, when no thread could start.
    bool _start_run(const std::shared_ptr<Run> &run);

    mutable std::mutex _lock; // guards the four members below
    std::shared_ptr<Run> _run_state;
    platform::StoppableWorker _worker;
    bool _running = false;
    Clock _clock;

    std::uint64_t _next_run_id = 0;
    // Outlives the receiver while a late receive thread still holds it.
    std::shared_ptr<Relay> _relay;
    std::unique_ptr<QSocketNotifier> _relay_notifier;
};

} // namespace sv
