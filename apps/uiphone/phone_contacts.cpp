// The contacts file: one "name<TAB>number" a line. A contact is added by
// reading the file again whole and writing it back with the new line after
// everything it held, atomically, so that a crash leaves the old file or the
// new one and no line uiphone does not understand is lost.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "phone.h"

namespace {

constexpr size_t FILE_MAX = 64 * 1024;  // bytes read; a larger file is read in part, never written
constexpr size_t LINE_MAX_CHARS = 128;  // longer lines are skipped
constexpr int LINKS_MAX = 40;           // symbolic links followed to the file

bool write_all(int fd, const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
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

enum read_result { READ_WHOLE, READ_MISSING, READ_PART, READ_FAILED };

// Reads a regular file, at most FILE_MAX bytes of it. The open does not block
// (a FIFO or a device must not stall the loop) and anything but a regular file
// is refused. *why tells what kept it from being read whole.
read_result read_file(const std::string &path, int flags, std::string *data, struct stat *st,
                      std::string *why) {
    data->clear();
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) {
        *why = strerror(errno);
        return errno == ENOENT ? READ_MISSING : READ_FAILED;
    }
    bool regular = fstat(fd, st) == 0 && S_ISREG(st->st_mode);
    if (!regular) {
        *why = "not a regular file";
        close(fd);
        return READ_FAILED;
    }
    char buf[4096];
    read_result r = READ_WHOLE;
    while (data->size() <= FILE_MAX) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = strerror(errno);
            r = READ_FAILED;
        }
        if (n <= 0)
            break;
        data->append(buf, size_t(n));
    }
    close(fd);
    if (r == READ_WHOLE && data->size() > FILE_MAX) {
        data->resize(FILE_MAX);
        *why = "larger than " + std::to_string(FILE_MAX) + " bytes";
        r = READ_PART;
    }
    return r;
}

// The contacts of the file's text, at most max of them into *out (out may be
// null). cut: the text ends where the size bound cut it, inside a line.
// Returns how many valid lines the text holds, also past max.
size_t parse(std::string_view rest, bool cut, size_t max, std::vector<phone_contact> *out) {
    size_t found = 0;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos && cut)
            break;  // a line cut by the size bound
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        size_t tab = line.find('\t');
        if (line.size() > LINE_MAX_CHARS || tab == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, tab), number = line.substr(tab + 1);
        if (!phone_contact_valid(name, number))
            continue;
        if (out && found < max)
            out->push_back({std::string(name), std::string(number)});
        found++;
    }
    return found;
}

// The file path names: symbolic links followed to their target, also to a
// target that does not exist yet (it is created there).
bool resolve_links(std::string path, std::string *target) {
    for (int i = 0; i < LINKS_MAX; i++) {
        struct stat st;
        if (lstat(path.c_str(), &st) < 0) {
            if (errno != ENOENT)
                return false;
            *target = path;
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            *target = path;
            return true;
        }
        char buf[PATH_MAX];
        ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
        if (n < 0)
            return false;
        if (size_t(n) >= sizeof(buf)) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::string to(buf, size_t(n));
        path = !to.empty() && to[0] == '/' ? to : parent_of(path) + "/" + to;
    }
    errno = ELOOP;
    return false;
}

// Replaces target with data: a temporary file in its directory (with the
// mode and owner of the file it replaces, when there is one), fsync, rename.
bool replace_file(const std::string &target, const struct stat *old, const std::string &data,
                  std::string *why) {
    if (!old)
        make_parent(target);
    std::string tmp = target + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        *why = std::string("temporary file ") + tmp + ": not a regular file";
        close(fd);
        return false;  // not ours to remove
    }
    bool ok = true;
    if (old) {
        ok = fchmod(fd, old->st_mode & 07777) == 0;
        if (ok && (old->st_uid != st.st_uid || old->st_gid != st.st_gid) &&
            fchown(fd, old->st_uid, old->st_gid) < 0)
            ok = errno ==
                 EPERM;  // only root gives a file away: it becomes ours, as an editor's save leaves it
    }
    ok = ok && write_all(fd, data) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        *why = strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    int dfd = open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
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

bool phone_contacts_load(const std::string &path, std::vector<phone_contact> *out, std::string *why) {
    out->clear();
    std::string data, reason;
    struct stat st;
    read_result r = read_file(path, 0, &data, &st, &reason);
    if (r == READ_MISSING)
        reason.clear();
    if (r == READ_WHOLE || r == READ_PART) {
        size_t found = parse(data, r == READ_PART, PHONE_CONTACTS_MAX, out);
        if (r == READ_WHOLE && found > PHONE_CONTACTS_MAX)
            reason = "more than " + std::to_string(PHONE_CONTACTS_MAX) + " contacts";
        else if (r == READ_WHOLE)
            reason.clear();
    }
    if (why)
        *why = reason;
    return r != READ_FAILED;
}

bool phone_contacts_save(const std::string &path, std::vector<phone_contact> *list, size_t saved,
                         std::string *why) {
    std::string target;
    if (!resolve_links(path, &target)) {
        *why = strerror(errno);
        return false;
    }
    if (saved > list->size())
        saved = list->size();
    std::string data;
    struct stat st;
    read_result r = read_file(target, O_NOFOLLOW, &data, &st, why);
    if (r == READ_FAILED || r == READ_PART)
        return false;
    size_t found = parse(data, false, 0, nullptr);
    if (found + list->size() - saved > PHONE_CONTACTS_MAX) {
        *why = "more than " + std::to_string(PHONE_CONTACTS_MAX) + " contacts";
        return false;
    }
    if (!data.empty() && data.back() != '\n')
        data += '\n';
    for (size_t i = saved; i < list->size(); i++)
        data += (*list)[i].name + "\t" + (*list)[i].number + "\n";
    if (data.size() > FILE_MAX) {
        *why = "it would be larger than " + std::to_string(FILE_MAX) + " bytes";
        return false;
    }
    // A signal that ends the process waits until the file is replaced, so
    // that no temporary file is left behind.
    sigset_t block, old_mask;
    sigemptyset(&block);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&block, sig);
    sigprocmask(SIG_BLOCK, &block, &old_mask);
    bool ok = replace_file(target, r == READ_WHOLE ? &st : nullptr, data, why);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (ok) {
        list->clear();
        parse(data, false, PHONE_CONTACTS_MAX, list);
    }
    return ok;
}
