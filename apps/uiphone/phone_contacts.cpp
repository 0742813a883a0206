// The contacts file: one "name<TAB>number" a line, written whole and
// atomically so that a crash leaves the old list or the new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "phone.h"

namespace {

constexpr size_t FILE_MAX = 64 * 1024;  // bytes read; the rest is ignored
constexpr size_t LINE_MAX_CHARS = 128;  // longer lines are skipped

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// mkdir -p of the directory part of path.
void make_parent(const std::string &path) {
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/')
            mkdir(path.substr(0, i).c_str(), 0700);
}

std::string parent_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool phone_contact_valid(std::string_view name, std::string_view number) {
    if (name.empty() || name.size() > PHONE_NAME_MAX || number.empty() || number.size() > PHONE_NUMBER_MAX)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f)
            return false;
    for (char c : number)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+'))
            return false;
    return true;
}

bool phone_contacts_load(const std::string &path, std::vector<phone_contact> *out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    std::string data;
    char buf[4096];
    bool ok = true;
    while (data.size() < FILE_MAX) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        data.append(buf, size_t(n));
    }
    close(fd);
    if (data.size() > FILE_MAX)
        data.resize(FILE_MAX);
    std::string_view rest(data);
    while (!rest.empty() && out->size() < PHONE_CONTACTS_MAX) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos && data.size() >= FILE_MAX)
            break;  // a line cut by the size bound
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        size_t tab = line.find('\t');
        if (line.size() > LINE_MAX_CHARS || tab == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, tab), number = line.substr(tab + 1);
        if (phone_contact_valid(name, number))
            out->push_back({std::string(name), std::string(number)});
    }
    return ok;
}

bool phone_contacts_save(const std::string &path, const std::vector<phone_contact> &list) {
    std::string data;
    for (const phone_contact &c : list)
        data += c.name + "\t" + c.number + "\n";
    make_parent(path);
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    if (!write_all(fd, data) || fsync(fd) < 0) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    if (close(fd) < 0 || rename(tmp.c_str(), path.c_str()) < 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return false;
    }
    // The rename itself reaches the disk with the directory.
    int dfd = open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}
