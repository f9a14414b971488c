/*
 * Answers that standard error is always read, so no message box is needed and both texts are
 * ignored.
 */
#include "platform/window/start_up_notice.h"

namespace platform {

bool standard_error_reaches_no_one() { return false; }

void show_start_up_failure(std::string_view, std::string_view) noexcept {}

}  // namespace platform
