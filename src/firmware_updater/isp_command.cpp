#include <algorithm>
#include <array>

#include "firmware_updater/firmware_updater.h"
#include "firmware_updater/isp_report.h"

std::expected<void, UpdaterError> FirmwareUpdater::send_isp_command(std::uint32_t command,
                                                                    std::span<const std::uint8_t> data,
                                                                    bool expect_response) {
    if (data.size() > ISP_MAX_DATA) return std::unexpected(UpdaterError::CommandDataSize{});
    if (!isp_device_) return std::unexpected(UpdaterError::IspNotInitialized{});

    const auto buffer = isp_report::build_command(command, packet_number_, data);
    auto written = isp_device_->write(buffer);
    if (!written) return std::unexpected(UpdaterError::HidApi{written.error()});
    if (*written != ISP_REPORT_SIZE) return std::unexpected(UpdaterError::IncorrectCommandWriteSize{});
    if (!expect_response) return {};

    const std::uint32_t input_checksum = isp_report::checksum(buffer);
    const std::uint32_t expected_packet_number = packet_number_ + 1;
    for (int attempt = 0; attempt < ISP_READ_ATTEMPTS; ++attempt) {
        // A read that times out leaves the buffer as it is: zero, so its
        // packet number reads as 0 and counts as a miss, like a stale report.
        std::array<std::uint8_t, ISP_RESPONSE_SIZE> response{};
        auto read = isp_device_->read(response, static_cast<int>(ISP_READ_TIMEOUT.count()));
        if (!read) return std::unexpected(UpdaterError::HidApi{read.error()});

        const std::uint32_t response_packet_number = isp_report::get_u32(std::span(response).subspan(4, 4));
        if (response_packet_number != expected_packet_number) continue;

        packet_number_ = response_packet_number + 1;
        const std::uint32_t response_checksum = isp_report::get_u32(std::span(response).subspan(0, 4));
        if (response_checksum != input_checksum) {
            return std::unexpected(UpdaterError::IncorrectCommandResponseChecksum{
                ChecksumMatch{Checksum{input_checksum}, Checksum{response_checksum}}});
        }
        return {};
    }
    return std::unexpected(UpdaterError::IncorrectCommandPacketNumber{});
}
