/*
 * Passes the arguments to mordaxel::detail::main and returns its exit status.
 */
#include "cli/main.hpp"

int main(int argc, char** argv) { return mordaxel::detail::main(argc, argv); }
