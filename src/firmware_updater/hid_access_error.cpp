/*
 * Turns an error's kind into the sentence people read; the stored message is added for
 * Kind::Message alone and ignored for the other kinds.
 */
#include "firmware_updater/hid_access_error.h"

std::string HidAccessError::display_text() const {
    switch (kind) {
    case Kind::Message: return "hidapi error: " + message;
    case Kind::NoMessage: return "hidapi error: (could not get error message)";
    case Kind::Initialization: return "Failed to initialize hidapi (maybe initialized before?)";
    case Kind::OpenDevice: return "Failed opening hid device";
    case Kind::ZeroSizeData: return "Invalid data: size can not be 0";
    }
    return {};
}
