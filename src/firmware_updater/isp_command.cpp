/*
 * Sends one ISP command to the bootloader and pairs it with its answer by packet number and byte
 * sum. send_isp_command has write_isp_command send the report, then reads until check_answer
 * recognises a response. They share packet_number_, which goes out with the command and here
 * advances only in check_answer.
 */
#include <algorithm>
#include <array>

#include "firmware_updater/firmware_updater.h"
#include "firmware_updater/isp_report.h"

std::expected<FirmwareUpdater::SentReport, UpdaterError> FirmwareUpdater::write_isp_command(
    std::uint32_t command, std::span<const std::uint8_t> data) {
    // At the limit, 56 data bytes after the 9 header bytes fill the 65-byte report exactly; more
    // would make build_command copy past its buffer.
    if (data.size() > ISP_MAX_DATA) return std::unexpected(UpdaterError::CommandDataSize{});
    if (!has_isp_device()) return std::unexpected(UpdaterError::IspNotInitialized{});

    const auto buffer = isp_report::build_command(command, packet_number_, data);
    auto written = device_->handle.write(buffer);
    if (!written) return std::unexpected(UpdaterError::HidApi{written.error()});
    if (*written != ISP_REPORT_SIZE) return std::unexpected(UpdaterError::IncorrectCommandWriteSize{});
    return buffer;
}

// An empty optional means "not the answer, keep reading"; a held value, success or error, ends the
// exchange.
std::optional<std::expected<void, UpdaterError>> FirmwareUpdater::check_answer(const SentReport& sent,
                                                                               std::span<const std::uint8_t> response) {
    // A read that timed out leaves the buffer as it was: zero, so its packet
    // number reads as 0 and it is no answer, like a stale report.
    const std::uint32_t expected_packet_number = isp_report::get_u32(std::span(sent).subspan(5, 4)) + 1;
    if (isp_report::get_u32(response.subspan(4, 4)) != expected_packet_number) return std::nullopt;
    // A command sent as 5 is answered as 6, so the next goes out as 7. This happens before the
    // checksum test, so a mismatch advances the number too.
    packet_number_ = expected_packet_number + 1;
    const std::uint32_t input_checksum = isp_report::checksum(sent);
    const std::uint32_t response_checksum = isp_report::get_u32(response.subspan(0, 4));
    if (response_checksum != input_checksum) {
        return std::expected<void, UpdaterError>(std::unexpect, UpdaterError::IncorrectCommandResponseChecksum{
                                                                    ChecksumMatch{Checksum{input_checksum}, Checksum{response_checksum}}});
    }
    return std::expected<void, UpdaterError>{};
}

std::expected<void, UpdaterError> FirmwareUpdater::send_isp_command(std::uint32_t command,
                                                                    std::span<const std::uint8_t> data,
                                                                    bool expect_response) {
    const auto sent = write_isp_command(command, data);
    if (!sent) return std::unexpected(sent.error());
    if (!expect_response) return {};

    // Timeouts and stale reports each use up an attempt: five reads of 1000 ms, so about five
    // seconds at most.
    for (int attempt = 0; attempt < ISP_READ_ATTEMPTS; ++attempt) {
        std::array<std::uint8_t, ISP_RESPONSE_SIZE> response{};
        auto read = device_->handle.read(response, static_cast<int>(ISP_READ_TIMEOUT.count()));
        if (!read) return std::unexpected(UpdaterError::HidApi{read.error()});
        if (auto answered = check_answer(*sent, response)) return *answered;
    }
    return std::unexpected(UpdaterError::IncorrectCommandPacketNumber{});
}
