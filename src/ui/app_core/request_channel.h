#pragma once
// The window's way to the worker: an unbounded FIFO of update requests with
// any number of senders and one receiver. Receiving blocks until a request
// is queued, and fails once every sender is gone and the queue is empty.

#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

// A request carries no data: it asks the worker to run one update now.
struct UpdateRequest {};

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
    std::deque<UpdateRequest> queue;
    int senders = 0;
    bool receiver_alive = true;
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
    std::expected<void, ChannelError> send(UpdateRequest request) const;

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
    std::expected<UpdateRequest, ChannelError> receive();

private:
    std::shared_ptr<request_channel_detail::Shared> shared_;
};

std::pair<UpdateRequestSender, UpdateRequestReceiver> make_request_channel();
