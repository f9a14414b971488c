/*
 * Carries messages from any thread to the handler on the receiver's thread. A sink wraps each
 * message in a custom event and posts it while holding the mutex of a link it shares with the
 * receiver. The receiver unwraps the event and calls the handler, or stores the message until
 * there is one. The link outlives the receiver, so a late sink finds a null pointer and returns an
 * error.
 */
#include "ui/window/qt_event_sink.h"

#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QEvent>

namespace qt_event_sink_detail {
// Shared by the receiver and its sinks: the sink posts only while the
// receiver is alive, which the lock makes race-free against its destruction.
struct ReceiverLink {
    std::mutex mutex;
    QObject* receiver = nullptr;
};
}  // namespace qt_event_sink_detail

using qt_event_sink_detail::ReceiverLink;

namespace {

// Registered once, on first use; initialising a function-local static is thread-safe, so sinks on
// several threads get the same number.
QEvent::Type app_message_event_type() {
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

class AppMessageEvent final : public QEvent {
public:
    explicit AppMessageEvent(AppMessage message) : QEvent(app_message_event_type()), message_(std::move(message)) {}
    const AppMessage& message() const { return message_; }

private:
    AppMessage message_;
};

class QtEventSink final : public EventSink {
public:
    explicit QtEventSink(std::shared_ptr<ReceiverLink> link) : link_(std::move(link)) {}

    std::expected<void, SinkError> submit(AppMessage message) override {
        // Held until the event is posted, so the destructor cannot clear the pointer between the
        // null check and the post.
        std::lock_guard lock(link_->mutex);
        if (link_->receiver == nullptr) {
            return std::unexpected(SinkError{"the message receiver is gone"});
        }
        // Qt takes ownership of the event and delivers it on the receiver's thread.
        QCoreApplication::postEvent(link_->receiver, new AppMessageEvent(std::move(message)));
        return {};
    }

private:
    std::shared_ptr<ReceiverLink> link_;
};

}  // namespace

AppMessageReceiver::AppMessageReceiver(Handler handler, QObject* parent)
    : QObject(parent), link_(std::make_shared<ReceiverLink>()), handler_(std::move(handler)) {
    link_->receiver = this;
}

AppMessageReceiver::~AppMessageReceiver() {
    // Waits for a submit in progress. Events still queued after this are discarded by the QObject
    // destructor, which runs later.
    std::lock_guard lock(link_->mutex);
    link_->receiver = nullptr;
}

// The handler and the waiting list have no lock, so this must run on the receiver's thread, as
// event() does. An empty handler makes later messages wait again.
void AppMessageReceiver::set_handler(Handler handler) {
    handler_ = std::move(handler);
    if (!handler_) {
        return;
    }
    // The list is emptied before the replay, so a handler that calls back into this object does
    // not change the vector being looped over.
    auto waiting = std::exchange(waiting_for_handler_, {});
    for (const AppMessage& message : waiting) {
        handler_(message);
    }
}

std::unique_ptr<EventSink> AppMessageReceiver::make_sink() { return std::make_unique<QtEventSink>(link_); }

bool AppMessageReceiver::event(QEvent* event) {
    if (event->type() != app_message_event_type()) {
        return QObject::event(event);
    }
    auto& message = static_cast<AppMessageEvent*>(event)->message();
    if (handler_) {
        handler_(message);
    } else {
        waiting_for_handler_.push_back(message);
    }
    return true;
}
