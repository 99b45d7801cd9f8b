// Converts one file through the conversion service with the mordaxel library.
//
//   convert_file INPUT OUTPUT FORMAT [INPUT_FORMAT]
//
// The credential and the service's address come from the user's configuration
// file (~/.mordaxel), as for the mordaxel program.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <mordaxel/mordaxel.hpp>

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT FORMAT [INPUT_FORMAT]\n", argv[0]);
        return 2;
    }
    const std::optional<std::string> input_format = argc == 5 ? std::optional<std::string>(argv[4]) : std::nullopt;
    try {
        mordaxel::Converter converter;
        mordaxel::FileInput input(argv[1]);
        // Replace OUTPUT only once the whole result has arrived.
        mordaxel::FileOutputOptions options;
        options.atomic = true;
        mordaxel::FileOutput output(argv[2], options);

        auto conversion = converter.convert(input, output, argv[3], input_format);
        conversion.wait();  // polls now, then after 10, 10, 15, 15 ... seconds
        if (!conversion.successful()) {
            std::printf("The conversion of %s failed.\n", argv[1]);
            converter.close();
            return 1;
        }
        conversion.download();
        const auto credits = conversion.credits_used();
        std::printf("Converted %s to %s (%lld mCredits).\n", argv[1], argv[2],
                    credits ? static_cast<long long>(*credits) : 0LL);
        converter.close();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
