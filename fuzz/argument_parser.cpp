// The command-line grammar over arbitrary words: the input is split into
// words at NUL and line feed bytes and parsed as the words after the program
// name. Only the parse runs, never a command. Help, version and usage errors
// end in ParserExit; anything else escaping the parser is a fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cli/command_grammar.hpp"
#include "fuzz_support.hpp"

using namespace mordaxel::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MordaxelArgumentParser parser(mordaxel_parser_settings());

    std::vector<std::string> words;
    if (size > 0) words = mordaxel::fuzz::split_any(mordaxel::fuzz::as_text(data, size), std::string_view("\0\n", 2));
    try {
        const ParsedArgs args = parser.parse_args(words);
        // A successful parse names the command it chose (or none) and holds
        // only well-formed fields.
        for (const auto& [dest, value] : args.fields)
            mordaxel::fuzz::check(!dest.empty(), "a parsed record holds a field without a name");
        (void)args.flag("verbose");
        (void)args.values("input");
    } catch (const ParserExit& exit) {
        mordaxel::fuzz::check(exit.status() == 0 || exit.status() == 2, "unexpected parser exit status", exit.text());
        mordaxel::fuzz::check(!exit.text().empty(), "parser exit without text");
    }
    return 0;
}
