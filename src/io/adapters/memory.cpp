// BytesInput and TextInput: bytes held in memory.

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "mordaxel/exceptions.hpp"
#include "mordaxel/io/adapters.hpp"

namespace mordaxel {

namespace {

// A seekable stream over shared bytes; each stream has its own position.
class MemoryInputStream final : public InputStream {
public:
    // Holds a share of the bytes, so streams opened from one input never copy them and stay
    // readable after that input is destroyed.
    explicit MemoryInputStream(std::shared_ptr<const std::string> bytes) : bytes_(std::move(bytes)) {}

    std::size_t read_some(char* buffer, std::size_t size) override {
        check_open();
        // pos_ may lie past the end after a seek; reads there return 0, the end-of-stream result.
        if (pos_ >= bytes_->size()) return 0;
        const std::size_t n = std::min(size, bytes_->size() - static_cast<std::size_t>(pos_));
        std::memcpy(buffer, bytes_->data() + pos_, n);
        pos_ += n;
        return n;
    }

    bool seekable() const override { return true; }

    std::uint64_t seek(std::int64_t offset, SeekFrom whence) override {
        check_open();
        const std::int64_t base = whence == SeekFrom::begin     ? 0
                                  : whence == SeekFrom::current ? static_cast<std::int64_t>(pos_)
                                                                : static_cast<std::int64_t>(bytes_->size());
        // Only a negative result is refused, and positions past the end are allowed. With 10
        // bytes, seek(-3, end) gives 7 and seek(-11, end) throws.
        if ((offset < 0 && base + offset < 0))
            throw std::system_error(std::make_error_code(std::errc::invalid_argument), "negative seek position");
        pos_ = static_cast<std::uint64_t>(base + offset);
        return pos_;
    }

    std::uint64_t tell() const override {
        check_open();
        return pos_;
    }

    void close() override { closed_ = true; }

private:
    void check_open() const {
        if (closed_) throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "stream is closed");
    }

    std::shared_ptr<const std::string> bytes_;
    std::uint64_t pos_ = 0;
    bool closed_ = false;
};

// The code point that starts at byte `offset` of valid UTF-8 text, and the
// number of characters before it.
std::pair<std::uint32_t, std::size_t> char_at(std::string_view text, std::size_t offset) {
    // The index counts characters for error messages. In "aé€", byte offset 3 starts € and gives
    // index 2, since é takes two bytes.
    return {static_cast<std::uint32_t>(detail::decode_utf8(text, offset).value),
            detail::utf8_length(text.substr(0, offset))};
}

// Normalises an encoding name: trimmed, lower case, "_" and " " as "-".
std::string normalise_encoding(std::string_view name) {
    std::string n;
    for (char c : name) {
        if (c == '_' || c == ' ') c = '-';
        n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Trims only '-', which by now includes spaces and underscores: " UTF_8 " becomes "-utf-8-"
    // and then "utf-8".
    const auto first = n.find_first_not_of('-');
    const auto last = n.find_last_not_of('-');
    return first == std::string::npos ? std::string() : n.substr(first, last - first + 1);
}

bool is_utf8_name(const std::string& n) { return n == "utf-8" || n == "utf8" || n == "u8"; }

// The converter's name for a normalised encoding name.
std::string converter_name(const std::string& n) {
    if (n == "latin-1" || n == "latin1" || n == "l1" || n == "iso8859-1") return "ISO-8859-1";
    if (n == "ascii" || n == "us-ascii") return "ASCII";
    // "utf-16le" and "utf-16-le" both become "UTF-16LE"; the same holds for BE and for UTF-32.
    for (const char* family : {"utf-16", "utf-32"}) {
        const std::string f = family;
        if (n == f + "-le" || n == f + "le") return f + "LE";
        if (n == f + "-be" || n == f + "be") return f + "BE";
    }
    // Any other name is passed on upper-cased, e.g. "shift-jis" as "SHIFT-JIS", and iconv_open
    // decides whether it exists.
    std::string upper;
    for (char c : n) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::string encode_text(std::string_view text, std::string_view encoding) {
    const std::string name = normalise_encoding(encoding);
    // "//" suffixes would let the converter drop or approximate characters.
    if (name.empty() || name.find('/') != std::string::npos)
        throw InvalidValueError(fmt::format("Unknown encoding: '{}'", encoding));

    // iconv_open's failure value is reused here to mean no conversion, because UTF-8 output is the
    // validated input itself.
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    if (!is_utf8_name(name)) {
        cd = ::iconv_open(converter_name(name).c_str(), "UTF-8");
        if (cd == reinterpret_cast<iconv_t>(-1))
            throw InvalidValueError(fmt::format("Unknown encoding: '{}'", encoding));
    }
    // Closes the converter on every exit below, including the throws.
    struct Closer {
        iconv_t cd;
        ~Closer() {
            if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
        }
    } closer{cd};

    // Checked before any conversion, UTF-8 output included, so bad input is reported with its byte
    // value and offset.
    if (const std::size_t bad = detail::find_invalid_utf8(text); bad != std::string_view::npos)
        throw InvalidValueError(fmt::format("Text is not valid UTF-8 (byte {} at offset {})",
                                            static_cast<unsigned>(static_cast<unsigned char>(text[bad])), bad));
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(text);

    std::string out;
    out.resize(text.size() * 4 + 16);
    char* in_ptr = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* out_ptr = out.data();
    std::size_t out_left = out.size();
    // The first pass converts the whole input. The second calls iconv with no input, which writes
    // any closing shift sequence, and then the loop ends.
    for (bool flushing = false;;) {
        const std::size_t r = flushing ? ::iconv(cd, nullptr, nullptr, &out_ptr, &out_left)
                                       : ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
        if (r == static_cast<std::size_t>(-1)) {
            // When the output is full, the buffer doubles and conversion resumes at the same input
            // position, keeping the `used` bytes already written.
            if (errno == E2BIG) {
                const std::size_t used = out.size() - out_left;
                out.resize(out.size() * 2);
                out_ptr = out.data() + used;
                out_left = out.size() - used;
                continue;
            }
            // iconv stops at the start of the sequence it cannot convert, so the consumed count
            // falls on a character boundary of the valid input.
            const std::size_t offset = text.size() - in_left;
            const auto [cp, index] = char_at(text, offset);
            throw InvalidValueError(
                fmt::format("Cannot encode character U+{:04X} at position {} in encoding '{}'", cp, index, encoding));
        }
        // iconv's return value counts irreversible conversions, and any of them is refused.
        if (r > 0 && !flushing) {
            // Some converters replace what they cannot represent and only count it.
            throw InvalidValueError(fmt::format("Text cannot be represented in encoding '{}'", encoding));
        }
        if (flushing) break;
        flushing = true;
    }
    out.resize(out.size() - out_left);
    return out;
}

}  // namespace

namespace detail {

// The bytes are moved into one shared read-only string, and every opened stream points at it.
MemoryInputBase::MemoryInputBase(std::string bytes, std::optional<std::string> filename,
                                 std::optional<std::string> content_type)
    : bytes_(std::make_shared<const std::string>(std::move(bytes))),
      filename_(std::move(filename)),
      content_type_(std::move(content_type)) {}

// Each call gives an independent stream starting at position 0.
std::unique_ptr<InputStream> MemoryInputBase::open() { return std::make_unique<MemoryInputStream>(bytes_); }

}  // namespace detail

BytesInput::BytesInput(std::string data, std::optional<std::string> filename, std::optional<std::string> content_type)
    : MemoryInputBase(std::move(data), std::move(filename), std::move(content_type)) {}

// The text is encoded once, in the constructor, so an unknown encoding or unencodable text throws
// InvalidValueError here rather than on open().
TextInput::TextInput(std::string_view data, std::string_view encoding, std::optional<std::string> filename,
                     std::optional<std::string> content_type)
    : MemoryInputBase(encode_text(data, encoding), std::move(filename), std::move(content_type)) {}

}  // namespace mordaxel
