// Converts one file with settings given in the program itself: no
// configuration file is read, and the service's warnings go where the
// program says (here: standard error), so standard output stays its own.
//
//   explicit_options ENDPOINT APP TOKEN INPUT OUTPUT FORMAT
//
// ENDPOINT is the service's base URL, such as https://api.mordaxel.com.

#include <cstdio>
#include <exception>
#include <vector>

#include <mordaxel/mordaxel.hpp>

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s ENDPOINT APP TOKEN INPUT OUTPUT FORMAT\n", argv[0]);
        return 2;
    }
    try {
        mordaxel::ClientOptions options;
        options.endpoint = argv[1];
        options.credential = mordaxel::Credential(argv[2], argv[3]);
        options.default_timeout = 20;
        options.retries = 3;
        options.backoff_factor = 0.5;  // waits of 1 and 2 seconds between the attempts
        options.user_agent = "explicit-options-example/1.0";
        options.warning_handler = [](const mordaxel::APIWarning& warning) {
            std::fprintf(stderr, "service: %s\n", warning.what());
        };
        mordaxel::Converter converter(options);

        mordaxel::FileInput input(argv[4]);
        mordaxel::FileOutput output(argv[5], mordaxel::FileOutputOptions{.atomic = true});
        mordaxel::Conversion conversion = converter.convert(input, output, argv[6]);
        conversion.wait(std::vector<double>{0.2, 0.5, 1.0});  // poll delays in seconds
        if (!conversion.successful()) {
            std::fprintf(stderr, "The conversion of %s failed.\n", argv[4]);
            return 1;
        }
        conversion.download();
        converter.close();
        return 0;
    } catch (const mordaxel::NetworkConnectionError& e) {
        std::fprintf(stderr, "network: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
