// Helper for process_command_line_test: writes the arguments the platform
// layer reads from this process's command line, one per line, in UTF-8, to
// the file named by ARGUMENT_ECHO_OUTPUT.

#include <cstdio>
#include <cstdlib>

#include "platform/process/platform.h"

int main(int argc, char** argv) {
    const char* output = std::getenv("ARGUMENT_ECHO_OUTPUT");
    if (output == nullptr) {
        return 2;
    }
    std::FILE* file = std::fopen(output, "wb");
    if (file == nullptr) {
        return 3;
    }
    for (const std::string& argument : platform::command_line_arguments(argc, argv)) {
        std::fprintf(file, "%s\n", argument.c_str());
    }
    return std::fclose(file) == 0 ? 0 : 4;
}
