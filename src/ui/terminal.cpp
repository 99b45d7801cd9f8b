/*
 * Console setup and per-thread CPU time, each with a Windows branch and a branch for other
 * platforms. Neither reports failure: setup skips handles that are not consoles, and the CPU clock
 * returns 0.0 when the system query fails.
 */
#include "ui/terminal.hpp"

#include <mutex>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <time.h>
#endif

namespace mordaxel::detail {

void enable_virtual_terminal() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef _WIN32
        for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
            HANDLE handle = GetStdHandle(which);
            if (handle == INVALID_HANDLE_VALUE || handle == nullptr) continue;
            DWORD mode = 0;
            if (!GetConsoleMode(handle, &mode)) continue;  // not a console: a pipe or a file
            SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | ENABLE_PROCESSED_OUTPUT);
        }
        // Sets the console's output code page to UTF-8 so that UTF-8 bytes written to it show as
        // the intended characters.
        SetConsoleOutputCP(CP_UTF8);
#endif
    });
}

double current_thread_cpu_seconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0.0;
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32U) | t.dwLowDateTime;
    };
    // FILETIME counts 100-nanosecond ticks, so 1e7 ticks make a second: kernel plus user of
    // 25,000,000 ticks gives 2.5.
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
#else
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
#endif
}

}  // namespace mordaxel::detail
