#pragma once

#include <functional>
#include <utility>

#include "ipc/command_bodies.hpp"

namespace velmora::testing {

// launch_start as the dispatcher runs it, around a given pipeline: the admission, then the admitted launch.
inline ipc::Reply start_launch_with(ipc::AppState& app, const std::function<ipc::Reply(ipc::AppState&)>& pipeline) {
    if (auto refused = ipc::admit_launch(app))
        return fail(std::move(*refused));
    return ipc::run_admitted_launch(app, pipeline);
}

} // namespace velmora::testing
