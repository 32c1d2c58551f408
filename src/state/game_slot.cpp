#include "state/game_slot.hpp"

#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>

namespace velmora::state {

OneShot::OneShot() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0)
        std::abort();
}
OneShot::~OneShot() {
    ::close(fd_);
}

void OneShot::send() {
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

bool OneShot::sent() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

} // namespace velmora::state
