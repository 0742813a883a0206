// What a simulated handset tree must hold before the service can start on it.
#include <sys/stat.h>

#include "device/device.h"
#include "device/device_sys.h"

namespace {

struct tree_entry {
    const char *path;
    mode_t type;  // S_IFREG, S_IFIFO or S_IFDIR
};

// The devices the service opens at start-up or later on its own. Pictures are
// not listed: a missing picture is drawn as an unreadable one.
constexpr tree_entry tree_entries[] = {
    {"/dev/glcd", S_IFREG}, {"/dev/kbd", S_IFIFO},    {"/dev/gpio", S_IFREG},   {"/dev/fla5", S_IFREG},
    {"/dev/fla6", S_IFREG}, {"/dev/fla7", S_IFREG},   {"/dev/syscfg", S_IFREG}, {"/dev/hwinfo", S_IFREG},
    {"/tmp", S_IFDIR},      {"/tmp/svcctl", S_IFIFO},
};

const char *type_name(mode_t type) {
    switch (type) {
    case S_IFIFO: return "a FIFO";
    case S_IFDIR: return "a directory";
    default: return "a regular file";
    }
}

}  // namespace

std::vector<std::string> dev_tree_problems() {
    std::vector<std::string> problems;
    if (!dev_simulated())
        return problems;
    for (const tree_entry &e : tree_entries) {
        struct stat st;
        std::string real = dev_path(e.path);
        if (dev_sys_stat(real.c_str(), &st) < 0)
            problems.push_back(std::string(e.path + 1) + " is missing");
        else if ((st.st_mode & S_IFMT) != e.type)
            problems.push_back(std::string(e.path + 1) + " is not " + type_name(e.type));
    }
    return problems;
}
