// Decoding a service answer that is one object with many members, as a hostile
// or careless service could send: 200,000 members (about 2.3 MB of text),
// decoded by the answers' decoder and by the exact one behind --beautify.
// Target: each under 1 s of CPU time (the ordered object type looks names up
// one by one, which made this take over a minute). CPU time rather than wall
// time, so that other work on the machine does not count.
//
// Usage: bench_json_decode [members [runs]]
// Exit status: 0 when both decoders meet the target, 1 when one misses it.
// Besides the report, one line per figure:
//   RESULT<TAB>figure<TAB>value<TAB>unit<TAB>target

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace {

constexpr double target_seconds = 1.0;

std::string wide_object(long members) {
    std::string text = "{";
    for (long i = 0; i < members; ++i) {
        if (i > 0) text += ',';
        text += "\"member-" + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

template <typename Decode>
double median_seconds(int runs, Decode decode) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = cpu_seconds();
        decode();
        times.push_back(cpu_seconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const long members = argc > 1 ? std::atol(argv[1]) : 200000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string text = wide_object(members);
    std::printf("object of %ld members, %.1f MB of text, median of %d runs\n", members,
                static_cast<double>(text.size()) / 1e6, runs);

    bool met = true;
    const auto report = [&](const char* figure, double seconds) {
        std::printf("%-28s %8.3f s of CPU time (target < %.0f s)\n", figure, seconds, target_seconds);
        std::printf("RESULT\t%s\t%.3f\ts\t< %.0f\n", figure, seconds, target_seconds);
        met = met && seconds < target_seconds;
    };
    report("decode answer", median_seconds(runs, [&] {
               const auto value = mordaxel::detail::parse_json(text);
               if (value.size() != static_cast<std::size_t>(members)) std::abort();
           }));
    report("decode exact (--beautify)", median_seconds(runs, [&] {
               const auto value = mordaxel::detail::parse_json_exact(text);
               if (!value || value->size() != static_cast<std::size_t>(members)) std::abort();
           }));
    return met ? 0 : 1;
}
