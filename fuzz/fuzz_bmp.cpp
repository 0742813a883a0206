// BMP files through the reader and the loader, into a full-screen window and
// a 16 x 16 icon window.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bmp/bmp.h"
#include "device/device.h"
#include "fuzz_support.h"
#include "nv_window/nv_window.h"
#include "window/window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::service();
    std::string path = fuzz::tree() + "/usr/etc/icon/fuzz.bmp";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != ssize_t(size)) {
        close(fd);
        return 0;
    }
    close(fd);
    bmp_info info{};
    if (getBMPdata(&info, "/usr/etc/icon/fuzz.bmp") == 0)
        free(info.data);
    load_image_to_window("/usr/etc/icon/fuzz.bmp", root);
    load_image_to_window("/usr/etc/icon/fuzz.bmp", mute_window);
    return 0;
}
