// uisvr-sim serve: the panel as the tree shows it. The display request log
// is read as it grows, for the frame count; the power state, the frame file
// and its PNG are read when the page asks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/device.h"
#include "sim.h"
#include "sim_serve_internal.h"

namespace serve {

namespace {

// The longest log line kept: the service's are a few dozen bytes.
constexpr size_t MAX_LINE = 4096;

// The power state is not kept here: the page has it from the device's own
// reader (sim_panel_power).
void panel_line(panel_watch &p, std::string_view line) {
    if (line.starts_with(DEV_LOG_WRITE))
        p.frames++;
}

void panel_feed(panel_watch &p, std::string_view data) {
    while (!data.empty()) {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
            p.partial.append(data.substr(0, MAX_LINE - std::min(MAX_LINE, p.partial.size())));
            return;
        }
        if (p.partial.empty()) {
            panel_line(p, data.substr(0, nl));
        } else {
            p.partial.append(data.substr(0, std::min(nl, MAX_LINE - std::min(MAX_LINE, p.partial.size()))));
            panel_line(p, p.partial);
            p.partial.clear();
        }
        data.remove_prefix(nl + 1);
    }
}

}  // namespace

// Reads what the log gained since the last look. A log that shrank belongs
// to a new tree: start again.
void panel_update(serve_handset *h) {
    std::string path = h->dir + "/dev/glcd.log";
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    panel_watch &p = h->panel;
    if (st.st_size < p.pos)
        p = panel_watch{};
    // The service's log is at most DEV_LOG_MAX bytes: of a larger file only
    // its end is read.
    if (st.st_size - p.pos > off_t(DEV_LOG_MAX)) {
        p.pos = st.st_size - off_t(DEV_LOG_MAX);
        p.partial.clear();
    }
    char buf[16384];
    ssize_t n;
    while ((n = pread(fd, buf, sizeof buf, p.pos)) > 0) {
        panel_feed(p, std::string_view(buf, size_t(n)));
        p.pos += n;
    }
    close(fd);
}

bool read_frame(const serve_handset *h, std::string *frame, std::string *err) {
    return sim_read_frame(h->dir, frame, err) == 0;
}

// The panel as uisvr-sim png renders it (lit, dimmed or dark as the log
// says), through a file of its own.
bool panel_png(const serve_handset *h, int scale, std::string *out, std::string *err) {
    const char *tmpdir = getenv("TMPDIR");
    std::string path = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/uisvr-sim-panel-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        *err = std::string("mkstemp: ") + strerror(errno);
        return false;
    }
    close(fd);
    bool ok = sim_render_png(h->dir, path, scale, err) == 0;
    if (ok)
        ok = sim_read_file(path, 64 << 20, out, err) == 0;
    unlink(path.c_str());
    return ok;
}

}  // namespace serve
