// Frames from one or more clients through the frame reader and the command
// dispatch. A 0xFF byte in the input starts the next client.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "uisvr/uisvr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uisvr_record *server = fuzz::service();
    size_t start = 0;
    for (size_t i = 0; i <= size; i++) {
        if (i == size || data[i] == 0xff) {
            fuzz::feed_client(server, data + start, i - start);
            start = i + 1;
        }
    }
    return 0;
}
