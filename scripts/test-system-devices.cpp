// Stand-ins for the handset's device nodes in the emulated ARM machine of
// scripts/test-system: one character device per name, made from user space
// through CUSE (/dev/cuse), so that the kernel announces it and udev names
// it and applies the rules to it as it does to the real drivers' nodes.
//
//   test-system-devices DIR NAME:KIND...
//
// KIND is one of
//   sink  takes every write and every ioctl (answers 0); reads give nothing
//         (the display, the backlight line)
//   keys  the keypad: reads block, and poll waits, until bytes are written to
//         the FIFO DIR/NAME, each byte one key event
//   mem   a 64 KiB partition: reads and writes go on from where the last one
//         of the same open file ended (CUSE passes no file offsets), a write
//         past the end fails with ENOSPC (the flash and registry partitions)
// It writes DIR/ready once every device exists and serves them until it is
// killed. Built statically for armhf by scripts/test-system.
#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t MAX_IO = 65536;
constexpr size_t MEM_SIZE = 64 * 1024;

enum class kind { sink, keys, mem };

struct standin {
    std::string name;
    kind k = kind::sink;
    int fd = -1;    // /dev/cuse
    int fifo = -1;  // keys: where the key events come from
    std::deque<uint8_t> keys;
    std::vector<uint8_t> mem;
    std::vector<uint64_t> pos;  // mem: the position of each open file (fh)
    // keys: a blocked read waiting for a key, and the poll to wake.
    uint64_t read_unique = 0;
    uint32_t read_size = 0;
    bool read_waiting = false;
    uint64_t poll_kh = 0;
    bool poll_armed = false;
};

void die(const char *what) {
    fprintf(stderr, "test-system-devices: %s: %s\n", what, strerror(errno));
    exit(1);
}

void reply(const standin &s, uint64_t unique, int error, const void *data, size_t n) {
    fuse_out_header h{};
    h.len = uint32_t(sizeof h + n);
    h.error = error;
    h.unique = unique;
    std::vector<uint8_t> buf(sizeof h + n);
    memcpy(buf.data(), &h, sizeof h);
    if (n)
        memcpy(buf.data() + sizeof h, data, n);
    // The kernel answers ENOENT for a reply to a request that was interrupted
    // meanwhile: nothing to do then.
    if (write(s.fd, buf.data(), buf.size()) < 0 && errno != ENOENT)
        die("reply");
}

void init_device(standin &s) {
    std::vector<uint8_t> buf(MAX_IO + 4096);
    ssize_t n = read(s.fd, buf.data(), buf.size());
    if (n < ssize_t(sizeof(fuse_in_header) + sizeof(cuse_init_in)))
        die("CUSE_INIT");
    fuse_in_header in;
    memcpy(&in, buf.data(), sizeof in);
    if (in.opcode != CUSE_INIT) {
        errno = EPROTO;
        die("CUSE_INIT");
    }
    cuse_init_out out{};
    out.major = FUSE_KERNEL_VERSION;
    out.minor = FUSE_KERNEL_MINOR_VERSION;
    out.max_read = MAX_IO;
    out.max_write = MAX_IO;
    std::string info = "DEVNAME=" + s.name;
    std::vector<uint8_t> data(sizeof out + info.size() + 1);
    memcpy(data.data(), &out, sizeof out);
    memcpy(data.data() + sizeof out, info.c_str(), info.size() + 1);
    reply(s, in.unique, 0, data.data(), data.size());
}

void wake_keys(standin &s) {
    if (s.keys.empty())
        return;
    if (s.read_waiting) {
        uint8_t key = s.keys.front();
        s.keys.pop_front();
        s.read_waiting = false;
        reply(s, s.read_unique, 0, &key, 1);
    }
    if (s.poll_armed && !s.keys.empty()) {
        fuse_out_header h{};
        fuse_notify_poll_wakeup_out w{};
        h.len = sizeof h + sizeof w;
        h.error = FUSE_NOTIFY_POLL;
        w.kh = s.poll_kh;
        uint8_t buf[sizeof h + sizeof w];
        memcpy(buf, &h, sizeof h);
        memcpy(buf + sizeof h, &w, sizeof w);
        s.poll_armed = false;
        if (write(s.fd, buf, sizeof buf) < 0)
            die("poll notification");
    }
}

uint64_t &position(standin &s, uint64_t fh) {
    if (fh >= s.pos.size())
        s.pos.resize(fh + 1, 0);
    return s.pos[fh];
}

void serve(standin &s, const uint8_t *req, size_t n) {
    fuse_in_header in;
    memcpy(&in, req, sizeof in);
    const uint8_t *arg = req + sizeof in;
    (void)n;
    switch (in.opcode) {
    case FUSE_OPEN: {
        fuse_open_out out{};
        out.fh = s.pos.size();
        s.pos.push_back(0);
        reply(s, in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_READ: {
        fuse_read_in r;
        memcpy(&r, arg, sizeof r);
        if (s.k == kind::keys) {
            if (s.keys.empty() && (r.flags & O_NONBLOCK)) {
                reply(s, in.unique, -EAGAIN, nullptr, 0);
            } else {
                s.read_unique = in.unique;
                s.read_size = r.size;
                s.read_waiting = true;
                wake_keys(s);
            }
        } else if (s.k == kind::mem) {
            uint64_t &at = position(s, r.fh);
            size_t count = at >= MEM_SIZE ? 0 : std::min<size_t>(r.size, MEM_SIZE - at);
            reply(s, in.unique, 0, s.mem.data() + at, count);
            at += count;
        } else {
            reply(s, in.unique, 0, nullptr, 0);
        }
        break;
    }
    case FUSE_WRITE: {
        fuse_write_in w;
        memcpy(&w, arg, sizeof w);
        fuse_write_out out{};
        out.size = w.size;
        if (s.k == kind::mem) {
            uint64_t &at = position(s, w.fh);
            if (at >= MEM_SIZE) {
                reply(s, in.unique, -ENOSPC, nullptr, 0);
                break;
            }
            out.size = uint32_t(std::min<uint64_t>(w.size, MEM_SIZE - at));
            memcpy(s.mem.data() + at, arg + sizeof w, out.size);
            at += out.size;
        }
        reply(s, in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_IOCTL: {
        fuse_ioctl_out out{};
        reply(s, in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_POLL: {
        fuse_poll_in p;
        memcpy(&p, arg, sizeof p);
        fuse_poll_out out{};
        out.revents = POLLOUT | POLLWRNORM;
        if (s.k != kind::keys || !s.keys.empty())
            out.revents |= POLLIN | POLLRDNORM;
        if (p.flags & FUSE_POLL_SCHEDULE_NOTIFY) {
            s.poll_kh = p.kh;
            s.poll_armed = true;
        }
        reply(s, in.unique, 0, &out, sizeof out);
        break;
    }
    case FUSE_INTERRUPT: {
        fuse_interrupt_in i;
        memcpy(&i, arg, sizeof i);
        if (s.read_waiting && s.read_unique == i.unique) {
            s.read_waiting = false;
            reply(s, i.unique, -EINTR, nullptr, 0);
        }
        break;  // an interrupt itself gets no reply
    }
    case FUSE_RELEASE:
    case FUSE_FLUSH:
    case FUSE_FSYNC: reply(s, in.unique, 0, nullptr, 0); break;
    default: reply(s, in.unique, -ENOSYS, nullptr, 0); break;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: test-system-devices DIR NAME:sink|keys|mem...\n");
        return 2;
    }
    std::string dir = argv[1];
    std::vector<standin> devs(size_t(argc - 2));
    for (int i = 2; i < argc; i++) {
        standin &s = devs[size_t(i - 2)];
        std::string a = argv[i];
        size_t colon = a.find(':');
        std::string k = colon == std::string::npos ? "" : a.substr(colon + 1);
        s.name = a.substr(0, colon);
        if (k == "keys")
            s.k = kind::keys;
        else if (k == "mem")
            s.k = kind::mem;
        else if (k != "sink") {
            fprintf(stderr, "test-system-devices: %s: kind sink, keys or mem\n", argv[i]);
            return 2;
        }
        if (s.k == kind::mem)
            s.mem.assign(MEM_SIZE, 0xff);
        if (s.k == kind::keys) {
            std::string path = dir + "/" + s.name;
            if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
                die("mkfifo");
            s.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (s.fifo < 0)
                die("keys FIFO");
        }
        s.fd = open("/dev/cuse", O_RDWR | O_CLOEXEC);
        if (s.fd < 0)
            die("/dev/cuse");
        init_device(s);
    }
    std::string ready = dir + "/ready";
    int r = open(ready.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (r < 0)
        die("ready");
    close(r);

    std::vector<uint8_t> buf(MAX_IO + 4096);
    for (;;) {
        std::vector<pollfd> fds;
        for (const standin &s : devs) {
            fds.push_back({s.fd, POLLIN, 0});
            fds.push_back({s.fifo, POLLIN, 0});  // -1 is skipped by poll
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            die("poll");
        }
        for (size_t i = 0; i < devs.size(); i++) {
            standin &s = devs[i];
            if (fds[2 * i].revents & POLLIN) {
                ssize_t n = read(s.fd, buf.data(), buf.size());
                if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOENT)
                    die("request");
                if (n >= ssize_t(sizeof(fuse_in_header)))
                    serve(s, buf.data(), size_t(n));
            }
            if (s.fifo >= 0 && (fds[2 * i + 1].revents & POLLIN)) {
                uint8_t in[64];
                ssize_t n = read(s.fifo, in, sizeof in);
                for (ssize_t j = 0; j < n; j++)
                    s.keys.push_back(in[j]);
                wake_keys(s);
            }
        }
    }
}
