#include "device/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef SYS_openat2
#include <linux/openat2.h>
#endif

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "client/uiframe.h"
#include "handset_fixture.h"
#include "sim_harness.h"

namespace {

// A bare tree with the directories the devices live in, and a directory
// outside it that links may point at.
struct Device : simtest::HandsetAt<simtest::handset_level::globals> {
    simtest::temp_dir tree, outside;
    void SetUp() override {
        HandsetAt::SetUp();
        for (const char *d : {"/dev", "/tmp", "/usr", "/usr/etc", "/usr/etc/icon"})
            ASSERT_EQ(mkdir((tree.path + d).c_str(), 0755), 0) << d;
        dev_set_root(tree.path.c_str());
    }
    std::string in(const std::string &rel) const { return tree.path + rel; }
    static void make_file(const std::string &path, size_t size) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(ftruncate(fd, off_t(size)), 0);
        close(fd);
    }
    static off_t size_of(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
    }
};

// The display's requests of one frame, as sync_fb makes them.
void one_frame(int fd) {
    int32_t area[4] = {0, GLCD_WIDTH - 1, 0, GLCD_HEIGHT - 1}, zero = 0;
    static const std::vector<char> frame(GLCD_FRAME_BYTES);
    dev_ioctl(fd, GLCD_AREA, area, sizeof area);
    dev_ioctl(fd, GLCD_REQ_8, &zero, sizeof zero);
    dev_ioctl_value(fd, GLCD_REQ_12, 1);
    dev_write(fd, frame.data(), frame.size());
}

TEST_F(Device, NothingIsReachedThroughALinkOutOfTheTree) {
    struct {
        const char *link;  // placed in the tree, pointing outside
        const char *open;  // what the service opens
        int flags;
    } cases[] = {
        {"/dev/glcd", "/dev/glcd", O_RDWR},
        {"/dev/syscfg", "/dev/syscfg", O_RDWR},
        {"/dev/fla5", "/dev/fla5", O_WRONLY},
        {"/usr/etc/icon/title.bmp", "/usr/etc/icon/title.bmp", O_RDONLY},
        {"/usr/etc/icon", "/usr/etc/icon/title.bmp", O_RDONLY},  // a directory on the way
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        std::string target = outside.path + "/target";
        make_file(target, 4096);
        if (std::string(c.link) == "/usr/etc/icon") {
            ASSERT_EQ(rmdir(in(c.link).c_str()), 0);
            make_file(outside.path + "/title.bmp", 4096);
            target = outside.path;
        }
        ASSERT_EQ(symlink(target.c_str(), in(c.link).c_str()), 0);
        errno = 0;
        EXPECT_EQ(dev_open(c.open, c.flags), -1);
        EXPECT_TRUE(errno == EXDEV || errno == ELOOP) << strerror(errno);
        unlink(in(c.link).c_str());
        if (std::string(c.link) == "/usr/etc/icon") {
            ASSERT_EQ(mkdir(in(c.link).c_str(), 0755), 0);
        }
    }
}

// True when the kernel resolves paths beneath a directory (openat2); qemu-user
// and kernels before 5.6 do not.
bool kernel_resolves_beneath() {
#ifdef SYS_openat2
    open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    int fd = int(syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how));
    if (fd >= 0)
        close(fd);
    return fd >= 0;
#else
    return false;
#endif
}

// /dev as a link to another directory of the tree, as a tree copied with its
// links may have it.
void link_dev_inside(const Device &d) {
    ASSERT_EQ(rename(d.in("/dev").c_str(), d.in("/hw").c_str()), 0);
    ASSERT_EQ(symlink("hw", d.in("/dev").c_str()), 0);
    Device::make_file(d.in("/hw/glcd"), GLCD_FRAME_BYTES);
    Device::make_file(d.in("/hw/fla5"), SIM_FLASH_SIZE);
}

// Where the kernel can resolve beneath the root, every kind of open the
// emulation makes goes that way, and so follows a link that stays inside the
// tree (the fallback, one component at a time, refuses every link).
TEST_F(Device, EveryOpenResolvesBeneathTheRootWhereTheKernelCan) {
    if (!kernel_resolves_beneath())
        GTEST_SKIP() << "the kernel cannot resolve beneath a directory";
    link_dev_inside(*this);
    testing::internal::CaptureStderr();
    int flash = dev_open("/dev/fla5", O_RDWR);
    EXPECT_GE(flash, 0) << strerror(errno);
    dev_close(flash);
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0) << strerror(errno);
    static const std::string frame(GLCD_FRAME_BYTES, 5);
    EXPECT_EQ(dev_write(fd, frame.data(), frame.size()), GLCD_FRAME_BYTES);  // the directory, then the file
    int32_t off = 0;
    EXPECT_EQ(dev_ioctl(fd, GLCD_POWER, &off, sizeof off), 0);  // the state file replaced
    dev_close(fd);
    EXPECT_EQ(dev_check_dir("/dev/uisvr.0"), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_TRUE(simtest::read_file(in("/hw/glcd")) == frame);
    EXPECT_EQ(size_of(in("/hw/glcd.new")), -1);
    EXPECT_EQ(simtest::read_file(in("/hw/glcd.state")), "ioctl 2 0\n");
}

// ENOSYS or EPERM from an open is that open's answer, not a reason to resolve
// every later path another way.
TEST_F(Device, AnOpenRefusedWithEnosysOrEpermIsThatOpensAnswerOnly) {
    link_dev_inside(*this);
    const bool beneath = kernel_resolves_beneath();
    for (int err : {ENOSYS, EPERM}) {
        SCOPED_TRACE(strerror(err));
        int fd = dev_open("/dev/fla5", O_RDWR);  // settles how paths are resolved
        if (fd >= 0)
            dev_close(fd);
        dev_fail_nth(dev_call::open, 1, err);
        errno = 0;
        fd = dev_open("/dev/fla5", O_RDWR);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, err);
        if (fd >= 0)
            dev_close(fd);
        fd = dev_open("/dev/fla5", O_RDWR);
        EXPECT_EQ(fd >= 0, beneath) << strerror(errno);  // through the link: resolved as before
        if (fd >= 0)
            dev_close(fd);
    }
}

TEST_F(Device, TheDisplayLogAndStateAreNotWrittenThroughLinks) {
    make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
    std::string target = outside.path + "/target";
    make_file(target, 0);
    ASSERT_EQ(symlink(target.c_str(), in("/dev/glcd.log").c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), in("/dev/glcd.state").c_str()), 0);
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    one_frame(fd);
    int32_t off = 0;
    EXPECT_EQ(dev_ioctl(fd, GLCD_POWER, &off, sizeof off), 0);  // the device still answers
    dev_close(fd);
    EXPECT_EQ(size_of(target), 0);
}

TEST_F(Device, TheControllerChannelIsNotReachedThroughALink) {
    std::string fifo = outside.path + "/svcctl";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(symlink(fifo.c_str(), in("/tmp/svcctl").c_str()), 0);
    EXPECT_EQ(dev_open("/tmp/svcctl", O_WRONLY | O_NONBLOCK), -1);
    close(reader);
}

TEST_F(Device, TheSocketDirectoryMustLieInTheTree) {
    EXPECT_EQ(dev_check_dir(UIFRAME_SOCKET), 0);
    ASSERT_EQ(rmdir(in("/tmp").c_str()), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), in("/tmp").c_str()), 0);
    EXPECT_EQ(dev_check_dir(UIFRAME_SOCKET), -1);
}

TEST_F(Device, EachDeviceMustBeTheRightKindOfFile) {
    ASSERT_EQ(mkfifo(in("/dev/glcd").c_str(), 0644), 0);  // a FIFO where the panel belongs
    ASSERT_EQ(mkfifo(in("/usr/etc/icon/title.bmp").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(in("/dev/fla5").c_str(), 0755), 0);
    make_file(in("/dev/kbd"), 0);  // a plain file where the keypad's FIFO belongs
    struct {
        const char *path;
        int flags;
    } cases[] = {
        {"/dev/glcd", O_RDWR},
        {"/usr/etc/icon/title.bmp", O_RDONLY},  // would block without a writer
        {"/dev/fla5", O_RDONLY},
        {"/dev/kbd", O_RDONLY},
    };
    for (const auto &c : cases) {
        errno = 0;
        EXPECT_EQ(dev_open(c.path, c.flags), -1) << c.path;
        EXPECT_EQ(errno, ENODEV) << c.path;
    }
    ASSERT_EQ(unlink(in("/dev/kbd").c_str()), 0);
    ASSERT_EQ(mkfifo(in("/dev/kbd").c_str(), 0644), 0);
    int kbd = dev_open("/dev/kbd", O_RDONLY);
    EXPECT_GE(kbd, 0);
    dev_close(kbd);
}

// Emulation state follows the descriptor, whatever its number: a partition
// opened above the first 1024 descriptors still ends where it ends.
TEST_F(Device, DevicesOpenedOnHighDescriptorsAreStillEmulated) {
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1100)
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max;
    rlimit raised = lim;
    raised.rlim_cur = 1100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    std::vector<int> fillers;  // take every descriptor below 1030
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    fillers.push_back(null_fd);
    while (fillers.back() >= 0 && fillers.back() < 1030)
        fillers.push_back(fcntl(null_fd, F_DUPFD_CLOEXEC, 0));

    make_file(in("/dev/fla5"), SIM_FLASH_SIZE);
    make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
    int flash = dev_open("/dev/fla5", O_WRONLY);
    int glcd = dev_open("/dev/glcd", O_RDWR);
    EXPECT_GE(flash, 1024);
    EXPECT_GE(glcd, 1024);
    // The erase loop of the factory reset: writes until the end.
    static const char zero[4096] = {};
    int writes = 0;
    while (writes < 100 && dev_write(flash, zero, sizeof zero) > 0)
        writes++;
    EXPECT_EQ(writes, SIM_FLASH_SIZE / 4096);
    for (int i = 0; i < 3; i++)
        one_frame(glcd);
    dev_close(flash);
    dev_close(glcd);
    for (int fd : fillers)
        if (fd >= 0)
            close(fd);
    setrlimit(RLIMIT_NOFILE, &lim);

    EXPECT_EQ(size_of(in("/dev/fla5")), SIM_FLASH_SIZE);
    EXPECT_EQ(size_of(in("/dev/glcd")), GLCD_FRAME_BYTES);
    std::string frame_lines = "ioctl 161 0 159 0 127\nioctl 8 0\nioctl 12 1\nwrite 61440\n";
    EXPECT_EQ(simtest::read_file(in("/dev/glcd.log")), frame_lines + frame_lines + frame_lines);
}

// The log keeps its newest lines: it is renamed to glcd.log.1 before it
// would pass its size, and the power settings survive in glcd.state.
TEST_F(Device, TheDisplayLogRotatesAndThePowerStateIsKept) {
    make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t dim[3] = {GLCD_DIM_CURRENT, GLCD_DIM_CURRENT, GLCD_DIM_CURRENT}, off = 0;
    dev_ioctl(fd, GLCD_DOT_CURRENT, dim, sizeof dim);
    dev_ioctl(fd, GLCD_POWER, &off, sizeof off);
    const std::string line = "ioctl 12 1\n";
    const long lines = DEV_LOG_MAX / long(line.size()) + 10;
    for (long i = 0; i < lines; i++)
        dev_ioctl_value(fd, GLCD_REQ_12, 1);
    dev_ioctl_value(fd, GLCD_REQ_12, 7);  // the newest

    std::string log = simtest::read_file(in("/dev/glcd.log"));
    std::string older = simtest::read_file(in("/dev/glcd.log.1"));
    EXPECT_LE(long(log.size()), DEV_LOG_MAX);
    EXPECT_LE(long(older.size()), DEV_LOG_MAX);
    EXPECT_GT(older.size(), 0u);
    EXPECT_EQ(log.substr(log.size() - 11), "ioctl 12 7\n");
    EXPECT_EQ(log.find("ioctl 2 "), std::string::npos);  // rotated away

    dev_panel p;
    dev_panel_text(&p, simtest::read_file(in("/dev/glcd.state")));
    EXPECT_EQ(dev_panel_step(p), 0);
    dev_close(fd);

    // A new run starts from the kept settings: powered on, still dimmed.
    fd = dev_open("/dev/glcd", O_RDWR);
    int32_t on = 1;
    dev_ioctl(fd, GLCD_POWER, &on, sizeof on);
    dev_close(fd);
    p = {};
    dev_panel_text(&p, simtest::read_file(in("/dev/glcd.state")));
    EXPECT_EQ(dev_panel_step(p), 1);
}

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// A log whose older part cannot be moved aside (something in the way of
// NAME.log.1) starts again empty rather than growing, and says so once.
TEST_F(Device, ARequestLogThatCannotRotateStaysWithinItsSize) {
    struct {
        const char *device;
        const char *log;
        int (*request)(int fd);
        const char *newest;
    } cases[] = {
        {"/dev/glcd", "/dev/glcd.log", [](int fd) { return dev_ioctl_value(fd, GLCD_REQ_12, 1); },
         "ioctl 12 1\n"},
        {"/dev/gpio", "/dev/gpio.log",
         [](int fd) {
             char rec[5] = {23, 0, 0, 0, 1};
             return dev_ioctl(fd, 1, rec, sizeof rec);
         },
         "ioctl 1 23 1\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.log);
        make_file(in(c.device), 64);
        ASSERT_EQ(mkdir(in(std::string(c.log) + ".1").c_str(), 0755), 0);
        int fd = dev_open(c.device, O_RDWR);
        ASSERT_GE(fd, 0);
        const long lines = DEV_LOG_MAX / long(strlen(c.newest)) + 10;
        testing::internal::CaptureStderr();
        for (long i = 0; i < lines; i++)
            c.request(fd);
        std::string err = testing::internal::GetCapturedStderr();
        dev_close(fd);
        std::string log = simtest::read_file(in(c.log));
        EXPECT_LE(long(log.size()), DEV_LOG_MAX);
        EXPECT_EQ(log.size() % strlen(c.newest), 0u);  // whole lines only
        EXPECT_EQ(log.substr(log.size() - strlen(c.newest)), c.newest);
        EXPECT_EQ(count_of(err, "[1] log_rotate (device:"), 1u) << err.substr(0, 2000);
        EXPECT_NE(err.find("SYS ERROR: Is a directory (rename " + std::string(c.log) + ")"),
                  std::string::npos)
            << err.substr(0, 2000);
    }
}

// Tests whose children change process limits: qemu-user does not run them.
struct DeviceForkProcess : Device {};

// A line that the log cannot take whole (the file-size limit here) is cut
// off again, so that the next line does not glue onto it; when even the cut
// fails, the next line starts on a line of its own.
TEST_F(DeviceForkProcess, ALineTheLogCannotTakeWholeLeavesNoTornLine) {
    for (bool cut_fails : {false, true}) {
        SCOPED_TRACE(cut_fails ? "the cut fails" : "the cut works");
        make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
        unlink(in("/dev/glcd.log").c_str());
        int fd = dev_open("/dev/glcd", O_RDWR);
        ASSERT_GE(fd, 0);
        dev_ioctl_value(fd, GLCD_REQ_12, 1);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim;
            getrlimit(RLIMIT_FSIZE, &lim);
            rlimit small = lim;
            small.rlim_cur = 11 + 5;  // room for the first line and half of the next
            setrlimit(RLIMIT_FSIZE, &small);
            if (cut_fails)
                dev_fail_nth(dev_call::truncate, 1, EIO);
            dev_ioctl_value(fd, GLCD_REQ_12, 2);
            setrlimit(RLIMIT_FSIZE, &lim);
            dev_ioctl_value(fd, GLCD_REQ_12, 3);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        dev_close(fd);
        EXPECT_EQ(simtest::read_file(in("/dev/glcd.log")),
                  cut_fails ? "ioctl 12 1\nioctl\nioctl 12 3\n" : "ioctl 12 1\nioctl 12 3\n");
    }
}

// A line left unfinished in the log by an earlier run (a power cut in the
// middle of a write) is not continued by the next one.
TEST_F(Device, ALineLeftUnfinishedByAnEarlierRunIsNotContinued) {
    make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
    simtest::write_file(in("/dev/glcd.log"), "ioctl 12 1\nioct");
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    dev_ioctl_value(fd, GLCD_REQ_12, 7);
    dev_ioctl_value(fd, GLCD_REQ_12, 8);
    dev_close(fd);
    EXPECT_EQ(simtest::read_file(in("/dev/glcd.log")), "ioctl 12 1\nioct\nioctl 12 7\nioctl 12 8\n");
}

// On a full or read-only disk the power state still follows the panel: when
// the new state file cannot be made it is rewritten in place, the temporary
// goes, and each failure is reported as a failed system call.
TEST_F(Device, ThePowerStateFollowsThePanelWhenItCannotBeReplaced) {
    struct {
        dev_call kind;
        long nth;  // of the calls of one power request
        int err;
        const char *report;
    } cases[] = {
        {dev_call::write, 1, ENOSPC, "[1] log_append (device:"},  // the log line
        {dev_call::write, 2, ENOSPC, "SYS ERROR: No space left on device (write /dev/glcd.state.new)"},
        {dev_call::rename, 1, EROFS, "SYS ERROR: Read-only file system (rename /dev/glcd.state.new)"},
    };
    make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    int32_t power = 1;
    ASSERT_EQ(dev_ioctl(fd, GLCD_POWER, &power, sizeof power), 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        power = !power;
        dev_fail_nth(c.kind, c.nth, c.err);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dev_ioctl(fd, GLCD_POWER, &power, sizeof power), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        dev_panel p;
        dev_panel_text(&p, simtest::read_file(in("/dev/glcd.state")));
        EXPECT_EQ(p.powered, power != 0);
        EXPECT_EQ(size_of(in("/dev/glcd.state.new")), -1);
    }
    dev_close(fd);
    // The log holds whole lines: the one that failed is missing, nothing torn.
    EXPECT_EQ(simtest::read_file(in("/dev/glcd.log")), "ioctl 2 1\nioctl 2 1\nioctl 2 0\n");
}

// Every device call the emulation makes on the service's behalf, failed in
// turn: either the service's call fails (its caller reports it), or the
// device layer has reported the failure at level 1; never silence.
TEST_F(Device, EveryFailedCallOfTheEmulationIsReportedOrReturned) {
    auto make_tree = [&](const std::string &root) {
        for (const char *d : {"", "/dev", "/tmp"})
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
        make_file(root + "/dev/glcd", GLCD_FRAME_BYTES);
        make_file(root + "/dev/gpio", 0);
        make_file(root + "/dev/fla5", SIM_FLASH_SIZE);
    };
    // The service's calls of a redraw, power off and dimming, a backlight
    // switch and a partition write; true when every one succeeded.
    auto run = [](const std::string &root) {
        dev_set_root(root.c_str());
        bool ok = true;
        static const std::string frame(GLCD_FRAME_BYTES, 7);
        int glcd = dev_open("/dev/glcd", O_RDWR);
        ok &= glcd >= 0;
        if (glcd >= 0) {
            int32_t area[4] = {0, GLCD_WIDTH - 1, 0, GLCD_HEIGHT - 1}, zero = 0;
            int32_t dim[3] = {GLCD_DIM_CURRENT, GLCD_DIM_CURRENT, GLCD_DIM_CURRENT};
            ok &= dev_ioctl(glcd, GLCD_AREA, area, sizeof area) == 0;
            ok &= dev_ioctl_value(glcd, GLCD_REQ_12, 1) == 0;
            ok &= dev_write(glcd, frame.data(), frame.size()) == GLCD_FRAME_BYTES;
            ok &= dev_ioctl(glcd, GLCD_DOT_CURRENT, dim, sizeof dim) == 0;
            ok &= dev_ioctl(glcd, GLCD_POWER, &zero, sizeof zero) == 0;
            ok &= dev_close(glcd) == 0;
        }
        int gpio = dev_open("/dev/gpio", O_RDWR);
        ok &= gpio >= 0;
        if (gpio >= 0) {
            char rec[5] = {23, 0, 0, 0, 1};
            ok &= dev_ioctl(gpio, 1, rec, sizeof rec) == 0;
            ok &= dev_close(gpio) == 0;
        }
        int flash = dev_open("/dev/fla5", O_WRONLY);
        ok &= flash >= 0;
        if (flash >= 0) {
            ok &= dev_write(flash, frame.data(), 4096) == 4096;
            ok &= dev_close(flash) == 0;
        }
        ok &= dev_check_dir(UIFRAME_SOCKET) == 0;
        return ok;
    };
    // Each run starts as the counted dry one does: no root open yet, and the
    // layer has learnt which opens the kernel offers (a first run).
    make_tree(tree.path + "/warm");
    dev_set_root("");
    ASSERT_TRUE(run(tree.path + "/warm"));
    make_tree(tree.path + "/dry");
    dev_set_root("");
    dev_hook_reset();
    ASSERT_TRUE(run(tree.path + "/dry"));
    const long calls = dev_calls(dev_call::any);
    ASSERT_GT(calls, 20);
    for (long nth = 1; nth <= calls; nth++) {
        std::string root = tree.path + "/t" + std::to_string(nth);
        make_tree(root);
        dev_set_root("");
        dev_fail_nth(dev_call::any, nth, EIO);
        testing::internal::CaptureStderr();
        bool ok = run(root);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_GE(dev_calls(dev_call::any), nth) << "the run made fewer calls than the dry one";
        EXPECT_TRUE(!ok || err.find("SYS ERROR: Input/output error") != std::string::npos)
            << "call " << nth << " of " << calls << " failed unseen\n"
            << err;
    }
}

// A tree made afresh (empty log) starts lit, whatever an old state file says.
TEST_F(Device, AFreshTreeIgnoresAnOldPowerState) {
    make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
    FILE *f = fopen(in("/dev/glcd.state").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("ioctl 14 17 17 17\nioctl 2 0\n", f);
    fclose(f);
    int fd = dev_open("/dev/glcd", O_RDWR);
    int32_t on = 1;
    dev_ioctl(fd, GLCD_POWER, &on, sizeof on);
    dev_close(fd);
    dev_panel p;
    dev_panel_text(&p, simtest::read_file(in("/dev/glcd.state")));
    EXPECT_EQ(dev_panel_step(p), 2);
}

std::string frame_of(char byte) { return std::string(GLCD_FRAME_BYTES, byte); }

// Each frame replaces the panel file whole: a reader that opened it before a
// frame keeps the frame it opened, never a mix of two.
TEST_F(Device, AFrameReplacesThePanelFileWhole) {
    make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dev_write(fd, frame_of(1).data(), GLCD_FRAME_BYTES), GLCD_FRAME_BYTES);
    int reader = open(in("/dev/glcd").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(dev_write(fd, frame_of(2).data(), GLCD_FRAME_BYTES), GLCD_FRAME_BYTES);
    std::string seen(GLCD_FRAME_BYTES, '\0');
    EXPECT_EQ(pread(reader, seen.data(), seen.size(), 0), GLCD_FRAME_BYTES);
    EXPECT_TRUE(seen == frame_of(1)) << "the frame opened changed under its reader";
    close(reader);
    EXPECT_TRUE(simtest::read_file(in("/dev/glcd")) == frame_of(2));
    EXPECT_EQ(size_of(in("/dev/glcd.new")), -1);
    EXPECT_EQ(simtest::read_file(in("/dev/glcd.log")), "write 61440\nwrite 61440\n");
    dev_close(fd);
}

// When the new file cannot be made, the frame is reported and written in
// place all the same, and no temporary is left behind.
TEST_F(Device, AFrameThatCannotReplaceThePanelFileIsWrittenInPlace) {
    struct {
        dev_call kind;
        int err;
        const char *report;
    } cases[] = {
        {dev_call::write, ENOSPC, "SYS ERROR: No space left on device (write /dev/glcd.new)"},
        {dev_call::write, EFBIG, "SYS ERROR: File too large (write /dev/glcd.new)"},
        {dev_call::rename, EROFS, "SYS ERROR: Read-only file system (rename /dev/glcd.new)"},
    };
    make_file(in("/dev/glcd"), GLCD_FRAME_BYTES);
    int fd = dev_open("/dev/glcd", O_RDWR);
    ASSERT_GE(fd, 0);
    char byte = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report);
        dev_fail_nth(c.kind, 1, c.err);
        testing::internal::CaptureStderr();
        EXPECT_EQ(dev_write(fd, frame_of(byte).data(), GLCD_FRAME_BYTES), GLCD_FRAME_BYTES);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[1] frame_replace (device:"), std::string::npos) << err;
        EXPECT_NE(err.find(c.report), std::string::npos) << err;
        EXPECT_TRUE(simtest::read_file(in("/dev/glcd")) == frame_of(byte));
        EXPECT_EQ(size_of(in("/dev/glcd.new")), -1);
        byte++;
    }
    EXPECT_EQ(simtest::read_file(in("/dev/glcd.log")), "write 61440\nwrite 61440\nwrite 61440\n");
    dev_close(fd);
}

// The hook fails exactly the nth call of its kind, which is then not made,
// and only that one.
TEST_F(Device, TheHookFailsTheNthCallOfItsKindWithoutMakingIt) {
    make_file(in("/dev/fla5"), SIM_FLASH_SIZE);
    int fd = dev_open("/dev/fla5", O_RDWR);
    ASSERT_GE(fd, 0);
    dev_fail_nth(dev_call::write, 2, ENOSPC);
    EXPECT_EQ(dev_write(fd, "a", 1), 1);
    errno = 0;
    EXPECT_EQ(dev_write(fd, "b", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(dev_write(fd, "c", 1), 1);
    char head[3] = {};
    ASSERT_EQ(pread(fd, head, 3, 0), 3);
    EXPECT_EQ(std::string(head, 3), std::string("ac\0", 3));  // "b" never reached the file

    dev_fail_nth(dev_call::any, 1, EIO);
    errno = 0;
    EXPECT_EQ(dev_lseek(fd, 0, SEEK_SET), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dev_lseek(fd, 0, SEEK_SET), 0);
    dev_close(fd);

    // The target's calls go through the same hook: a failed open creates nothing.
    dev_set_root(nullptr);
    std::string target = outside.path + "/made";
    dev_fail_nth(dev_call::open, 1, EROFS);
    errno = 0;
    EXPECT_EQ(dev_open(target.c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EROFS);
    EXPECT_EQ(size_of(target), -1);
    fd = dev_open(target.c_str(), O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    dev_close(fd);
    EXPECT_EQ(size_of(target), 0);
}

TEST_F(Device, TheHookCountsCallsByKind) {
    make_file(in("/dev/fla5"), SIM_FLASH_SIZE);
    int fd = dev_open("/dev/fla5", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_GT(dev_calls(dev_call::open), 0);
    EXPECT_EQ(dev_calls(dev_call::stat), 1);
    dev_hook_reset();
    for (int i = 0; i < 3; i++)
        dev_write(fd, "x", 1);  // a partition's write finds its position first
    char c;
    dev_pread(fd, &c, 1, 0);
    dev_read(fd, &c, 1);
    dev_close(fd);
    EXPECT_EQ(dev_calls(dev_call::write), 3);
    EXPECT_EQ(dev_calls(dev_call::lseek), 3);
    EXPECT_EQ(dev_calls(dev_call::read), 2);
    EXPECT_EQ(dev_calls(dev_call::close), 1);
    EXPECT_EQ(dev_calls(dev_call::open), 0);
    EXPECT_EQ(dev_calls(dev_call::any), 9);
    dev_fail_nth(dev_call::write, 0, 0);  // setting the hook starts the count again
    EXPECT_EQ(dev_calls(dev_call::any), 0);
}

// A power cut ends the process just before the call: the file is left as
// the calls before it made it.
TEST_F(Device, TheCutEndsTheProcessBeforeTheCall) {
    make_file(in("/dev/fla5"), SIM_FLASH_SIZE);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = dev_open("/dev/fla5", O_RDWR);
        dev_cut_nth(dev_call::write, 2);
        dev_write(fd, "a", 1);
        dev_write(fd, "b", 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), DEV_CUT_STATUS);
    std::string data = simtest::read_file(in("/dev/fla5"));
    ASSERT_EQ(long(data.size()), SIM_FLASH_SIZE);
    EXPECT_EQ(data.substr(0, 2), std::string("a\0", 2));
}

// At the file-size limit the service goes on: the display log's writes fail
// (EFBIG) and are reported, and screens and keys still get through.
TEST(DeviceProcess, TheServiceKeepsServingAtTheFileSizeLimit) {
    simtest::handset h;
    constexpr rlim_t limit = 256 * 1024;
    const std::string line = "ioctl 12 1\n";
    std::string filler;
    while (filler.size() + line.size() <= limit - 40)
        filler += line;
    simtest::write_file(h.path("/dev/glcd.log"), filler);  // a few lines short of the limit
    rlimit lim;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &lim), 0);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < limit)
        GTEST_SKIP() << "file-size limit " << lim.rlim_max;
    rlimit small = lim;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool started = h.start();  // the service inherits the limit
    setrlimit(RLIMIT_FSIZE, &lim);
    ASSERT_TRUE(started) << h.err();
    simtest::client c(h.socket_path());
    ASSERT_TRUE(c.connected());
    for (int i = 0; i < 3; i++) {
        std::vector<unsigned char> before = h.frame();
        ASSERT_TRUE(c.send('T', "disp\n<MLine " + std::to_string(i) + "\nnotify\n<M \n"));
        bool changed = false;
        for (int t = 0; t < 500 * simtest::timeout_scale() && !changed; t++) {
            usleep(10000);
            changed = h.frame() != before;
        }
        EXPECT_TRUE(changed) << "screen " << i << "\n" << h.err();
    }
    h.keys({0x53});
    auto packet = c.packet();
    ASSERT_TRUE(packet.has_value()) << h.err();
    EXPECT_EQ(packet->first, 'K');
    EXPECT_EQ(h.wait_exit(100), -1) << "the service ended";
    EXPECT_NE(h.err().find("SYS ERROR: File too large (write /dev/glcd.log)"), std::string::npos) << h.err();
    std::string log = simtest::read_file(h.path("/dev/glcd.log"));
    EXPECT_LE(log.size(), limit);
    EXPECT_EQ(log.back(), '\n');
}

TEST(DevicePanel, FollowsTheRequestLines) {
    struct {
        const char *log;
        int step;
    } cases[] = {
        {"", 2},
        {"ioctl 14 17 17 17\n", 1},
        {"ioctl 14 17 17 17\nioctl 2 0\n", 0},
        {"ioctl 2 0\nioctl 14 171 74 203\nwrite 61440\n", 2},  // the wake lights it
        {"ioctl 14 17 17 17\nioctl 2 0\nioctl 2 1\n", 1},
        {"ioctl 2 0\nioctl 2 1", 0},               // an unfinished line counts once whole
        {"ioctl 2 0 0\nioctl 2\nioctl 2 x\n", 2},  // malformed requests change nothing
    };
    for (const auto &c : cases) {
        dev_panel p;
        dev_panel_text(&p, c.log);
        EXPECT_EQ(dev_panel_step(p), c.step) << c.log;
    }
}

}  // namespace
