#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "state/events.hpp"

namespace velmora::state {

enum class LaunchPhase {
    Idle,
    CheckingAccess,
    SyncingRuntime,
    SyncingModpack,
    RefreshingSession,
    PreparingMinecraft,
    StartingGame,
    Running,
    Cancelling,
    Failed,
};

std::string_view phase_name(LaunchPhase phase);

struct LaunchProgress {
    LaunchPhase phase = LaunchPhase::Idle;
    std::optional<std::string> message_key;
    std::vector<std::string> message_args;
    std::optional<double> fraction;
    std::optional<std::uint64_t> transferred_bytes;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::uint64_t> bytes_per_second;
};

inline constexpr std::string_view kProgressEvent = "launch://progress";

// Writes "fraction" into an object being built: the number, or null when absent or not finite. Shared by the launch
// and the update progress payloads.
void write_fraction_entry(json::Value& object, std::optional<double> fraction);

// The seven keys in order; a non-finite fraction becomes null.
json::Value progress_to_json(const LaunchProgress& progress);
Status send_launch_progress(EventSink& events, const LaunchProgress& progress);
// Phase, key and arguments with the four number fields null; sending errors are dropped.
void emit_launch_progress(EventSink& events, LaunchPhase phase, std::optional<std::string> message_key,
                          std::vector<std::string> message_args);
// Phase, "ui.launch.feedback.preparing_minecraft", the arguments and the fraction; sending errors are dropped.
void emit_transfer_progress(EventSink& events, LaunchPhase phase, std::vector<std::string> message_args,
                            std::optional<double> fraction);

// The `failed` record of a launch error: "ui.launch.feedback.java_failed" with the Java major for a failed managed
// Java installation, else "ui.launch.feedback.failed" with the error's display text.
LaunchProgress failure_progress(const LauncherError& error);
void emit_launch_failure(EventSink& events, const LauncherError& error);

} // namespace velmora::state
