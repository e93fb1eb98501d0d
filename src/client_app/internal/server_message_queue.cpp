/*
 * Keeps one deque and its backlog counters in step under a single mutex while one side pushes and
 * the other takes. A push appends or folds, then signals the descriptor; the notifier from
 * attach_turns runs a turn on the taking thread, which drains with take_one. The counters decide
 * when states fold and when the reader pauses, so a change to a counted message must adjust them
 * under the same lock. Callbacks to the reader and the turn run outside that lock, whereas the
 * fold rule runs inside it and must not call back into the queue.
 */
#include "server_message_queue.h"

#include "core/loose_values.h"

#include <QObject>

#include <algorithm>
#include <utility>

namespace sv::client_app {

namespace {

// About the size of a value as a JSON line: what a folded state counts in the backlog.
std::size_t approximate_bytes(const QVariant &value) {
    // An estimate that recurses through maps and lists without serialising: a map of key "a" to a
    // number counts 2 + 1 + 4 + 8 = 15. Text counts UTF-16 units, not encoded bytes.
    if (sv::values::is_map(value)) {
        const QVariantMap map = value.toMap();
        std::size_t total = 2;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            total += static_cast<std::size_t>(it.key().size()) + 4 + approximate_bytes(*it);
        }
        return total;
    }
    if (sv::values::is_list(value)) {
        std::size_t total = 2;
        for (const QVariant &item : value.toList()) {
            total += approximate_bytes(item) + 1;
        }
        return total;
    }
    if (sv::values::is_text(value)) {
        return static_cast<std::size_t>(value.toString().size()) + 2;
    }
    return 8;
}

} // namespace

ServerMessageQueue::ServerMessageQueue(FoldRule fold)
    : _fold_rule(std::move(fold))
    , _wake(platform::WakeSignal::open()) {}

void ServerMessageQueue::push_signal(std::uint64_t connection_id, bool ends_connection,
                                     Emission emission) {
    {
        std::lock_guard guard(_lock);
        // The size of 0 marks this as no server message, so take_one leaves the counters alone for
        // it.
        _messages.push_back({connection_id, ends_connection, false, std::move(emission), {}, 0});
    }
    // Signalled after the lock is released, so the woken thread does not run straight into it.
    _wake.signal();
}

void ServerMessageQueue::push_message(std::uint64_t connection_id, std::size_t line_bytes,
                                      Emission emission) {
    {
        std::lock_guard guard(_lock);
        // The session's thread is behind: this message must not wait behind every state before
        // it.
        if (_states_pile_up()) {
            _fold_waiting(connection_id);
        }
        // At least 1 even for an empty line, since 0 would make from_server false and the count
        // made below would never be taken back.
        _messages.push_back({connection_id,
                             false,
                             false,
                             std::move(emission),
                             {},
                             std::max<std::size_t>(line_bytes, 1)});
        _count(_messages.back());
    }
    _wake.signal();
}

void ServerMessageQueue::push_state(std::uint64_t connection_id, std::size_t line_bytes,
                                    QVariantMap state) {
    const std::size_t bytes = std::max<std::size_t>(line_bytes, 1);
    {
        std::lock_guard guard(_lock);
        // The order matters: back needs a non-empty queue, and _fold comes last because it changes
        // the waiting message. With 64 states waiting, the next one tries to fold.
        const bool folded = !_messages.empty() && _states_pile_up() &&
                            _messages.back().connection_id == connection_id &&
                            _fold(_messages.back(), state, bytes);
        if (!folded) {
            _messages.push_back({connection_id, false, true, {}, std::move(state), bytes});
            _count(_messages.back());
        }
        // Drops this thread's references while the lock still keeps the other thread from taking
        // the state.
        state = QVariantMap();
    }
    _wake.signal();
}

bool ServerMessageQueue::reader_must_wait(const std::function<void()> &wake_reader) {
    std::lock_guard guard(_lock);
    // The test and the stored callback share one lock, so take_one cannot drain the queue between
    // them and leave the reader asleep.
    _reader_paused = _backlog_messages >= kMaxWaitingMessages || _backlog_bytes >= kMaxWaitingBytes;
    if (_reader_paused) {
        _wake_reader = wake_reader;
    }
    return _reader_paused;
}

bool ServerMessageQueue::reader_paused() {
    std::lock_guard guard(_lock);
    return _reader_paused;
}

std::optional<ServerMessageQueue::Message> ServerMessageQueue::take_one() {
    std::optional<Message> message;
    std::function<void()> wake_reader;
    {
        std::lock_guard guard(_lock);
        if (_messages.empty()) {
            return std::nullopt;
        }
        message.emplace(std::move(_messages.front()));
        _messages.pop_front();
        if (message->from_server()) {
            --_backlog_messages;
            _backlog_states -= message->server_state ? 1 : 0;
            _backlog_bytes -= message->bytes;
        }
        // Both counts must be down to half, 512 messages for the first, so the reader does not
        // stop and start around the bound.
        if (_reader_paused && _backlog_messages <= kMaxWaitingMessages / 2 &&
            _backlog_bytes <= kMaxWaitingBytes / 2) {
            _reader_paused = false;
            wake_reader = std::exchange(_wake_reader, nullptr);
        }
    }
    // Called without the lock, so the callback may use the queue; the exchange above makes it run
    // once per pause.
    if (wake_reader) {
        wake_reader();
    }
    return message;
}

bool ServerMessageQueue::next_is_from_server() {
    std::lock_guard guard(_lock);
    // A true answer holds until this thread takes again: pushes append or fold, and folding never
    // removes the front message.
    return !_messages.empty() && _messages.front().from_server();
}

std::optional<std::uint64_t> ServerMessageQueue::next_state_connection() {
    std::lock_guard guard(_lock);
    if (_messages.empty() || !_messages.front().server_state) {
        return std::nullopt;
    }
    return _messages.front().connection_id;
}

std::unique_ptr<QSocketNotifier> ServerMessageQueue::attach_turns(std::function<bool()> turn) {
    if (!valid()) {
        return nullptr;
    }
    auto notifier = std::make_unique<QSocketNotifier>(_wake.fd(), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [this, turn = std::move(turn)] {
                         // Cleared before the turn, so a push during it signals anew; clearing
                         // afterwards could swallow that wake-up and strand its message.
                         _wake.clear();
                         if (turn()) {
                             // Makes the descriptor readable again, so the remainder gets another
                             // turn without a new push.
                             _wake.signal();
                         }
                     });
    return notifier;
}

bool ServerMessageQueue::_states_pile_up() const {
    // The bytes include server messages that are not states, so one large line can start folding
    // by itself.
    return _backlog_states >= kStateBacklog || _backlog_bytes >= kStateBacklogBytes;
}

void ServerMessageQueue::_count(const Message &message) {
    ++_backlog_messages;
    _backlog_states += message.server_state ? 1 : 0;
    _backlog_bytes += message.bytes;
}

// Folds the state `newer` into `into` when `into` is a state the rule can take it into; `into`
// then counts with its new size.
bool ServerMessageQueue::_fold(Message &into, const QVariantMap &newer, std::size_t newer_bytes) {
    if (!_fold_rule || !into.server_state || into.bytes > kMaxFoldedBytes ||
        newer_bytes > kMaxFoldedBytes) {
        return false;
    }
    // The rule works on a copy, because it may have changed its target before it refuses or
    // throws.
    QVariantMap folded = into.state;
    try {
        if (!_fold_rule(folded, newer)) {
            return false;
        }
    } catch (...) {
        return false; // out of memory, say: both states wait as they are
    }
    const std::size_t bytes = std::max<std::size_t>(approximate_bytes(folded), 1);
    if (bytes > kMaxFoldedBytes) {
        return false;
    }
    // Swaps the old size for the new: a backlog of 5000 with a state growing from 300 to 320
    // becomes 5020. The size of the newer state is left to the caller, as only _fold_waiting has
    // it counted already.
    _backlog_bytes = _backlog_bytes - into.bytes + bytes;
    into.bytes = bytes;
    into.state = std::move(folded);
    return true;
}

// Each run of states of the connection that wait next to each other, folded as far as the rule
// allows.
void ServerMessageQueue::_fold_waiting(std::uint64_t connection_id) {
    // Order is kept and anything else between two states ends a run: state, state, ack, state,
    // state can become state, ack, state.
    std::deque<Message> kept;
    for (Message &message : _messages) {
        if (!kept.empty() && message.server_state && message.connection_id == connection_id &&
            kept.back().connection_id == connection_id &&
            _fold(kept.back(), message.state, message.bytes)) {
            // Unlike the incoming state in push_state, this one was counted when queued, so its
            // share is taken out here.
            --_backlog_messages;
            --_backlog_states;
            _backlog_bytes -= message.bytes;
            continue;
        }
        kept.push_back(std::move(message));
    }
    _messages = std::move(kept);
}

} // namespace sv::client_app
