#include "cli/main.hpp"

#include <cstdio>
#include <string_view>

#include "mordaxel/version.hpp"

namespace mordaxel::detail {

int main(int argc, char** argv) {
    // Placeholder until the command parser lands.
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        std::printf("mordaxel version %s\n", VERSION);
        return 0;
    }
    return 0;
}

}  // namespace mordaxel::detail
