/*
 * Shows progress as one bar line redrawn in place on a terminal, or as a line per tenth elsewhere.
 * The first show fixes the time and fraction from which draw later estimates the time left. note
 * closes an open bar line before it writes its text and then draws the bar afresh; finish ends the
 * line for good.
 */
#include "cli/progress_display.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace {

constexpr int BAR_WIDTH = 30;
// Below this much progress since the first measurement the rate says little.
constexpr double LEAST_PROGRESS_FOR_ESTIMATE = 0.02;

int whole_percent(double fraction) {
    // The small addition makes up for binary rounding: 0.29 * 100 comes out just under 29 and
    // would be floored to 28.
    return static_cast<int>(std::floor(std::clamp(fraction, 0.0, 1.0) * 100.0 + 1e-9));
}

}  // namespace

std::string progress_line(double fraction, std::optional<std::chrono::seconds> time_left) {
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(std::floor(fraction * BAR_WIDTH + 1e-9));
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(BAR_WIDTH - filled), '-');
    const std::string left = time_left ? fmt::format("{}:{:02}", time_left->count() / 60, time_left->count() % 60)
                                       : std::string("--:--");
    return fmt::format("[{}] {:3}%  {} left", bar, whole_percent(fraction), left);
}

std::optional<std::chrono::seconds> estimate_time_left(std::chrono::steady_clock::duration since_first,
                                                       double first_fraction, double fraction) {
    const double done = fraction - first_fraction;
    // Also keeps the division below away from zero, and gives no estimate when the fraction stood
    // still or fell.
    if (done < LEAST_PROGRESS_FOR_ESTIMATE || since_first <= std::chrono::steady_clock::duration::zero()) {
        return std::nullopt;
    }
    // Going from 0.25 to 0.5 in 10 seconds leaves 10 * 0.5 / 0.25 = 20 seconds.
    const double seconds = std::chrono::duration<double>(since_first).count() * (1.0 - fraction) / done;
    return std::chrono::seconds(static_cast<long long>(std::ceil(std::max(seconds, 0.0))));
}

void ProgressDisplay::show(double fraction, Clock::time_point now) {
    fraction_ = std::clamp(fraction, 0.0, 1.0);
    if (!first_seen_) {
        first_seen_.emplace(now, fraction_);
    }
    if (terminal_) {
        draw(now);
        return;
    }
    const int tenths = whole_percent(fraction_) / 10;
    // Catches up on tenths jumped over: a first fraction of 0.35 writes 10%, 20% and 30%. A
    // fraction that falls back writes nothing twice.
    for (; tenths_written_ < tenths; ++tenths_written_) {
        out_ << "Progress: " << (tenths_written_ + 1) * 10 << "%\n";
    }
    out_.flush();
}

void ProgressDisplay::finish(bool succeeded, Clock::time_point now) {
    if (finished_) {
        return;
    }
    if (succeeded) {
        // Brings the display to 100% even if the last report fell short; after a failure it stays
        // where it stopped.
        show(1.0, now);
    }
    if (terminal_ && line_open_) {
        out_ << '\n';
        out_.flush();
    }
    line_open_ = false;
    drawn_width_ = 0;
    finished_ = true;
}

void ProgressDisplay::note(std::ostream& stream, const std::string& text) {
    if (terminal_ && line_open_) {
        out_ << '\n';
        out_.flush();
        line_open_ = false;
        drawn_width_ = 0;
    }
    stream << text << '\n';
    stream.flush();
    if (terminal_ && first_seen_ && !finished_) {
        draw(Clock::now());
    }
}

void ProgressDisplay::draw(Clock::time_point now) {
    std::optional<std::chrono::seconds> left;
    // A first measurement close to 1 would leave too little progress for an estimate, and a full
    // bar would show "--:--".
    if (fraction_ >= 1.0) {
        left = std::chrono::seconds(0);
    } else if (first_seen_) {
        left = estimate_time_left(now - first_seen_->first, first_seen_->second, fraction_);
    }
    const std::string line = progress_line(fraction_, left);
    // Each exchange reports progress; a console (Windows' above all) is slow
    // to take a line that has not changed.
    if (line_open_ && line == drawn_line_) {
        return;
    }
    out_ << '\r' << line;
    // Blanks over the end of a longer line drawn before ("--:--" becomes
    // "0:12"): plain spaces, which every terminal and Windows console takes.
    if (line.size() < drawn_width_) {
        out_ << std::string(drawn_width_ - line.size(), ' ');
    }
    drawn_width_ = line.size();
    drawn_line_ = line;
    out_.flush();
    line_open_ = true;
}
