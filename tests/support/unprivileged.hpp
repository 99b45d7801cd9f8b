#pragma once

// Makes file permissions bite in tests that may run as root. Root passes every
// permission check, so a read-only directory does not stop it from writing;
// while a PermissionChecks object lives, a root process runs with the
// effective user and group "nobody" (65534) instead, and gets EACCES like any
// other user. For anybody else it changes nothing.
//
// Files and directories that the code under test must reach have to be
// readable or searchable by others (TempDir creates its directory with mode
// 0700: open it up with std::filesystem::permissions first).

#include <sys/prctl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace mordaxel::testing {

inline constexpr uid_t UNPRIVILEGED_ID = 65534;

class PermissionChecks {
public:
    PermissionChecks() {
        if (::geteuid() != 0) {
            active_ = true;
            return;
        }
        if (::setegid(UNPRIVILEGED_ID) != 0) return;
        if (::seteuid(UNPRIVILEGED_ID) != 0) {
            (void)::setegid(0);
            return;
        }
        switched_ = true;
        active_ = true;
    }

    ~PermissionChecks() { restore(); }

    PermissionChecks(const PermissionChecks&) = delete;
    PermissionChecks& operator=(const PermissionChecks&) = delete;

    // False when the process could not give up its privileges: skip the test.
    bool active() const { return active_; }

    // Back to root now (also done by the destructor).
    void restore() {
        if (!switched_) return;
        (void)::seteuid(0);
        (void)::setegid(0);
        // Changing the effective user made the process non-dumpable, which
        // would keep the leak checker from inspecting it at exit.
        (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        switched_ = false;
    }

private:
    bool active_ = false;
    bool switched_ = false;
};

// The prefix that runs a program as "nobody" when this process is root
// (empty otherwise), for end-to-end tests of permission failures.
inline std::vector<std::string> unprivileged_command_prefix() {
    if (::geteuid() != 0) return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

}  // namespace mordaxel::testing
