#pragma once
// ControlConnection: one TCP connection of the control session, from the attempt to make it
// until the last of its users lets go. The session (on its own thread), the connection's thread
// and any send under way share it through a shared pointer; its descriptor is closed only when
// the last of them lets go, so none of them ever uses a descriptor number that was reused.
//
// The connection's thread looks the host up (a name on a lookup thread of its own, left behind
// when it overstays), connects, then reads the server's lines and writes what the socket could
// not take at once. Sends come from any thread. Every member that more than one thread touches is
// guarded by its own small lock, never held over a call that can wait (the write lock is held
// over sends that do not wait, so that lines from several threads stay whole and in order); the
// rest belongs to the connection's thread (reading) or is set before the connection is announced
// (fd, peer).

#include "core/platform/sockets.h"
#include "core/platform/stoppable_worker.h"
#include "core/platform/unique_fd.h"
#include "core/platform/wake_signal.h"
#include "core/result.h"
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

namespace sv::client_app {

class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
public:
    using SteadyClock = std::chrono::steady_clock;

    // Lines the server has not taken yet: past this, sending fails at once instead of waiting
    // for the write time-out (a line is small; only a server that stopped reading gets here).
    static constexpr std::size_t kMaxWaitingSendBytes = 4 * remote::kMaxControlLineBytes;

    // What an operation came to; every operation answers with one. A failure's reason is in the
    // words the user is told (the session puts "Connect failed: ", "Read failed: " or "Send
    // failed: " in front).
    enum class ResultKind {
        Done,        // as asked (reading: a line was read)
        Ended,       // reading: the server ended the connection
        Abandoned,   // connecting: the attempt was given up; nobody is told
        Failed,      // the wake-up, the connect or the shutdown failed
        ReadFailed,  // reading failed
        WriteFailed, // writing failed; the connection takes no more lines
    };
    using Result = Outcome<ResultKind>;

    ControlConnection() = default;
    ControlConnection(const ControlConnection &) = delete;
    ControlConnection &operator=(const ControlConnection &) = delete;

    // Set by the session before the connection's thread starts; read-only after.
    std::uint64_t id = 0;
    // The server as the session's log lines name it ("host:port").
    std::string server;
    // Built with the attempt; taken by the session's thread when the connection stands.
    remote::Json hello;
    // The connection's thread: it makes the connection, then reads it.
    platform::StoppableWorker worker;

    // The wake-up of the connection's thread; Failed, with the errno text, when the system
    // refuses one.
    Result open_wake();

    // --- The attempt ------------------------------------------------------------------------

    // Connection's thread: looks the host up and tries each address with `timeout`, until one
    // connects or the attempt is abandoned: Done, Abandoned, or Failed with the reason of the
    // last address tried.
    Result connect(const std::string &host, int port, SteadyClock::duration timeout);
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
    // connection's thread, which writes it as the server reads and fails it after `timeout`.
    // WriteFailed when this line made writing fail; Done when it was taken, or when an earlier
    // write failed (the connection's thread reports that one).
    Result send(std::string_view line, SteadyClock::duration timeout);

    // --- Reading (the connection's thread) --------------------------------------------------

    // The server's next line, line feed included (the last one may lack it), while what waits
    // to be written is written. Done with the line, Ended, ReadFailed or WriteFailed.
    Result next_line(std::string &line);
    // Writes what waits to be written, reading nothing (the server's lines wait in the socket),
    // while `waiting()` holds and the connection has not ended; `waiting` is asked again each
    // time the thread is woken (see wake). Done or WriteFailed.
    Result write_while(const std::function<bool()> &waiting);

    // Any thread: ends every read, wait and write of the connection's thread (the reader sees
    // the end of the stream). Failed, with the errno text, when the system refuses.
    Result shut_down();
    // Any thread: wakes the connection's thread (one that waits in write_while, say).
    void wake() const { _wake.signal(); }

private:
    Result _resolve(const std::string &host, int port, SteadyClock::time_point deadline,
                    platform::AddressList &found);
    Result _wait_for_lookup(const std::string &host, SteadyClock::time_point deadline,
                            platform::AddressList &found);
    Result _flush_waiting();
    Result _wait_and_write(bool reading, bool &hung_up);
    Result _read_line(std::string &line);

    platform::WakeSignal _wake;
    platform::UniqueFd _fd;
    QHostAddress _peer;

    std::mutex _stage_lock;
    std::condition_variable _stage_cv;
    Stage _stage = Stage::Connecting;
    // The name lookup's outcome (under _stage_lock).
    bool _lookup_done = false;
    Outcome<> _lookup_outcome;
    platform::AddressList _lookup_found;
    // The lookup's thread, started and let go by the connection's thread: a resolver that hangs
    // cannot be cancelled, so it is left to end by itself.
    platform::StoppableWorker _lookup;

    // What the socket has not taken yet, oldest first (under _write_lock). Each line must be
    // written before its deadline.
    struct Waiting {
        std::string line;
        std::size_t written = 0;
        SteadyClock::time_point deadline;
    };
    std::mutex _write_lock;
    std::deque<Waiting> _waiting;
    std::size_t _waiting_bytes = 0;
    bool _write_failed = false;

    // The connection's thread only.
    remote::LineReader _lines;
    std::vector<char> _chunk;
};

} // namespace sv::client_app
