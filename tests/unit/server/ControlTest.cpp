// The local control socket: command replies, folder and socket protection,
// stale sockets, and the pairing URL it prints.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "protocol/PairingURL.h"
#include "server/ControlClient.h"
#include "server/ControlServer.h"
#include "support/StderrCapture.h"

namespace {

// Gives each test its own temporary folder and a set of fake actions. The actions that change
// something write their name into calls, so a test can check which ones a command reached and in
// what order; the pairing URL and the status are fixed texts and leave no trace there.
class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp() replaces the X characters in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/vq-control-XXXXXX";
        base_ = ::mkdtemp(pattern);
        // The velqor folder is not made here; starting a server creates it. The path stays short
        // because a Unix socket address holds only about a hundred characters.
        path = base_ + "/velqor/control.sock";
        actions.startPinPairing = [this]() -> std::optional<std::string> {
            calls.push_back("pin");
            return pinToGive;
        };
        actions.stopPinPairing = [this] { calls.push_back("pin-stop"); };
        actions.regeneratePSK = [this]() -> Expected<void> {
            // The call is recorded before the failure is considered, so a failed regeneration
            // shows up in calls as well.
            calls.push_back("regenerate");
            if (regenerateFailure) return Failure{*regenerateFailure};
            return {};
        };
        actions.pairingURL = [] { return std::string("velqor://pair?host=x"); };
        actions.status = [] { return statusText(5901, std::nullopt, true, 2, false); };
    }
    void TearDown() override {
        // The error_code overload keeps a failed removal from throwing out of TearDown().
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }

    std::string ask(const std::string& command) {
        auto reply = sendControlCommand(path, command);
        // EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. On
        // failure the empty string makes the caller's comparison fail too.
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : "";
    }

    StderrCapture log;
    std::string base_;
    std::string path;
    ControlActions actions;
    std::vector<std::string> calls;
    std::optional<std::string> pinToGive = "042917";
    std::optional<std::string> regenerateFailure;
};

TEST_F(ControlTest, CommandsReachTheirActions) {
    ControlServer server(path, actions);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(ask("pin"), "042917\n");
    EXPECT_EQ(ask("pin-stop"), "PIN pairing stopped\n");
    EXPECT_EQ(ask("regenerate-psk"), "PSK regenerated; every session ended\n");
    EXPECT_EQ(ask("pairing-url"), "velqor://pair?host=x\n");
    EXPECT_EQ(ask("status"),
              "port=5901\nfingerprint=none\nauthenticated=yes\npending=2\npairing=closed\n");
    // rfind() with start position 0 is a prefix test: it can match only at the beginning, so the
    // rest of the reply is left open.
    EXPECT_EQ(ask("rm -rf /").rfind("error: unknown command", 0), 0u);
    // The action reads pinToGive through the fixture at each call, so the running server sees the
    // change.
    pinToGive.reset();
    EXPECT_EQ(ask("pin"), "error: PIN pairing could not start\n");
    // A failed regeneration is the caller's to hear about; the server serves on.
    regenerateFailure = "disk full";
    EXPECT_EQ(ask("regenerate-psk"),
              "error: key not regenerated (disk full); the old key stays in use\n");
    EXPECT_EQ(ask("status").rfind("port=5901\n", 0), 0u);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"pin", "pin-stop", "regenerate", "pin", "regenerate"}));
    // Showing needs a display: without one the command says so.
    EXPECT_EQ(ask("show-qr"), "error: no display to show it on\n");
    // Neither the PIN nor the URL reaches the log.
    EXPECT_EQ(log.text().find("042917"), std::string::npos);
    EXPECT_EQ(log.text().find("velqor://"), std::string::npos);
}

TEST_F(ControlTest, FolderAndSocketAreClosedToOthers) {
    ControlServer server(path, actions);
    ASSERT_TRUE(server.start());
    // The keyword struct is needed because a function named stat hides the type.
    struct stat folder {
    }, socket{};
    ASSERT_EQ(::stat((base_ + "/velqor").c_str(), &folder), 0);
    ASSERT_EQ(::stat(path.c_str(), &socket), 0);
    // Masking with 0777 strips the file type bits and leaves the permissions: the owner alone may
    // enter the folder or use the socket.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(socket.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISSOCK(socket.st_mode));
    server.stop();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ControlTest, LoosenedFolderIsTightenedAgain) {
    // The folder exists before the server starts, and chmod() gives it an exact mode that does not
    // depend on the umask. start() has to correct a folder it did not create.
    std::filesystem::create_directories(base_ + "/velqor");
    ::chmod((base_ + "/velqor").c_str(), 0755);
    ControlServer server(path, actions);
    ASSERT_TRUE(server.start());
    struct stat folder {};
    ASSERT_EQ(::stat((base_ + "/velqor").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(ControlTest, StaleSocketIsReplacedButALiveOneIsLeftAlone) {
    {
        ControlServer first(path, actions);
        ASSERT_TRUE(first.start());
        // The second server finds a live listener and must refuse. The scope then ends both, which
        // frees the path for the bind() below; bind() fails if the file still exists.
        ControlServer second(path, actions);
        EXPECT_EQ(second.start().error(),
                  "control: " + path + " is served by another server — local control off");
        EXPECT_EQ(ask("pin-stop"), "PIN pairing stopped\n");  // the first still serves
    }
    // A socket file nobody listens on, as a crashed run leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // bind() creates the socket file and close() does not remove it. As listen() was never called,
    // a connection attempt is refused, which is how a dead socket differs from a live one.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    ControlServer third(path, actions);
    EXPECT_TRUE(third.start());
    EXPECT_EQ(ask("status").rfind("port=5901", 0), 0u);
}

TEST_F(ControlTest, OtherUsersCannotReachTheSocket) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ControlServer server(path, actions);
    ASSERT_TRUE(server.start());
    pid_t child = ::fork();
    if (child == 0) {
        // The group has to change first, since a process that has given up root may no longer
        // change it. Exit code 3 means the switch failed, 1 that a reply came and 0 that none did.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // The child leaves through _exit() so that it does not run the fixture's destructors or
        // the exit handlers it shares with the parent.
        auto reply = sendControlCommand(path, "pin");
        ::_exit(reply ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another user got a reply";
    // calls is checked in the parent, where the server runs, so it shows that no action was
    // triggered even without a reply.
    EXPECT_TRUE(calls.empty());
}

TEST_F(ControlTest, ClientReportsAMissingServer) {
    // No server was started, so not even the folder exists and the system error is the one for a
    // missing file.
    EXPECT_EQ(sendControlCommand(path, "status").error(),
              "no server answers at " + path + ": No such file or directory");
}

TEST(ControlPathTest, RuntimeFolderFirstThenSupportFolder) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied because changing the environment may invalidate the pointer from
    // getenv().
    std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1234", 1);
    EXPECT_EQ(controlSocketPath(), "/run/user/1234/velqor/control.sock");
    ::unsetenv("XDG_RUNTIME_DIR");
    // The last match has to start exactly one suffix length before the end, which means the path
    // ends with this text. What comes before depends on the machine.
    EXPECT_EQ(controlSocketPath().rfind("/VelqorServer/control.sock"),
              controlSocketPath().size() - std::strlen("/VelqorServer/control.sock"));
    // If the variable was not set at first, the unsetenv() above has already restored that state.
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

TEST(PairingURLTest, FieldsInOrderMacOnlyWhenKnown) {
    VQP::Bytes key(32);
    // The bytes run 0, 8, 16 up to 31 * 8 = 248, or 00 08 10 to f8 in hex. The low ones show that
    // leading zeros are kept.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 8);
    const std::string hex = "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8";
    EXPECT_EQ(pairingURL("192.0.2.4", 5901, key, std::nullopt, std::nullopt),
              "velqor://pair?host=192.0.2.4&port=5901&psk=" + hex);
    EXPECT_EQ(pairingURL("10.0.0.1", 80, key, std::string("0a:0b:0c:0d:0e:0f"), std::nullopt),
              "velqor://pair?host=10.0.0.1&port=80&psk=" + hex + "&mac=0a:0b:0c:0d:0e:0f");
}

TEST(PairingURLTest, CertificateFingerprintComesLast) {
    const VQP::Bytes key(32, 0x11);
    // 32 bytes of 0x11 give 64 hex digits, all of them 1.
    const std::string psk(64, '1');
    const std::string fp = "a1b2c3d4e5f60718" + std::string(48, 'f');
    struct Case {
        std::optional<std::string> mac;
        std::string want;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "velqor://pair?host=h&port=9&psk=" + psk + "&fp=" + fp},
             {"0a:0b:0c:0d:0e:0f",
              "velqor://pair?host=h&port=9&psk=" + psk + "&mac=0a:0b:0c:0d:0e:0f&fp=" + fp},
         }) {
        EXPECT_EQ(pairingURL("h", 9, key, c.mac, fp), c.want);
    }
}

TEST_F(ControlTest, ShowCommandsReachTheDesktopWhenThereIsOne) {
    actions.showPairingQR = [this] {
        calls.push_back("show-qr");
        return true;
    };
    actions.showPinWindow = [this] {
        calls.push_back("show-pin");
        // A false result gives the same reply as an action that was never set.
        return false;  // no display
    };
    ControlServer server(path, actions);
    ASSERT_TRUE(server.start());
    EXPECT_EQ(ask("show-qr"), "QR panel shown\n");
    EXPECT_EQ(ask("show-pin"), "error: no display to show it on\n");
    EXPECT_EQ(calls, (std::vector<std::string>{"show-qr", "show-pin"}));
    EXPECT_NE(log.text().find("control: show-qr"), std::string::npos);
}

TEST_F(ControlTest, PinReplyCarriesTheShortFingerprint) {
    actions.certFingerprint = [] {
        return std::optional<std::string>("a1b2c3d4e5f60718" + std::string(48, '0'));
    };
    ControlServer server(path, actions);
    ASSERT_TRUE(server.start());
    // Only the first 16 digits of the fingerprint are shown, in groups of four, on a line after
    // the PIN.
    EXPECT_EQ(ask("pin"), "042917\ncertificate a1b2 c3d4 e5f6 0718\n");
    // An unreadable certificate leaves the PIN alone on its line.
    actions.certFingerprint = [] { return std::optional<std::string>(); };
    // The first server still holds path, so the second needs a socket of its own.
    ControlServer noCertificate(path + "2", actions);
    ASSERT_TRUE(noCertificate.start());
    auto reply = sendControlCommand(path + "2", "pin");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(*reply, "042917\n");
}

}  // namespace
