// Shared set-up of the fuzzing harnesses: a simulated handset tree in a
// temporary directory, with the display and the service initialised once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct uisvr_record;

namespace fuzz {

// The tree (created on first use) and the device layer pointed at it.
const std::string &tree();
// The service started in-process on the tree, on the manual clock.
uisvr_record *service();
// Feeds bytes to a fresh client connection and runs the loop until the
// service has handled them and closed the connection.
void feed_client(uisvr_record *server, const uint8_t *data, size_t size);

}  // namespace fuzz
