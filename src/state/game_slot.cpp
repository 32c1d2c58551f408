#include "state/game_slot.hpp"

#include <cstdint>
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

} // namespace velmora::state
