#pragma once

namespace mordaxel::detail {

// The program's entry: parses argv, runs the chosen command's handler and
// returns the process exit status (0 normal end, 1 escaped error, 2 usage error).
int main(int argc, char** argv);

}  // namespace mordaxel::detail
