#pragma once
// ServerMessageQueue: the hand-over between a connection's thread, which reads the server's
// lines, and the session's thread, which emits the session's signals. Everything that crosses
// goes through here, behind one lock.
//
// Connection's thread -> session's thread: each message of the server, in the order read, as the
// signal it raises there (a server state as its map); and the session's own signals raised off
// its thread (a connect that ended, an error, the end of a connection), from any thread. The
// session's thread is woken through a descriptor (attach_turns) and takes them one at a time.
//
// Session's thread -> connection's thread: only "read on". The server's messages waiting count
// in a backlog. Past a generous one, server states that wait together fold into one by
// remote::fold_server_states (on the connection's thread, which has read them), and another
// message first folds the states waiting before it, so it never waits behind a queue of stale
// states. What cannot be folded counts on: past either hard bound the reader stops reading (the
// server's lines wait in the socket) until the session's thread has taken half of it, then it
// is woken.
//
// Messages carry the id of their connection: states fold only with states of the same one, and
// the session drops what belongs to a connection that is over. The queue outlives the session
// while a connection's thread still holds it.

#include "core/platform/wake_signal.h"
#include "remote/protocol.h"

#include <QSocketNotifier>
#include <QVariantMap>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace sv {
class RemoteClientSession;
}

namespace sv::client_app {

class ServerMessageQueue {
public:
    // A signal, emitted when the session's thread takes it.
    using Emission = std::function<void(RemoteClientSession *)>;
    // How two states that wait together become one: `newer` folded into `waiting`; false keeps
    // both (see remote::fold_server_states, the rule the session folds by).
    using FoldRule = std::function<bool(QVariantMap &waiting, const QVariantMap &newer)>;

    // States may wait unfolded up to either of these.
    static constexpr std::size_t kStateBacklog = 64;
    static constexpr std::size_t kStateBacklogBytes = 1024 * 1024;
    // The hard bounds: past either the reader reads no further.
    static constexpr std::size_t kMaxWaitingMessages = 1024;
    static constexpr std::size_t kMaxWaitingBytes = remote::kMaxControlLineBytes;
    // States fold only up to this size (a line's, or about that of a folded state); larger ones
    // wait as they are. Folding runs under the lock the session's thread takes too, so it must
    // stay quick.
    static constexpr std::size_t kMaxFoldedBytes = 256 * 1024;

    struct Message {
        std::uint64_t connection_id = 0; // 0: the session's, of no connection
        bool ends_connection = false;    // its delivery tells the end of the connection
        bool server_state = false;
        Emission emission; // none for a server state
        QVariantMap state; // a server state
        // A message of the server: its size in the backlog (never 0), its line's or about that
        // of a folded state; 0 for the session's own signals.
        std::size_t bytes = 0;
        bool from_server() const { return bytes != 0; }
    };

    explicit ServerMessageQueue(FoldRule fold);
    ServerMessageQueue(const ServerMessageQueue &) = delete;
    ServerMessageQueue &operator=(const ServerMessageQueue &) = delete;

    // The wake-up of the session's thread could be made; the refusal, with the errno, otherwise.
    bool valid() const { return _wake.valid(); }
    const Outcome<> &opened() const { return _wake.opened(); }

    // --- Any thread -----------------------------------------------------------------------

    // One of the session's own signals; it is not counted in the backlog.
    void push_signal(std::uint64_t connection_id, bool ends_connection, Emission emission);

    // --- The connection's thread ------------------------------------------------------------

    // A message of the server, read from a line of `line_bytes`, that raises `emission`. The
    // states waiting before it fold first when the backlog is past its generous bound.
    void push_message(std::uint64_t connection_id, std::size_t line_bytes, Emission emission);
    // A server state; past the generous bound it folds into a state of the same connection that
    // waits last. Its values are folded or queued under the lock, so no copy of them outlives
    // the hand-over on the connection's thread.
    void push_state(std::uint64_t connection_id, std::size_t line_bytes, QVariantMap state);
    // Before each line: true when the reader must wait, too much waiting for the session's
    // thread; `wake_reader` is called (on the session's thread, once) when it may read on.
    bool reader_must_wait(const std::function<void()> &wake_reader);
    // The reader waits still.
    bool reader_paused();

    // --- The session's thread ---------------------------------------------------------------

    // The oldest message, if any. Taking a message of the server frees its place in the backlog,
    // and once half of the hard bounds is free a waiting reader is woken.
    std::optional<Message> take_one();
    // A message waits and the oldest is a message of the server.
    bool next_is_from_server();
    // The connection of the oldest message when it is a server state.
    std::optional<std::uint64_t> next_state_connection();
    // Runs `turn()` on this thread's event loop whenever messages were pushed: it takes what it
    // wants with take_one and returns true when it leaves some for a later turn, so that other
    // events run in between. The notifier must go before the queue does.
    std::unique_ptr<QSocketNotifier> attach_turns(std::function<bool()> turn);

private:
    // Under _lock.
    bool _fold(Message &into, const QVariantMap &newer, std::size_t newer_bytes);
    void _fold_waiting(std::uint64_t connection_id);
    bool _states_pile_up() const;
    void _count(const Message &message);

    const FoldRule _fold_rule;
    platform::WakeSignal _wake; // the session's thread: messages wait

    std::mutex _lock;
    std::deque<Message> _messages;
    // The server's messages among them, the states among those, and the size of their lines.
    std::size_t _backlog_messages = 0;
    std::size_t _backlog_states = 0;
    std::size_t _backlog_bytes = 0;
    bool _reader_paused = false;
    std::function<void()> _wake_reader; // of the reader that waits
};

} // namespace sv::client_app
