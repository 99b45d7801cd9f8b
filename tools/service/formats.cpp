/*
 * Keeps the fixed table of known formats, decides which conversions exist between them, and
 * carries out a conversion from one file to another. find_converter is the single rule: the same
 * format (or jpg and jpeg) is copied, md to html is rendered with cmark, and an image input to an
 * image output is re-encoded with stb. inputs_for and outputs_for build their lists by testing
 * pairs against that rule. run_conversion picks a helper by ConverterKind, and the helpers report
 * failure as a ConversionOutcome with a reason instead of throwing. All image conversions are
 * serialized through one mutex.
 */
#include "formats.hpp"

#include <cmark.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

namespace mordaxel::service {

namespace fs = std::filesystem;

namespace {

// Images larger than this many pixels are refused rather than decoded.
constexpr long long kMaxImagePixels = 64LL * 1024 * 1024;
// Markdown inputs larger than this are refused: cmark works in memory.
constexpr std::uintmax_t kMaxMarkdownBytes = 64ULL * 1024 * 1024;

// Kept sorted by name, so lists built by walking it come out sorted. find_format returns pointers
// into this static vector, and those pointers stay valid for the whole program.
const std::vector<FormatInfo> kFormats{
    {"bin", "Binary data", "application/octet-stream"},
    {"bmp", "BMP image", "image/bmp"},
    {"csv", "Comma-separated values", "text/csv; charset=utf-8"},
    {"docx", "Word document", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"gif", "GIF image", "image/gif"},
    {"html", "HTML document", "text/html; charset=utf-8"},
    {"jpeg", "JPEG image", "image/jpeg"},
    {"jpg", "JPEG image", "image/jpeg"},
    {"md", "Markdown document", "text/markdown; charset=utf-8"},
    {"pdf", "PDF document", "application/pdf"},
    {"png", "PNG image", "image/png"},
    {"tga", "TGA image", "image/x-tga"},
    {"txt", "Plain text", "text/plain; charset=utf-8"},
    {"xml", "XML document", "application/xml"},
    {"zip", "ZIP archive", "application/zip"},
};

// gif is an input only: convert_image has no branch that writes it.
const std::set<std::string_view> kImageInputs{"bmp", "gif", "jpeg", "jpg", "png", "tga"};
const std::set<std::string_view> kImageOutputs{"bmp", "jpeg", "jpg", "png", "tga"};

// jpg and jpeg name the same encoding, so a conversion between them is a copy.
bool is_jpeg(std::string_view f) { return f == "jpg" || f == "jpeg"; }

ConversionOutcome failed(std::string reason) { return {false, std::move(reason)}; }

ConversionOutcome copy_file(const fs::path& in, const fs::path& out, const std::atomic<bool>& stop) {
    // The service never changes a stored file, so a second name for the same
    // data is as good as a copy and costs nothing.
    std::error_code ec;
    // The link fails, for example, across filesystems or when out already exists. The code then
    // falls back to copying the bytes.
    fs::create_hard_link(in, out, ec);
    if (!ec) return {true, {}};
    std::ifstream src(in, std::ios::binary);
    std::ofstream dst(out, std::ios::binary | std::ios::trunc);
    if (!src || !dst) return failed("The stored file cannot be copied.");
    std::vector<char> buffer(1 << 16);
    // Copies in 64 KiB slices and checks stop between slices. The final short read makes src
    // false, and gcount still writes that tail before the loop ends.
    while (src) {
        if (stop) return failed("The service stopped before the conversion ended.");
        src.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        dst.write(buffer.data(), src.gcount());
    }
    if (!dst.flush()) return failed("The converted file cannot be written.");
    return {true, {}};
}

ConversionOutcome convert_markdown(const fs::path& in, const fs::path& out, const std::string& title) {
    std::error_code ec;
    // The size is checked before anything is read, so a huge upload is refused before memory is
    // allocated. The message shows 64 MiB (kMaxMarkdownBytes >> 20).
    const auto size = fs::file_size(in, ec);
    if (ec) return failed("The uploaded file cannot be read.");
    if (size > kMaxMarkdownBytes)
        return failed(fmt::format("Markdown documents larger than {} MiB are not converted.", kMaxMarkdownBytes >> 20));
    std::string text(static_cast<std::size_t>(size), '\0');
    std::ifstream src(in, std::ios::binary);
    // Reads exactly the stat'ed size. A file that shrank after the size check fails here.
    if (!src.read(text.data(), static_cast<std::streamsize>(text.size())))
        return failed("The uploaded file cannot be read.");
    // Raw HTML in the document is left out (cmark's default, safe mode).
    const std::unique_ptr<char, decltype(&std::free)> body(
        cmark_markdown_to_html(text.data(), text.size(), CMARK_OPT_DEFAULT | CMARK_OPT_VALIDATE_UTF8), &std::free);
    if (!body) return failed("The Markdown document cannot be rendered.");
    std::ofstream dst(out, std::ios::binary | std::ios::trunc);
    // Only the title is escaped here. The body is already HTML produced by cmark.
    dst << "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" << html_escape(title)
        << "</title>\n</head>\n<body>\n"
        << body.get() << "</body>\n</html>\n";
    if (!dst.flush()) return failed("The converted file cannot be written.");
    return {true, {}};
}

ConversionOutcome convert_image(std::string_view output_format, const fs::path& in, const fs::path& out) {
    // stb keeps its failure reason in shared state: one image at a time.
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    int width = 0, height = 0, channels = 0;
    // stbi_info reads only the header, so the pixel limit is enforced before any pixel memory is
    // allocated.
    if (stbi_info(in.c_str(), &width, &height, &channels) == 0)
        return failed(fmt::format("The image cannot be decoded: {}.", stbi_failure_reason()));
    // The product is formed in long long so it cannot overflow int. For example, 10000 x 10000 =
    // 100,000,000 pixels is above 67,108,864 (64 megapixels) and is refused.
    if (static_cast<long long>(width) * height > kMaxImagePixels)
        return failed(fmt::format("Images larger than {} megapixels are not converted.", kMaxImagePixels >> 20));
    const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
        stbi_load(in.c_str(), &width, &height, &channels, 0), &stbi_image_free);
    if (!pixels) return failed(fmt::format("The image cannot be decoded: {}.", stbi_failure_reason()));
    int ok = 0;
    // PNG rows are packed tightly (stride width * channels), and JPEG is written at quality 90. An
    // output format matching no branch leaves ok at 0 and is reported as a write failure.
    if (output_format == "png")
        ok = stbi_write_png(out.c_str(), width, height, channels, pixels.get(), width * channels);
    else if (is_jpeg(output_format))
        ok = stbi_write_jpg(out.c_str(), width, height, channels, pixels.get(), 90);
    else if (output_format == "bmp")
        ok = stbi_write_bmp(out.c_str(), width, height, channels, pixels.get());
    else if (output_format == "tga")
        ok = stbi_write_tga(out.c_str(), width, height, channels, pixels.get());
    if (ok == 0) return failed("The converted image cannot be written.");
    return {true, {}};
}

}  // namespace

// Each special character is replaced with its entity, and all other bytes pass through. For
// example, a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

const std::vector<FormatInfo>& formats() { return kFormats; }

const FormatInfo* find_format(std::string_view name) {
    const auto it = std::find_if(kFormats.begin(), kFormats.end(), [&](const FormatInfo& f) { return f.name == name; });
    return it == kFormats.end() ? nullptr : &*it;
}

bool well_formed_format(std::string_view name) {
    // Accepts 1 to 64 characters with no hyphen at either end. "png-x" passes, while "-png",
    // "png-" and "PNG" fail.
    if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
    char previous = '\0';
    for (const char c : name) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // The previous character blocks doubled hyphens, so "png--x" fails. Upper-case letters and
        // all other characters fail outright.
        if (!alnum && !(c == '-' && previous != '-')) return false;
        previous = c;
    }
    return true;
}

// "png-x" gives "png". With no hyphen, find returns npos and substr keeps the whole name.
std::string format_extension(std::string_view name) { return std::string(name.substr(0, name.find('-'))); }

std::optional<ConverterKind> find_converter(std::string_view input, std::string_view output) {
    if (find_format(input) == nullptr || find_format(output) == nullptr) return std::nullopt;
    // This identity check comes before the image rule, so png to png is a link or copy, not a
    // re-encode.
    if (input == output || (is_jpeg(input) && is_jpeg(output))) return ConverterKind::Copy;
    if (input == "md" && output == "html") return ConverterKind::Markdown;
    // Any image input reaches any image output. For example, gif to png is Image, while png to gif
    // is nullopt because gif is not an image output.
    if (kImageInputs.count(input) != 0 && kImageOutputs.count(output) != 0) return ConverterKind::Image;
    return std::nullopt;
}

std::string_view converter_name(ConverterKind kind) {
    switch (kind) {
        case ConverterKind::Copy:
            return "copy";
        case ConverterKind::Markdown:
            return "markdown";
        case ConverterKind::Image:
            return "image";
    }
    // Reached only for a value outside the three enumerators.
    return "copy";
}

// Tests every table format against output, so the result follows table order and is sorted.
std::vector<std::string> inputs_for(std::string_view output) {
    std::vector<std::string> result;
    for (const auto& f : kFormats)
        if (find_converter(f.name, output)) result.emplace_back(f.name);
    return result;
}

std::vector<std::string> outputs_for(std::string_view input) {
    std::vector<std::string> result;
    for (const auto& f : kFormats)
        if (find_converter(input, f.name)) result.emplace_back(f.name);
    return result;
}

std::vector<std::string> all_inputs() {
    std::vector<std::string> result;
    // Holds because find_converter(f, f) is Copy for every known f. This makes all_outputs
    // identical to all_inputs.
    for (const auto& f : kFormats) result.emplace_back(f.name);  // every format converts at least to itself
    return result;
}

std::vector<std::string> all_outputs() { return all_inputs(); }

// The input format is not used: kind and output_format are enough to choose what to do.
ConversionOutcome run_conversion(ConverterKind kind, std::string_view /*input_format*/, std::string_view output_format,
                                 const fs::path& in, const fs::path& out, const std::string& title,
                                 const std::atomic<bool>& stop) {
    try {
        switch (kind) {
            case ConverterKind::Copy:
                return copy_file(in, out, stop);
            case ConverterKind::Markdown:
                return convert_markdown(in, out, title);
            case ConverterKind::Image:
                return convert_image(output_format, in, out);
        }
    } catch (const std::exception& e) {
        // Exceptions from the helpers, such as a filesystem or allocation error, become an
        // unsuccessful outcome instead of escaping to the caller.
        return failed(fmt::format("The conversion failed: {}", e.what()));
    }
    return failed("No converter.");
}

}  // namespace mordaxel::service
