#pragma once

// The text of the `data` form field of the version-1 requests: a JSON object
// written compactly with the service's separators, members joined by ",",
// name and value by ": ", array elements by ", ", no line breaks.

#include <string>
#include <string_view>
#include <vector>

namespace mordaxel::detail {

// Appends `text` as a JSON string: quotes, backslashes and control characters
// escaped, characters outside ASCII written as \u escapes (surrogate pairs
// beyond the basic plane). Bytes that are not valid UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// Builds one object, member by member, in the order added.
class DataObject {
public:
    DataObject& add(std::string_view name, std::string_view text);
    DataObject& add(std::string_view name, const std::vector<std::string>& texts);
    DataObject& add(std::string_view name, const DataObject& object);

    // The object's text, "{...}".
    std::string str() const { return "{" + members_ + "}"; }

private:
    void begin_member(std::string_view name);

    std::string members_;
};

}  // namespace mordaxel::detail
