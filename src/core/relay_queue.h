#pragma once
// Hand-over between threads without Qt's cross-thread event posting: one thread queues an item
// and signals a wake-up (platform::WakeSignal); a QSocketNotifier on the receiving thread (see
// attach) takes the items in order. The queue outlives its owner while another thread still holds
// it, so a late thread never touches a destroyed object; and the hand-over runs through a
// std::mutex, which the race detector sees (Qt's own queue it cannot, Qt not being instrumented).

#include "core/platform/wake_signal.h"

#include <QObject>
#include <QSocketNotifier>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace sv {

template <class Item> class RelayQueue {
public:
    // `capacity` bounds the items waiting; the oldest goes first when it is reached (0: none).
    explicit RelayQueue(std::size_t capacity = 0)
        : _capacity(capacity)
        , _wake(platform::WakeSignal::open()) {}
    RelayQueue(const RelayQueue &) = delete;
    RelayQueue &operator=(const RelayQueue &) = delete;

    bool valid() const { return _wake.valid(); }

    // Any thread.
    void push(Item item) {
        {
            std::lock_guard guard(_lock);
            _items.push_back(std::move(item));
            if (_capacity != 0 && _items.size() > _capacity) {
                _items.pop_front();
            }
        }
        _signal();
    }

    // Any thread: changes the waiting items under the queue's lock (a producer that folds a new
    // item into those waiting, say), then wakes the receiver. What `change` drops is destroyed
    // there, before the receiver can take anything.
    template <class Change> void update(Change change) {
        {
            std::lock_guard guard(_lock);
            change(_items);
        }
        _signal();
    }

    // Owner's thread: everything queued so far, oldest first.
    std::deque<Item> take() {
        _clear_signal();
        std::lock_guard guard(_lock);
        return std::exchange(_items, {});
    }

    // Owner's thread, for a receiver that takes the items one at a time (see attach_turns):
    // the oldest item, if any.
    std::optional<Item> take_one() {
        std::lock_guard guard(_lock);
        if (_items.empty()) {
            return std::nullopt;
        }
        std::optional<Item> item(std::move(_items.front()));
        _items.pop_front();
        return item;
    }

    // Any thread: an item waits and the oldest satisfies `test`.
    template <class Test> bool front_is(Test test) {
        std::lock_guard guard(_lock);
        return !_items.empty() && test(_items.front());
    }

    // Runs `deliver(item)` on the calling thread's event loop for every item pushed. The
    // notifier must go before the queue does.
    template <class Deliver> std::unique_ptr<QSocketNotifier> attach(Deliver deliver) {
        if (!valid()) {
            return nullptr;
        }
        auto notifier = std::make_unique<QSocketNotifier>(_wake.fd(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                         [this, deliver] {
                             for (Item &item : take()) {
                                 deliver(item);
                             }
                         });
        return notifier;
    }

    // Runs `turn()` on the calling thread's event loop whenever items were pushed: it takes
    // what it wants with take_one and returns true when it leaves items for a later turn, so
    // that other events run in between. The notifier must go before the queue does.
    template <class Turn> std::unique_ptr<QSocketNotifier> attach_turns(Turn turn) {
        if (!valid()) {
            return nullptr;
        }
        auto notifier = std::make_unique<QSocketNotifier>(_wake.fd(), QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [this, turn] {
            _clear_signal();
            if (turn()) {
                _signal();
            }
        });
        return notifier;
    }

private:
    void _signal() { _wake.signal(); }
    void _clear_signal() { _wake.clear(); }

    std::mutex _lock;
    std::deque<Item> _items;
    std::size_t _capacity;
    platform::WakeSignal _wake;
};

} // namespace sv
