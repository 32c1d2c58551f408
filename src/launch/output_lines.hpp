#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::launch {

// Cuts a game's output stream into lines: LF, or CR LF, ends a line and is removed; a CR elsewhere is content. A
// line longer than `max_piece` bytes comes out in pieces of at most that many bytes (cut greedily, never inside a
// UTF-8 sequence), so memory stays bounded whatever the game writes.
class OutputLines {
public:
    static constexpr std::size_t default_max_piece = std::size_t{1} << 20;

    explicit OutputLines(std::size_t max_piece = default_max_piece) : max_piece_(max_piece) {}

    // Takes the next bytes and hands every line or piece now complete to `emit`.
    template <class Emit> void feed(std::string_view bytes, Emit&& emit) {
        pending_.append(bytes);
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending_.find('\n', std::max(start, scanned_))) != std::string::npos;
             start = lf + 1) {
            std::string_view line = std::string_view(pending_).substr(start, lf - start);
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            emit_in_pieces(line, emit);
        }
        start = emit_settled_pieces(start, emit);
        pending_.erase(0, start);
        scanned_ = pending_.size();
    }

    // The end of the stream: a last line without LF keeps a trailing CR (only a CR before an LF is a terminator).
    template <class Emit> void finish(Emit&& emit) {
        if (!pending_.empty())
            emit_in_pieces(pending_, emit);
        pending_.clear();
        scanned_ = 0;
    }

    // Bytes held for the line not yet complete (at most max_piece + 1).
    std::size_t held() const { return pending_.size(); }

private:
    // Where a piece of at most max_piece bytes of `text` ends without cutting a UTF-8 sequence.
    std::size_t piece_length(std::string_view text) const;

    template <class Emit> void emit_in_pieces(std::string_view line, Emit& emit) {
        while (line.size() > max_piece_) {
            std::size_t cut = piece_length(line);
            emit(line.substr(0, cut));
            line.remove_prefix(cut);
        }
        emit(line);
    }

    // The unfinished line from `start` (no LF yet): pieces sure to be followed by more of the line go now. A last
    // CR may be the first half of the line's CR LF, so it does not count yet.
    template <class Emit> std::size_t emit_settled_pieces(std::size_t start, Emit& emit) {
        for (;;) {
            std::string_view rest = std::string_view(pending_).substr(start);
            std::size_t known = rest.ends_with('\r') ? rest.size() - 1 : rest.size();
            if (known <= max_piece_)
                return start;
            std::size_t cut = piece_length(rest);
            emit(rest.substr(0, cut));
            start += cut;
        }
    }

    std::size_t max_piece_;
    std::string pending_;
    std::size_t scanned_ = 0; // bytes of pending_ known to hold no LF, so a long line is scanned once
};

} // namespace velmora::launch
