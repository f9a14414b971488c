/*
 * Carries requests from any number of senders to one receiver through a shared block guarded by
 * one mutex. Senders count themselves in that block, and the receiver marks itself gone there when
 * destroyed. From this each side learns that the other has left: send() then fails, and receive()
 * fails once the queue is drained. The condition variable is signalled first and the optional wake
 * callback called next, both after unlocking.
 */
#include "ui/app_core/request_channel.h"

using request_channel_detail::Shared;

// Each non-null handle adds one to the count, and release() takes it off again. A null channel is
// allowed: such a sender is not counted and its send() returns Disconnected.
UpdateRequestSender::UpdateRequestSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    if (shared_) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->senders;
    }
}

UpdateRequestSender::UpdateRequestSender(const UpdateRequestSender& other) : UpdateRequestSender(other.shared_) {}

UpdateRequestSender& UpdateRequestSender::operator=(const UpdateRequestSender& other) {
    if (this != &other) {
        // Count the new channel first: if both are the same channel its count never touches zero.
        UpdateRequestSender copy(other);
        release();
        // This leaves the copy empty, so its destructor does not take off the count now owned
        // here.
        shared_ = std::move(copy.shared_);
    }
    return *this;
}

// The count moves with the pointer: the source is left null and its release() does nothing.
UpdateRequestSender::UpdateRequestSender(UpdateRequestSender&& other) noexcept : shared_(std::move(other.shared_)) {}

UpdateRequestSender& UpdateRequestSender::operator=(UpdateRequestSender&& other) noexcept {
    if (this != &other) {
        release();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

UpdateRequestSender::~UpdateRequestSender() { release(); }

void UpdateRequestSender::release() {
    if (!shared_) {
        return;
    }
    bool last_sender = false;
    // Copied under the mutex but run after it, since a callback that used the channel would
    // deadlock on the held mutex. A copy can therefore still run after wake_on_request(nullptr)
    // has returned, so the callback must keep alive what it touches.
    std::function<void()> wake;
    {
        std::lock_guard lock(shared_->mutex);
        last_sender = --shared_->senders == 0;
        if (last_sender) wake = shared_->wake;
    }
    // The receiver may be waiting: with no sender left it must wake up and fail.
    if (last_sender) {
        shared_->ready.notify_all();
        if (wake) wake();
    }
    shared_.reset();
}

std::expected<void, ChannelError> UpdateRequestSender::send(WorkerRequest request) const {
    if (!shared_) {
        return std::unexpected(ChannelError::Disconnected);
    }
    std::function<void()> wake;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->receiver_alive) {
            return std::unexpected(ChannelError::Disconnected);
        }
        shared_->queue.push_back(std::move(request));
        wake = shared_->wake;
    }
    shared_->ready.notify_one();
    if (wake) wake();
    return {};
}

UpdateRequestReceiver::UpdateRequestReceiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

UpdateRequestReceiver::~UpdateRequestReceiver() {
    if (shared_) {
        std::lock_guard lock(shared_->mutex);
        shared_->receiver_alive = false;
        shared_->queue.clear();
        shared_->wake = nullptr;
    }
}

std::expected<WorkerRequest, ChannelError> UpdateRequestReceiver::receive() {
    if (!shared_) {
        return std::unexpected(ChannelError::Disconnected);
    }
    std::unique_lock lock(shared_->mutex);
    // The condition is tested under the mutex before sleeping and after each wake-up, so a request
    // queued earlier is not missed and a spurious wake-up does no harm.
    shared_->ready.wait(lock, [&] { return !shared_->queue.empty() || shared_->senders == 0; });
    // Requests already queued are still served after the last sender has gone.
    if (shared_->queue.empty()) {
        return std::unexpected(ChannelError::Disconnected);
    }
    WorkerRequest request = std::move(shared_->queue.front());
    shared_->queue.pop_front();
    return request;
}

bool UpdateRequestReceiver::ready() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->queue.empty() || shared_->senders == 0;
}

void UpdateRequestReceiver::wake_on_request(std::function<void()> wake) {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    shared_->wake = std::move(wake);
}

std::pair<UpdateRequestSender, UpdateRequestReceiver> make_request_channel() {
    auto shared = std::make_shared<Shared>();
    UpdateRequestReceiver receiver(shared);
    // The sender's constructor sets the count to 1, and the moves below keep it there.
    UpdateRequestSender sender(std::move(shared));
    return {std::move(sender), std::move(receiver)};
}
