// Safe socket files: what is at the path decides whether the kit may listen
// there, the file gets its mode and group before anyone can reach it, and
// only the kit's own file is removed.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "capture.h"
#include "debug_env.h"
#include "peer_fixture.h"
#include "socket_file.h"

namespace {

std::string unique_path(const char *what) {
    static int serial = 0;
    return "/tmp/vek_sf_" + std::to_string(::getpid()) + "_" + what + std::to_string(++serial);
}

vek::socket_file::Options opts() {
    vek::socket_file::Options o;
    o.log_component = VEK_DBG_VEKS;
    return o;
}

struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
};

// A symlink, a plain file, a folder: refused, and left as they were.
TEST(SocketFile, RefusesWhatIsNotASocket) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> make;
    };
    const std::string target = unique_path("target");
    Cleanup target_gone{target};
    const Case cases[] = {
        {"symlink", [&](const std::string &p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
        {"file", [](const std::string &p) { test_peer::Fd(::open(p.c_str(), O_CREAT | O_WRONLY, 0600)); }},
        {"folder", [](const std::string &p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = unique_path(c.what);
        c.make(path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);
        vek::socket_file::Made made;
        EXPECT_EQ(vek::socket_file::listen_at(path.c_str(), opts(), made), VEK_STATUS_ACCESS_DENIED);
        EXPECT_EQ(made.fd, -1);
        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(::access(target.c_str(), F_OK), -1);  // the link was not followed
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
    }
}

// A live listener's path is refused, and the line says whose it is.
TEST(SocketFile, RefusesALiveListenersPathNamingIt) {
    const std::string path = unique_path("live");
    test_peer::Listener live = test_peer::Listener::unix_at(path);
    vek_test::enable_output(false);
    vek_test::StdoutCapture out;
    vek::socket_file::Made made;
    EXPECT_EQ(vek::socket_file::listen_at(path.c_str(), opts(), made), VEK_STATUS_ACCESS_DENIED);
    const std::string text = out.stop();
    vek_test::disable_output();
    EXPECT_NE(text.find("a live listener answers there (pid " + std::to_string(::getpid()) + " uid " +
                        std::to_string(::getuid()) + ")"),
              std::string::npos)
        << text;
    // The live listener still answers at its path.
    test_peer::Fd probe(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
}

// A stale socket file is replaced, with the mode asked for, and the file
// is removed on close only while it is still the kit's own.
TEST(SocketFile, ReplacesStaleFileAndRemovesOnlyItsOwn) {
    const std::string path = unique_path("stale");
    Cleanup gone{path};
    { test_peer::Listener old = test_peer::Listener::unix_at(path); }
    {
        // The old listener closed but leave a file behind.
        test_peer::Fd s(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    vek::socket_file::Made made;
    ASSERT_EQ(vek::socket_file::listen_at(path.c_str(), opts(), made), VEK_STATUS_SUCCESS);
    test_peer::Fd own(made.fd);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_ino, made.ino);

    // Someone else's file now at the path stays when the kit closes.
    const std::string other = unique_path("other");
    test_peer::Listener theirs = test_peer::Listener::unix_at(other);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_FALSE(vek::socket_file::remove_own(path.c_str(), made));
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
}

TEST(SocketFile, ModeAndGroupFromOptions) {
    struct Case {
        std::uint32_t mode;
        bool world;
        vek_status_t status;
    };
    const Case cases[] = {
        {0600, false, VEK_STATUS_SUCCESS},        {0666, false, VEK_STATUS_INVALID_PARAM},
        {0662, false, VEK_STATUS_INVALID_PARAM},  {0666, true, VEK_STATUS_SUCCESS},
        {01660, false, VEK_STATUS_INVALID_PARAM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode));
        const std::string path = unique_path("mode");
        Cleanup gone{path};
        vek::socket_file::Options o = opts();
        o.mode = c.mode;
        o.world_writable = c.world;
        vek::socket_file::Made made;
        ASSERT_EQ(vek::socket_file::listen_at(path.c_str(), o, made), c.status);
        if (c.status != VEK_STATUS_SUCCESS) {
            EXPECT_NE(::access(path.c_str(), F_OK), 0);
            continue;
        }
        test_peer::Fd own(made.fd);
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_TRUE(vek::socket_file::remove_own(path.c_str(), made));
        EXPECT_NE(::access(path.c_str(), F_OK), 0);
    }
    if (::geteuid() != 0) GTEST_SKIP() << "setting another group needs root";
    const std::string path = unique_path("group");
    Cleanup gone{path};
    vek::socket_file::Options o = opts();
    o.group = 1;
    vek::socket_file::Made made;
    ASSERT_EQ(vek::socket_file::listen_at(path.c_str(), o, made), VEK_STATUS_SUCCESS);
    test_peer::Fd own(made.fd);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 1u);
}

// Through the kit: its listener at the type's path, and the file gone when
// the kit is freed.
TEST(SocketFile, KitRemovesItsFileWhenFreed) {
    set_sock_id(("sfk" + std::to_string(::getpid())).c_str());
    set_vekc_ipc_protocol(VEK_IPC_PROTOCOL_UNIX);
    vek_peer *kit = nullptr;
    ASSERT_EQ(vek_peer_new(&kit, nullptr), VEK_STATUS_SUCCESS);
    std::uint32_t id = 0;
    ASSERT_EQ(vek_peer_listen(kit, 1, nullptr, nullptr, &id), VEK_STATUS_SUCCESS);
    const std::string path = vek_peer_listener_path(kit, id);
    EXPECT_EQ(path, "/tmp/veks_client_listener_sfk" + std::to_string(::getpid()));
    vek_peer *second = nullptr;
    ASSERT_EQ(vek_peer_new(&second, nullptr), VEK_STATUS_SUCCESS);
    EXPECT_EQ(vek_peer_listen(second, 1, nullptr, nullptr, nullptr), VEK_STATUS_ACCESS_DENIED);
    vek_peer_free(second);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    vek_peer_free(kit);
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

}  // namespace
