#include "ipc/command_bodies.hpp"
#include "java/ranking.hpp"

namespace velmora::ipc {

// Both commands discover and inspect afresh; nothing is kept between calls.
Reply java_list(state::AppState& app) {
    return java::serialize_java_runtimes(java::list_java_runtimes(app));
}

Reply java_rescan(state::AppState& app) {
    return java::serialize_java_runtimes(java::list_java_runtimes(app));
}

} // namespace velmora::ipc
