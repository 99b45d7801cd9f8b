// Upload and download of large files through the library, side by side with
// the curl program doing the same multipart upload and download against the
// same local service in the same run.
//
// Targets:
//   * wall time of the library within 1.1x of curl's, for the upload and for
//     the download;
//   * peak memory (RSS) of the library process under 32 MiB, and independent
//     of the file size (shown for 64 MiB and 1 GiB).
//
// Each transfer runs in a process of its own (this program started again in a
// child mode, or curl), so that its wall time and peak RSS are its own; the
// CPU time (user + system) of each is shown too, being less sensitive than the
// wall time to other load on the machine. The
// runs alternate between the library and curl (which one goes first changes
// from run to run), the disk is synced before each, and the median of each is
// kept.
//
// Usage: bench_transfer [--sizes MIB,MIB...] [--repeat N] [--work-dir DIR]
//                       [--service PATH] [--strict]
// (defaults: 64,1024; 3; the temporary directory; the service built beside
// this program). The files are made under the work directory and removed.
// --strict makes the exit status 1 when a target is missed. With the
// environment variable BENCH_TRANSFER_VERBOSE set, every single run is shown
// on standard error. Besides the report, one line per figure:
//   RESULT<TAB>figure<TAB>value<TAB>unit<TAB>target

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "batch_support.hpp"
#include "mordaxel/api/v1.hpp"
#include "mordaxel/config.hpp"
#include "mordaxel/io/adapters.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* APP = "free";
constexpr const char* TOKEN = "GUEST-PASS";

// ---------------------------------------------------------------- processes

struct ProcessResult {
    double seconds = 0;
    double cpu_seconds = 0;  // user + system
    long max_rss_kib = 0;
    int exit_code = -1;
};

// Runs argv to completion with standard output into `out_file`, measuring its
// wall time and peak RSS.
ProcessResult run_process(const std::vector<std::string>& argv, const fs::path& out_file = "/dev/null") {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        ::execvp(args[0], args.data());
        std::perror(args[0]);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    ProcessResult r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.max_rss_kib = usage.ru_maxrss;
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    r.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// ---------------------------------------------------------------- library side

void configure(const std::string& base_url) {
    mordaxel::Config config("/nonexistent/.mordaxel");  // defaults only, whatever the user's file says
    config.update(
        {{"api", {{"endpoint", base_url}}}, {"connection_settings", {{"retries", 1}, {"long_timeout", 600}}}});
}

// Child mode: one upload of `file`; prints the connector.
int child_upload(const std::string& base_url, const std::string& file) {
    configure(base_url);
    mordaxel::API api(mordaxel::Credential(APP, TOKEN));
    mordaxel::FileInput input(file);
    const auto answer = api.upload_file(input);
    std::printf("%s\n", answer.nested("result.output.connector").as_string().c_str());
    return 0;
}

// Child mode: one download of `connector` into `file`.
int child_download(const std::string& base_url, const std::string& connector, const std::string& file) {
    configure(base_url);
    mordaxel::API api(mordaxel::Credential(APP, TOKEN));
    mordaxel::FileOutput output(file);
    api.download_url_get(output, connector);
    return 0;
}

// Uploads `file`, converts it to itself and returns a download connector.
std::string prepare_download(const std::string& base_url, const fs::path& file) {
    configure(base_url);
    mordaxel::API api(mordaxel::Credential(APP, TOKEN));
    mordaxel::FileInput input(file);
    const std::string uploaded = api.upload_file(input).nested("result.output.connector").as_string();
    const std::string task = api.convert_file(uploaded, "bin").nested("entity.id").as_string();
    for (int i = 0; i < 6000; ++i) {
        const auto answer = api.task_response(task);
        if (answer.nested("result.output.entity.status").as_string() == "completed") {
            if (answer.nested("result.output.result.output.status").as_string() != "successful")
                throw std::runtime_error("the copy on the service failed");
            return api.download_url(task).nested("result.output.connector").as_string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the copy on the service did not complete");
}

// ---------------------------------------------------------------- helpers

void make_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::uint64_t written = 0; written < size;) {
        for (auto& c : block) {
            x ^= x << 7;
            x ^= x >> 9;
            c = static_cast<char>(x);
        }
        const std::uint64_t n = std::min<std::uint64_t>(block.size(), size - written);
        out.write(block.data(), static_cast<std::streamsize>(n));
        written += n;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

bool same_content(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
    }
    return true;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Measurement {
    std::vector<double> lib_seconds, curl_seconds;
    std::vector<double> lib_cpu, curl_cpu;
    long lib_rss_kib = 0, curl_rss_kib = 0;
};

void check(const ProcessResult& r, const char* what) {
    if (r.exit_code != 0) throw std::runtime_error(fmt::format("{} failed (exit status {})", what, r.exit_code));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string self = fs::canonical("/proc/self/exe").string();
        if (argc == 4 && std::string(argv[1]) == "--child-upload") return child_upload(argv[2], argv[3]);
        if (argc == 5 && std::string(argv[1]) == "--child-download") return child_download(argv[2], argv[3], argv[4]);

        std::vector<std::uint64_t> sizes_mib{64, 1024};
        int repeat = 3;
        fs::path work_parent = fs::temp_directory_path();
        fs::path service_binary = fs::path(self).parent_path().parent_path() / "tools" / "service" / "mordaxel-service";
        bool strict = false;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--sizes" && i + 1 < argc) {
                sizes_mib.clear();
                std::string list = argv[++i];
                for (std::size_t pos = 0; pos <= list.size();) {
                    const auto comma = list.find(',', pos);
                    sizes_mib.push_back(std::stoull(list.substr(pos, comma - pos)));
                    if (comma == std::string::npos) break;
                    pos = comma + 1;
                }
            } else if (a == "--repeat" && i + 1 < argc) {
                repeat = std::max(1, std::atoi(argv[++i]));
            } else if (a == "--work-dir" && i + 1 < argc) {
                work_parent = argv[++i];
            } else if (a == "--service" && i + 1 < argc) {
                service_binary = argv[++i];
            } else if (a == "--strict") {
                strict = true;
            } else {
                std::fprintf(stderr,
                             "usage: bench_transfer [--sizes MIB,...] [--repeat N] [--work-dir DIR] [--service PATH] "
                             "[--strict]\n");
                return 2;
            }
        }
        if (!fs::exists(service_binary)) throw std::runtime_error("no service at " + service_binary.string());

        std::string templ = (work_parent / "mordaxel-transfer-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("cannot create a work directory");
        const fs::path work = templ;
        struct Cleanup {
            fs::path dir;
            ~Cleanup() {
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        } cleanup{work};

        fmt::print("Transfers through the library and through curl, {} runs each, medians\n\n", repeat);
        fmt::print("{:>9} {:>9} {:>10} {:>10} {:>7} {:>12} {:>12} {:>8} {:>8}\n", "size", "transfer", "library s",
                   "curl s", "ratio", "lib RSS MiB", "curl RSS MiB", "lib cpu", "curl cpu");

        bool met = true;
        std::vector<double> lib_rss_by_size;
        std::vector<std::string> results;  // printed after the report
        for (const std::uint64_t mib : sizes_mib) {
            const fs::path service_dir = work / fmt::format("service-{}", mib);
            fs::create_directories(service_dir);
            const fs::path input = work / "input.bin";
            make_file(input, mib << 20);
            Measurement up, down;
            {
                const bench::Service service(service_binary, service_dir, {}, {"--io-timeout", "600"});
                const std::string url = service.base_url();
                const std::string connector = prepare_download(url, input);
                const fs::path out = work / "downloaded.bin";
                const fs::path answer = work / "answer.json";
                const auto record = [](Measurement& m, const ProcessResult& lib, const ProcessResult& curl) {
                    m.lib_seconds.push_back(lib.seconds);
                    m.curl_seconds.push_back(curl.seconds);
                    m.lib_cpu.push_back(lib.cpu_seconds);
                    m.curl_cpu.push_back(curl.cpu_seconds);
                    m.lib_rss_kib = std::max(m.lib_rss_kib, lib.max_rss_kib);
                    m.curl_rss_kib = std::max(m.curl_rss_kib, curl.max_rss_kib);
                };
                // Each transfer starts with the disk caught up (the service
                // stores every upload), so that no run pays for the writes of
                // the one before it.
                const auto measured = [](const std::vector<std::string>& command, const fs::path& out_file) {
                    ::sync();
                    const auto r = run_process(command, out_file);
                    if (std::getenv("BENCH_TRANSFER_VERBOSE") != nullptr)
                        std::fprintf(stderr, "%-8s %-28s %7.3f s %6.3f cpu\n",
                                     command[0] == "curl" ? "curl" : "library",
                                     command[command.size() - 2 + (command[0] == "curl" ? 1 : 0)].substr(0, 28).c_str(),
                                     r.seconds, r.cpu_seconds);
                    return r;
                };
                const auto lib_upload = [&] {
                    const auto r = measured({self, "--child-upload", url, input.string()}, answer);
                    check(r, "library upload");
                    return r;
                };
                const auto curl_upload = [&] {
                    const auto r = measured(
                        {"curl", "-sS", "-o", answer.string(), "-H", std::string("Authorization: Bearer ") + TOKEN,
                         "-F", std::string(R"(data={"app": ")") + APP + R"("})", "-F",
                         "file=@" + input.string() + ";filename=input.bin;type=application/octet-stream",
                         url + "/v1/upload/file"},
                        "/dev/null");
                    check(r, "curl upload");
                    if (read_text(answer).find("connector") == std::string::npos)
                        throw std::runtime_error("curl upload was refused: " + read_text(answer));
                    return r;
                };
                const auto lib_download = [&] {
                    const auto r = measured({self, "--child-download", url, connector, out.string()}, "/dev/null");
                    check(r, "library download");
                    if (!same_content(input, out)) throw std::runtime_error("the library downloaded other bytes");
                    fs::remove(out);
                    return r;
                };
                const auto curl_download = [&] {
                    const auto r =
                        measured({"curl", "-sS", "-o", out.string(), "-H",
                                  std::string("Authorization: Bearer ") + TOKEN, "--data-urlencode",
                                  std::string(R"(data={"app": ")") + APP + R"(","connector": ")" + connector + R"("})",
                                  url + "/v1/download/url/get"},
                                 "/dev/null");
                    check(r, "curl download");
                    if (fs::file_size(out) != fs::file_size(input))
                        throw std::runtime_error("curl downloaded another size");
                    fs::remove(out);
                    return r;
                };
                for (int r = 0; r < repeat; ++r) {
                    // The library goes first in even runs, curl in odd ones.
                    if (r % 2 == 0) {
                        const auto lib = lib_upload();
                        record(up, lib, curl_upload());
                        const auto lib_d = lib_download();
                        record(down, lib_d, curl_download());
                    } else {
                        const auto curl = curl_upload();
                        record(up, lib_upload(), curl);
                        const auto curl_d = curl_download();
                        record(down, lib_download(), curl_d);
                    }
                }
            }
            fs::remove(input);
            fs::remove_all(service_dir);

            for (const auto& [name, m] :
                 {std::pair<const char*, const Measurement&>{"upload", up}, {"download", down}}) {
                const double lib = median(m.lib_seconds), curl = median(m.curl_seconds);
                const double ratio = lib / curl;
                const double rss = static_cast<double>(m.lib_rss_kib) / 1024.0;
                fmt::print("{:>5} MiB {:>9} {:>10.3f} {:>10.3f} {:>7.3f} {:>12.1f} {:>12.1f} {:>8.3f} {:>8.3f}\n", mib,
                           name, lib, curl, ratio, rss, static_cast<double>(m.curl_rss_kib) / 1024.0, median(m.lib_cpu),
                           median(m.curl_cpu));
                if (ratio > 1.1 || rss >= 32.0) met = false;
                results.push_back(fmt::format(
                    "RESULT\ttransfer: {} {} MiB, library time / curl time\t{:.3f}\tx\t<= 1.1\n", name, mib, ratio));
                results.push_back(fmt::format(
                    "RESULT\ttransfer: {} {} MiB, peak RSS of the library\t{:.3f}\tMiB\t< 32\n", name, mib, rss));
                lib_rss_by_size.push_back(rss);
            }
        }

        const auto [lo, hi] = std::minmax_element(lib_rss_by_size.begin(), lib_rss_by_size.end());
        fmt::print("\nTargets: library time <= 1.1x curl's; library peak RSS < 32 MiB at every size\n");
        fmt::print("Library peak RSS from {:.1f} to {:.1f} MiB across sizes (spread {:.1f} MiB)\n", *lo, *hi,
                   *hi - *lo);
        fmt::print("{}\n", met ? "All targets met." : "TARGET MISSED.");
        for (const auto& line : results) fmt::print("{}", line);
        return strict && !met ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_transfer: %s\n", e.what());
        return 1;
    }
}
