#pragma once
// A window program that fails at start-up must be seen failing. Started from
// a desktop, Explorer or a shortcut, it has no standard error that anyone
// reads; there the failure is also shown in a plain message box.

#include <string_view>

namespace platform {

// Whether standard error leads nowhere: on Windows, a windowed program that
// Explorer or a shortcut started has no standard error handle at all. A
// terminal, a file, a pipe or the NUL device someone chose count as read.
// Elsewhere never: a desktop passes its programs' standard error to the
// session's journal.
bool standard_error_reaches_no_one();

// Shows `text` (UTF-8) in a message box with one OK button, titled `title`;
// returns once it is dismissed. Does nothing where there is no such box.
void show_start_up_failure(std::string_view title, std::string_view text) noexcept;

}  // namespace platform
