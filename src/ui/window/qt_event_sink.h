#pragma once
// The Qt side of the engine's EventSink: a message submitted on any thread
// is posted as an event to one application-level receiver living on the UI
// thread, which hands it to the handler it was given (the program's applies
// it through the session into the window's state). Qt's posted events keep
// submission order and wait in the queue until the event loop runs.

#include <functional>
#include <memory>
#include <vector>

#include <QObject>

#include "firmware_updater/event_sink.h"

namespace qt_event_sink_detail {
struct ReceiverLink;
}

class AppMessageReceiver final : public QObject {
public:
    using Handler = std::function<void(const AppMessage&)>;

    explicit AppMessageReceiver(Handler handler = {}, QObject* parent = nullptr);
    ~AppMessageReceiver() override;

    // Messages delivered before a handler is set are kept and replayed to it, in order.
    void set_handler(Handler handler);

    // A sink posting to this receiver; any number, usable from any thread.
    // Once the receiver is destroyed, submitting fails.
    std::unique_ptr<EventSink> make_sink();

protected:
    bool event(QEvent* event) override;

private:
    std::shared_ptr<qt_event_sink_detail::ReceiverLink> link_;
    Handler handler_;
    std::vector<AppMessage> waiting_for_handler_;
};
