#pragma once
// ControlConnection: one TCP connection of the control session, from the attempt to make it
// until the last of its users lets go. The session (on its own thread), the connection's thread
// and any send under way share it through a shared pointer; its descriptor is closed only when
// the last of them lets go, so none of them ever uses a descriptor number that was reused.
//
// The connection's thread looks the host up, connects, then reads the server's lines and writes
// what the socket could not take at once. Sends come from any thread. Every member that more than
// one thread touches is guarded by its own small lock, never held during I/O; the rest belongs to
// the connection's thread (reading) or is set before the connection is announced (fd, peer).

#include "core/platform/stoppable_worker.h"
#include "core/platform/unique_fd.h"
#include "core/platform/wake_signal.h"
#include "remote/line_reader.h"
#include "remote/protocol.h"

#include <QHostAddress>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct addrinfo;

namespace sv::client_app {

class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
public:
    using Clock = std::chrono::steady_clock;

    // Messages read but not yet taken by the session's thread. Past a generous backlog of
    // server states (either bound) the session folds each newer state into the one waiting
    // before it, so a window that falls behind never holds the reader up. What cannot be folded
    // counts on: past either hard bound the reader reads no further (the server's lines wait in
    // the socket) until half of it is taken.
    static constexpr std::size_t kStateBacklog = 64;
    static constexpr std::size_t kStateBacklogBytes = 1024 * 1024;
    static constexpr std::size_t kMaxRelayedMessages = 1024;
    static constexpr std::size_t kMaxRelayedBytes = remote::MAX_CONTROL_LINE_BYTES;
    // Lines the server has not taken yet: past this, sending fails at once instead of waiting
    // for the write time-out (a line is small; only a server that stopped reading gets here).
    static constexpr std::size_t kMaxWaitingSendBytes = 4 * remote::MAX_CONTROL_LINE_BYTES;

    ControlConnection() = default;
    ~ControlConnection();
    ControlConnection(const ControlConnection &) = delete;
    ControlConnection &operator=(const ControlConnection &) = delete;

    // Set by the session before the connection's thread starts; read-only after.
    std::uint64_t id = 0;
    // Built with the attempt; taken by the session's thread when the connection stands.
    remote::Json hello;
    // The connection's thread: it makes the connection, then reads it.
    platform::StoppableWorker worker;

    // The wake-up of the connection's thread; the errno text when the system refuses one.
    bool open_wake(std::string &failure);

    // --- The attempt ------------------------------------------------------------------------

    // Connection's thread: looks the host up and tries each address with `timeout_s`, until one
    // connects or the attempt is abandoned. False with the failure's text (none when abandoned).
    bool connect(const std::string &host, int port, double timeout_s, std::string &failure);
    // The socket (valid once connected) and the server's numeric address. Set by the
    // connection's thread before it announces the connection; read-only after.
    int fd() const { return _fd.get(); }
    bool connected() const { return _fd.valid(); }
    const QHostAddress &peer() const { return _peer; }

    // From the start of the attempt until the session takes the connection, or abandons it.
    enum class Stage { Connecting, Installed, Abandoned };
    // Ends the wait of the connection's thread, unless it has ended already.
    void settle(Stage next);
    // The attempt is given up: its thread stops waiting, also in a name lookup or a connect.
    void abandon();
    bool abandoned();
    // Connection's thread: waits until the session takes the connection or abandons it; true
    // when it was taken.
    bool wait_installed();

    // --- Writing ----------------------------------------------------------------------------

    // Any thread: writes what the socket takes now; the rest waits, in order, for the
    // connection's thread, which writes it as the server reads and fails it after `timeout_s`.
    // The failure's text when this line made writing fail; empty when it was taken, or when an
    // earlier write failed (the connection's thread reports that one).
    std::string send(std::string_view line, double timeout_s);

    // --- Reading (the connection's thread) --------------------------------------------------

    enum class Step { Line, End, ReadFailed, WriteFailed };
    // The server's next line, line feed included (the last one may lack it), while what waits
    // to be written is written. While more waits for the session's thread than the hard bounds
    // allow (see add_backlog) nothing is read: the server's lines wait in the socket, and
    // writing goes on until the backlog drains, the connection ends or `running` turns false. With
    // ReadFailed or WriteFailed, `failure` says why; after WriteFailed the connection takes no more
    // lines.
    Step next_line(std::string &line, std::string &failure, const std::function<bool()> &running);

    // Any thread: ends every read, wait and write of the connection's thread (the reader sees
    // the end of the stream). The errno of a failed shutdown, else 0.
    int shut_down();
    // Any thread: wakes the connection's thread (a reader waiting for the session's thread).
    void wake() const { _wake.signal(); }

    // --- The session's backlog --------------------------------------------------------------

    // Connection's thread: one more message of `bytes` (a server state or not) waits for the
    // session's thread.
    void add_backlog(std::size_t bytes, bool state);
    // A waiting message went: the session's thread took it, or it was folded into another. Wakes
    // a paused reader once half the hard bounds are free.
    void release_backlog(std::size_t bytes, bool state);
    // Connection's thread: a waiting message now holds `after` bytes instead of `before`.
    void resize_backlog(std::size_t before, std::size_t after);
    // More server states wait than the generous backlog: newer ones are folded.
    bool states_pile_up();

private:
    addrinfo *_resolve(const std::string &host, int port, Clock::time_point deadline,
                       std::string &failure);
    addrinfo *_wait_for_lookup(const std::string &host, Clock::time_point deadline,
                               std::string &failure);
    bool _flush_waiting(std::string &failure);
    bool _wait_and_write(bool reading, bool &hung_up, std::string &failure);
    bool _wait_for_backlog(std::string &failure, const std::function<bool()> &running);
    Step _read_line(std::string &line, std::string &failure);
    bool _pause_reader();
    bool _reader_is_paused();
    // Under _backlog_lock: whether a paused reader may read on.
    bool _may_resume() const;

    platform::WakeSignal _wake;
    platform::UniqueFd _fd;
    QHostAddress _peer;

    std::mutex _stage_lock;
    std::condition_variable _stage_cv;
    Stage _stage = Stage::Connecting;
    // The name lookup's outcome (under _stage_lock).
    bool _lookup_done = false;
    int _lookup_rc = 0;
    int _lookup_errno = 0;
    addrinfo *_lookup_found = nullptr;

    // What the socket has not taken yet, oldest first (under _write_lock). Each line must be
    // written before its deadline.
    struct Waiting {
        std::string line;
        std::size_t written = 0;
        Clock::time_point deadline;
    };
    std::mutex _write_lock;
    std::deque<Waiting> _waiting;
    std::size_t _waiting_bytes = 0;
    bool _write_failed = false;

    // Messages relayed to the session's thread and not yet taken there, and the size of their
    // lines (under _backlog_lock).
    std::mutex _backlog_lock;
    std::size_t _backlog_messages = 0;
    std::size_t _backlog_states = 0;
    std::size_t _backlog_bytes = 0;
    bool _reader_paused = false;

    // The connection's thread only.
    remote::LineReader _lines;
    std::vector<char> _chunk;
};

} // namespace sv::client_app
