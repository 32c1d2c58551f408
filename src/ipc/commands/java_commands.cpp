#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"
#include "ipc/domain_context.hpp"
#include "java/ranking.hpp"

namespace velmora::ipc {

// Both commands discover and inspect afresh; nothing is kept between calls.
Reply java_list(AppState& app) {
    return java::serialize_java_runtimes(list_java_runtimes(app));
}

Reply java_rescan(AppState& app) {
    return java::serialize_java_runtimes(list_java_runtimes(app));
}

} // namespace velmora::ipc
