// The INI reader over arbitrary bytes. Malformed text must end in
// ConfigFileError; whatever the reader accepts must write back (unless a value
// cannot be carried by the text) and read back to the same layer, "%" included.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "mordaxel/config.hpp"
#include "mordaxel/exceptions.hpp"
#include "config/ini.hpp"

using namespace mordaxel;
using namespace mordaxel::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    ConfigLayer layer;
    try {
        layer = parse_ini(text, "/fuzz/config.ini");
    } catch (const ConfigFileError&) {
        return 0;
    }

    // The writer takes values literally (the reader resolved "%%" and
    // references, and the writer doubles every "%"), and refuses names holding a carriage return, which the
    // reader keeps when it does not end a line. A reference to an empty value
    // can leave blanks at the ends of a value's lines or empty last lines,
    // which the reader would drop again; and a line that begins like a
    // comment. The writer refuses those.
    bool writable = true;
    bool blank_ends = false;
    bool comment_line = false;
    for (const auto& [section, keys] : layer) {
        if (section.find('\r') != std::string::npos) writable = false;
        for (const auto& [key, value] : keys) {
            if (key.find('\r') != std::string::npos) writable = false;
            if (!value.is_text()) continue;
            if (!value.text().empty() && value.text().back() == '\n') blank_ends = true;
            const auto lines = fuzz::split_any(value.text(), "\n");
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const std::string& line = lines[i];
                if (line.empty()) continue;
                if (std::string_view(" \t\r\v\f").find(line.front()) != std::string_view::npos ||
                    std::string_view(" \t\r\v\f").find(line.back()) != std::string_view::npos)
                    blank_ends = true;
                // A later line that looks like a comment is read as one.
                const std::size_t first = line.find_first_not_of(" \t\r\v\f");
                if (i > 0 && first != std::string::npos && (line[first] == '#' || line[first] == ';'))
                    comment_line = true;
            }
        }
    }

    // The store reads no file here (the path does not exist); every value
    // goes in through set().
    Config::reset_for_testing();
    Config store(PathType("/nonexistent/mordaxel-fuzz/config.ini"));
    for (const auto& [section, keys] : layer) {
        for (const auto& [key, value] : keys) {
            store.set(section, key, value);
            try {
                const auto number = store.get_integer(section, key);
                fuzz::check(number.has_value(), "a present value converted to no number", key);
            } catch (const InvalidValueError&) {}
        }
    }
    (void)store.to_string();
    (void)store.debug_string();

    std::string written;
    try {
        written = format_ini(layer);
    } catch (const InvalidValueError& e) {
        fuzz::check(!writable || comment_line || blank_ends, "format_ini refused a layer that parse_ini produced",
                    e.what());
        return 0;
    }
    ConfigLayer again;
    try {
        again = parse_ini(written, "/fuzz/config.ini");
    } catch (const ConfigFileError& e) {
        fuzz::fail("parse_ini refused what format_ini wrote", std::string(e.what()) + "\n" + written);
    }
    fuzz::check(again == layer, "INI text did not read back to the same layer", written);
    return 0;
}
