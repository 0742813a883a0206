// The registry reader and writer on a partition image. The input is the image
// (up to the partition's size); the last bytes pick the operation.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/device.h"
#include "fuzz_support.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::tree();
    if (size < 3)
        return 0;
    // The control bytes come off the end, so the image keeps its offsets from the first input
    // byte. An op of 0x0D, for example, writes first (bit 3), uses hwinfo at base 4096 (bit 2) and
    // takes names[1].
    uint8_t op = data[size - 1], len_hi = data[size - 2], len_lo = data[size - 3];
    size -= 3;
    std::vector<uint8_t> image(SIM_REGISTRY_SIZE, 0);
    memcpy(image.data(), data, size < image.size() ? size : image.size());
    std::string path = fuzz::tree() + "/dev/syscfg";
    // Without O_CREAT the file must already be in the tree. It is rewritten in full, zero-padded,
    // so an earlier input leaves nothing in it.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || write(fd, image.data(), image.size()) != ssize_t(image.size()))
        abort();
    close(fd);

    static const char *const names[] = {"syscfg", "hwinfo", "", "nosuchentry"};
    const char *name = names[op & 3];
    // Two 0xFF bytes give 65535 % 40000 = 25535.
    int len = (len_hi << 8 | len_lo) % 40000;
    int base = (op & 4) ? 4096 : 0;
    const char *dev = (op & 4) ? "/dev/hwinfo" : "/dev/syscfg";
    // The extra byte keeps the buffer non-empty when len is 0.
    std::vector<char> buf(size_t(len) + 1, 'v');
    if (op & 8)
        writeregistry(dev, name, buf.data(), len, base);
    std::vector<char> out(size_t(len) + 1);
    readregistry(dev, name, out.data(), len, base);
    readregistry("/dev/syscfg", "syscfg", out.data(), int(out.size()), 0);
    return 0;
}
