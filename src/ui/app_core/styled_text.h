#pragma once
// A text made of runs, each with optional underline and colour. Runs without
// a colour take the colour of the label that shows them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0xFF;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct TextRun {
    std::string text;
    bool underline = false;
    std::optional<Rgba> colour;
};

struct StyledText {
    std::vector<TextRun> runs;
    std::string plain_text() const;
};
