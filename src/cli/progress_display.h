#pragma once
// The update's progress on standard output. On a terminal: one line redrawn
// in place with a bar, the percentage and the time left. Elsewhere (a file,
// a pipe): a plain "Progress: 10%" line at each tenth of the way.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

class ProgressDisplay {
public:
    using Clock = std::chrono::steady_clock;

    ProgressDisplay(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

    // Shows the share done (0..1) as of `now`.
    void show(double fraction, Clock::time_point now);
    // Ends the progress line; a successful update shows 100 % first.
    void finish(bool succeeded, Clock::time_point now);
    // Writes a note on its own line (on a terminal, under the progress line,
    // which is then drawn again).
    void note(std::ostream& stream, const std::string& text);

private:
    void draw(Clock::time_point now);

    std::ostream& out_;
    bool terminal_;
    bool line_open_ = false;
    // Characters of the line drawn last on the current row.
    std::size_t drawn_width_ = 0;
    std::string drawn_line_;
    bool finished_ = false;
    double fraction_ = 0.0;
    int tenths_written_ = 0;
    std::optional<std::pair<Clock::time_point, double>> first_seen_;
};

// "[##########----------]  50%  0:12 left"; "--:--" when the time left
// cannot be estimated yet.
std::string progress_line(double fraction, std::optional<std::chrono::seconds> time_left);

// Time left at the rate seen since the first measurement, or none before
// the rate can be told.
std::optional<std::chrono::seconds> estimate_time_left(std::chrono::steady_clock::duration since_first,
                                                       double first_fraction, double fraction);
