// POSIX: hidapi's hidraw backend leaves open()'s errno behind.
#include "platform/device/device_access.h"

#include <cerrno>

namespace platform {

bool open_refused_access(int error_number) { return error_number == EACCES || error_number == EPERM; }

}  // namespace platform
