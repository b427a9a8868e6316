// The runtime directory: where it is, when it is trusted, which names fit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "RuntimeDir.h"
#include "SimulatedDevice.h"
#include "Waits.h"

using testsupport::TempDir;

namespace {

// The uid a child switches to and the directory is given to in these tests; the same digits are
// written out in the expected paths and in the "owned by uid 65534" refusal text, so changing it
// means changing those strings too.
constexpr uid_t kNobody = 65534;

// Runs `body` in a forked child and returns its exit status; -1 when it did
// not end within the timeout (it is then killed). The child is always reaped.
int RunInChild(const std::function<int()>& body, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const pid_t pid = fork();
    // A failed fork gives the same -1 as a timeout, so the caller cannot tell the two apart.
    if (pid < 0) return -1;
    // _exit rather than return or exit, so the child does not go back into the test framework's
    // copy or run its exit handlers; body's value becomes the exit status, of which only the low 8
    // bits survive.
    if (pid == 0) _exit(body());
    return testsupport::Reap(pid, timeout);
}

// Puts one environment variable back, on scope exit, to its state at construction: the old value
// if it was set, unset if it was not, so a test's changes do not reach later tests.
class EnvironmentGuard {
public:
    explicit EnvironmentGuard(const char* name) : name(name) {
        const char* value = std::getenv(name);
        // The comma operator makes both assignments happen only for a set variable; a variable set
        // to the empty string counts as set and is restored as empty.
        if (value != nullptr) saved = value, had = true;
    }
    ~EnvironmentGuard() {
        if (had) {
            testsupport::SetEnv(name, saved);
        } else {
            testsupport::UnsetEnv(name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; every caller here passes a
    // string literal.
    const char* name;
    std::string saved;
    bool had = false;
};

}  // namespace

TEST(RuntimeDirPath, EnvironmentVariableWinsWhenSet) {
    EnvironmentGuard guard("VIVU_RUNTIME_DIR");
    testsupport::SetEnv("VIVU_RUNTIME_DIR", "/somewhere/else");
    EXPECT_EQ("/somewhere/else", runtime_dir::Path());
}

TEST(RuntimeDirPath, EmptyVariableFallsBackToTheUsersDefault) {
    EnvironmentGuard runtime("VIVU_RUNTIME_DIR");
    EnvironmentGuard xdg("XDG_RUNTIME_DIR");
    testsupport::SetEnv("VIVU_RUNTIME_DIR", "");
    testsupport::SetEnv("XDG_RUNTIME_DIR", "/run/user/0");
    // The skip comes after the variables were changed, which the guards still undo.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to look at the path as root and as another user";
    EXPECT_EQ("/run/vivu", runtime_dir::Path());  // root ignores XDG_RUNTIME_DIR
    // Another user: XDG_RUNTIME_DIR/vivu, else /tmp/vivu-UID.
    const int status = RunInChild([] {
        // Each step returns its own code (10, 11, 12), so the parent's status tells which one
        // failed; seteuid changes only the child, and the parent stays root.
        if (seteuid(kNobody) != 0) return 10;
        testsupport::SetEnv("XDG_RUNTIME_DIR", "/run/user/65534");
        if (runtime_dir::Path() != "/run/user/65534/vivu") return 11;
        testsupport::UnsetEnv("XDG_RUNTIME_DIR");
        if (runtime_dir::Path() != "/tmp/vivu-65534") return 12;
        return 0;
    });
    EXPECT_EQ(0, status);
}

// make builds the path to check inside the scratch directory; because is a piece of text the
// refusal message must contain, empty for cases that pass.
struct DirCase {
    const char* name;
    std::function<std::string(const std::string& scratch)> make;  // returns the path to check
    runtime_dir::Check expected;
    const char* because;  // part of the sentence for the log
    friend void PrintTo(const DirCase& c, std::ostream* out) { *out << c.name; }
};

class RuntimeDirVerify : public testing::TestWithParam<DirCase> {};

TEST_P(RuntimeDirVerify, ClassifiesTheDirectoryAndExplainsARefusal) {
    TempDir scratch;
    const std::string path = GetParam().make(scratch.Path());
    std::string why;
    EXPECT_EQ(GetParam().expected, runtime_dir::Verify(path, why));
    // A passing case's explanation is not looked at.
    if (GetParam().expected == runtime_dir::Check::Ok) return;
    // A refusal must name the path it looked at as well as the reason.
    EXPECT_NE(std::string::npos, why.find(path)) << why;
    EXPECT_NE(std::string::npos, why.find(GetParam().because)) << why;
}

namespace {

// Creates scratch/run with exactly mode; an owner of 0 leaves the owner as created.
std::string Subdir(const std::string& scratch, mode_t mode, uid_t owner = 0) {
    std::string path = scratch + "/run";
    mkdir(path.c_str(), 0700);
    // mkdir's mode is cut down by the umask, chmod's is not, so bits such as group write or the
    // sticky bit in 01777 really end up set.
    chmod(path.c_str(), mode);  // not subject to the umask
    // Passing gid -1 leaves the group as it is; giving the directory to another uid needs
    // privilege, so without it this case reports "chown".
    if (owner != 0 && chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown";
    return path;
}

}  // namespace

// The last lambda turns each case's name into its test name. 0755 passes, while any group or other
// write bit is refused, even with the sticky bit in 01777.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeDirVerify,
    testing::Values(
        DirCase{"PrivateDirectory", [](const std::string& s) { return Subdir(s, 0700); }, runtime_dir::Check::Ok, ""},
        DirCase{"ReadableBySomeoneElse", [](const std::string& s) { return Subdir(s, 0755); }, runtime_dir::Check::Ok,
                ""},
        DirCase{"Missing", [](const std::string& s) { return s + "/absent"; }, runtime_dir::Check::Missing,
                "platform not running, looked in"},
        DirCase{"RegularFile",
                [](const std::string& s) {
                    // The temporary stream is flushed and closed at the end of the statement, so
                    // the file exists before its path is returned.
                    std::ofstream(s + "/file") << "x";
                    return s + "/file";
                },
                runtime_dir::Check::NotDirectory, "not a directory"},
        DirCase{"GroupWritable", [](const std::string& s) { return Subdir(s, 0770); }, runtime_dir::Check::Writable,
                "writable"},
        DirCase{"WorldWritable", [](const std::string& s) { return Subdir(s, 0702); }, runtime_dir::Check::Writable,
                "writable"},
        DirCase{"StickyWorldWritable", [](const std::string& s) { return Subdir(s, 01777); },
                runtime_dir::Check::Writable, "writable"},
        DirCase{"OwnedByAnotherUser", [](const std::string& s) { return Subdir(s, 0700, kNobody); },
                runtime_dir::Check::ForeignOwner, "owned by uid 65534"}),
    [](const testing::TestParamInfo<DirCase>& info) { return info.param.name; });

struct NameCase {
    std::string name;
    bool valid;
    // PrintToString quotes and escapes the name, so the tab, NUL and non-ASCII cases show up
    // readably in failures.
    friend void PrintTo(const NameCase& c, std::ostream* out) { *out << testing::PrintToString(c.name); }
};

class RuntimeDirValidName : public testing::TestWithParam<NameCase> {};

TEST_P(RuntimeDirValidName, AcceptsOnlySafeSocketFileNames) {
    EXPECT_EQ(GetParam().valid, runtime_dir::ValidName(GetParam().name)) << "'" << GetParam().name << "'";
}

// The cases mark the limits: 100 characters pass and 101 fail; a leading dash passes but a leading
// dot fails; the bytes of a UTF-8 é fail; the NUL case needs the explicit length 5, or the string
// would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeDirValidName,
                         testing::Values(NameCase{"DiagnosticsCli", true}, NameCase{"a", true},
                                         NameCase{"x.y-z_09", true}, NameCase{"-dash-first", true},
                                         NameCase{std::string(100, 'n'), true}, NameCase{std::string(101, 'n'), false},
                                         NameCase{"", false}, NameCase{".hidden", false}, NameCase{"..", false},
                                         NameCase{"a/b", false}, NameCase{"a b", false}, NameCase{"tab\t", false},
                                         NameCase{std::string("nul\0x", 5), false}, NameCase{"caf\xc3\xa9", false}));

TEST(RuntimeDirSocketPath, FitsWhenTheFullPathLeavesRoomForTheTerminator) {
    // sockaddr_un holds 108 bytes: 107 characters and the terminator.
    const std::string name = "Svc";
    // 107 - 1 - 3 - 1 = 102 'd's; "/" + 102 + "/" + "Svc" is 1 + 102 + 1 + 3 = 107 characters, and
    // one more 'd' makes 108, leaving no room for the terminator.
    const std::string dirFor107 = "/" + std::string(107 - 1 - name.size() - 1, 'd');
    std::string path;
    ASSERT_TRUE(runtime_dir::SocketPath(dirFor107, name, path));
    EXPECT_EQ(dirFor107 + "/Svc", path);
    EXPECT_EQ(107u, path.size());
    EXPECT_FALSE(runtime_dir::SocketPath(dirFor107 + "d", name, path));
}
