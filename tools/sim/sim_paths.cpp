// Where uisvr-sim finds the service it starts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim.h"

namespace {

// Whether path names a file this process may execute; else why not in *why.
bool runnable(const std::string &path, std::string *why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *why = strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (access(path.c_str(), X_OK) != 0) {
        *why = strerror(errno);
        return false;
    }
    return true;
}

// The directory of this tool's own binary, "" when it cannot be read.
std::string own_dir() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string p(exe, size_t(n));
    return p.substr(0, p.rfind('/'));
}

// The directory above dir ("/" above a directory of the root).
std::string parent(const std::string &dir) {
    size_t slash = dir.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

}  // namespace

bool sim_find_uisvr(const std::string &given, std::string *bin, std::string *err) {
    std::string why;
    if (!given.empty()) {
        if (runnable(given, &why)) {
            *bin = given;
            return true;
        }
        *err = "cannot run the service " + given + ": " + why;
        return false;
    }
    std::vector<std::string> tried;
    std::string dir = own_dir();
    if (!dir.empty()) {
        std::string up = parent(dir);
        tried.push_back(dir + "/uisvr");  // beside the tool
        // Installed: the tool in bin, the service in sbin.
        tried.push_back((up == "/" ? "" : up) + "/sbin/uisvr");
        // The build tree: build/tools/sim/uisvr-sim, build/uisvr.
        std::string top = parent(up);
        tried.push_back((top == "/" ? "" : top) + "/uisvr");
    }
    tried.push_back(UISVR_SIM_INSTALL_SBIN "/uisvr");
    const char *path = getenv("PATH");
    for (std::string_view rest = path ? path : ""; !rest.empty();) {
        size_t colon = rest.find(':');
        std::string_view d = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
        if (!d.empty())
            tried.push_back(std::string(d) + "/uisvr");
    }
    *err = "cannot find the service uisvr (give --uisvr PATH); tried:";
    for (const std::string &t : tried) {
        if (runnable(t, &why)) {
            *bin = t;
            err->clear();
            return true;
        }
        *err += "\n  " + t + ": " + why;
    }
    return false;
}
