#pragma once
// The front end's way to the worker: an unbounded FIFO of requests with any
// number of senders and one receiver. Receiving blocks until a request is
// queued, and fails once every sender is gone and the queue is empty.

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "firmware_updater/listed_devices.h"

// Asks the worker to run one update now (the window's only request).
struct UpdateRequest {};
// The command line's station asks for these between updates. The answer to
// both is what the start-up search reports (MIC_DEVICE_STATE, or the error):
// Wait until a microphone or its bootloader is listed, then report it.
struct AwaitArrivalRequest {};
// Wait until the device the last search or update dealt with is unplugged,
// then report NotConnected.
struct AwaitDepartureRequest {};
// The window asks this once, at start: between requests, report what comes
// and goes on the bus, as the start-up search reports what it finds (see
// run_updater_worker).
struct FollowBusRequest {};

// The command line asks which microphones and bootloaders the last listing
// held, to name the one it deals with and those it leaves alone. Answered
// through the promise rather than as an application message: only the
// command line asks, and what the window is told stays as it is.
struct ListDevicesRequest {
    std::shared_ptr<std::promise<std::vector<ListedDevice>>> answer;
};

using WorkerRequest =
    std::variant<UpdateRequest, AwaitArrivalRequest, AwaitDepartureRequest, FollowBusRequest, ListDevicesRequest>;

enum class ChannelError {
    Disconnected,  // the other side is gone for good
};

template <>
struct fmt::formatter<ChannelError> : fmt::formatter<fmt::string_view> {
    auto format(ChannelError, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "Disconnected");
    }
};

namespace request_channel_detail {
struct Shared {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<WorkerRequest> queue;
    int senders = 0;
    bool receiver_alive = true;
    std::function<void()> wake;
};
}  // namespace request_channel_detail

class UpdateRequestSender {
public:
    explicit UpdateRequestSender(std::shared_ptr<request_channel_detail::Shared> shared);
    UpdateRequestSender(const UpdateRequestSender& other);
    UpdateRequestSender& operator=(const UpdateRequestSender& other);
    UpdateRequestSender(UpdateRequestSender&& other) noexcept;
    UpdateRequestSender& operator=(UpdateRequestSender&& other) noexcept;
    ~UpdateRequestSender();

    // Never blocks. Fails only when the receiver is gone.
    std::expected<void, ChannelError> send(WorkerRequest request) const;

private:
    void release();
    std::shared_ptr<request_channel_detail::Shared> shared_;
};

class UpdateRequestReceiver {
public:
    explicit UpdateRequestReceiver(std::shared_ptr<request_channel_detail::Shared> shared);
    UpdateRequestReceiver(UpdateRequestReceiver&& other) noexcept = default;
    // No assignment: it would drop a live channel without telling its senders.
    UpdateRequestReceiver& operator=(UpdateRequestReceiver&& other) = delete;
    UpdateRequestReceiver(const UpdateRequestReceiver&) = delete;
    UpdateRequestReceiver& operator=(const UpdateRequestReceiver&) = delete;
    ~UpdateRequestReceiver();

    // Waits as long as it takes for the next request.
    std::expected<WorkerRequest, ChannelError> receive();
    // Whether receive() would return at once: a request is queued, or every
    // sender is gone.
    bool ready() const;
    // Called on the sender's thread after each request is queued, and when
    // the last sender goes: for a receiver that waits on something else too.
    void wake_on_request(std::function<void()> wake);

private:
    std::shared_ptr<request_channel_detail::Shared> shared_;
};

std::pair<UpdateRequestSender, UpdateRequestReceiver> make_request_channel();
