/*
 * Joins a text's runs in order, dropping underline and colour.
 */
#include "ui/app_core/styled_text.h"

std::string StyledText::plain_text() const {
    std::string text;
    for (const TextRun& run : runs) {
        text += run.text;
    }
    return text;
}
