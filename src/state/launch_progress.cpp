#include "state/launch_progress.hpp"

#include <cmath>

namespace velmora::state {

std::string_view phase_name(LaunchPhase phase) {
    // Listed in the order of LaunchPhase, since the enumerator's value is the index: Running (7)
    // gives "running". A new phase needs its name at the same position.
    static constexpr std::string_view names[] = {
        "idle",         "checkingAccess", "syncingRuntime", "syncingModpack", "refreshingSession", "preparingMinecraft",
        "startingGame", "running",        "cancelling",     "failed"};
    return names[static_cast<int>(phase)];
}

void write_fraction_entry(json::Value& object, std::optional<double> fraction) {
    // NaN or infinity becomes null; 0.42 is written as 0.42.
    object["fraction"] = (fraction && std::isfinite(*fraction)) ? json::Value(*fraction) : json::Value(nullptr);
}

json::Value progress_to_json(const LaunchProgress& p) {
    json::Value out = json::Value::object();
    out["phase"] = phase_name(p.phase);
    out["messageKey"] = json::or_null(p.message_key);
    // Made as an empty array first, so a record with no arguments sends [] rather than null.
    out["messageArgs"] = json::Value::array();
    for (const auto& a : p.message_args)
        out["messageArgs"].push_back(a);
    write_fraction_entry(out, p.fraction);
    out["transferredBytes"] = json::or_null(p.transferred_bytes);
    out["totalBytes"] = json::or_null(p.total_bytes);
    out["bytesPerSecond"] = json::or_null(p.bytes_per_second);
    return out;
}

Status send_launch_progress(EventSink& events, const LaunchProgress& progress) {
    // A false return from the sink becomes an error Status the caller can report.
    if (!events.emit(kProgressEvent, progress_to_json(progress)))
        return fail(LauncherError::other("the launch progress event could not be delivered"));
    return {};
}

void emit_launch_progress(EventSink& events, LaunchPhase phase, std::optional<std::string> message_key,
                          std::vector<std::string> message_args) {
    LaunchProgress p;
    p.phase = phase;
    p.message_key = std::move(message_key);
    p.message_args = std::move(message_args);
    (void)send_launch_progress(events, p);
}

LaunchProgress failure_progress(const LauncherError& error) {
    LaunchProgress p;
    p.phase = LaunchPhase::Failed;
    // A failed managed Java installation carries only the Java major as its argument, for example
    // 17 as "17".
    if (error.kind() == LauncherError::Kind::ManagedJava) {
        p.message_key = "ui.launch.feedback.java_failed";
        p.message_args = {std::to_string(error.java_version())};
    } else {
        p.message_key = "ui.launch.feedback.failed";
        p.message_args = {error.display()};
    }
    return p;
}

void emit_launch_failure(EventSink& events, const LauncherError& error) {
    (void)send_launch_progress(events, failure_progress(error));
}

void emit_transfer_progress(EventSink& events, LaunchPhase phase, std::vector<std::string> message_args,
                            std::optional<double> fraction) {
    LaunchProgress p;
    p.phase = phase;
    // Every transfer update uses this one key; only the arguments and the fraction change between
    // calls, and the byte fields stay null.
    p.message_key = "ui.launch.feedback.preparing_minecraft";
    p.message_args = std::move(message_args);
    p.fraction = fraction;
    (void)send_launch_progress(events, p);
}

} // namespace velmora::state
