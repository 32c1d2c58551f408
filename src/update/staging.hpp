#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "platform/folder_lock.hpp"

namespace velmora::update {

// A file staged beside the running executable: "<executable>.<12 hex digits>.new", a fresh name created exclusively
// (no link followed), so the rename that installs it is one step inside one folder. While it exists it is held under
// an advisory lock, so that another launcher started from the same executable never takes it for a leftover. Removed
// when dropped, unless it was moved into place.
class StagedFile {
public:
    // Io errors name the file ("could not write <path>: ...").
    static Result<StagedFile> create(const std::filesystem::path& executable);
    StagedFile(StagedFile&& other) noexcept = default;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    const std::filesystem::path& path() const { return path_; }
    // For writing, until `finish_writing`.
    int write_fd() const { return write_.get(); }
    // For reading the content back from its start (pread), and for fchmod.
    int read_fd() const { return lock_.get(); }
    // Flushes the content to disk and closes the writing side (a file open for writing cannot be run).
    Status finish_writing();
    // The file was renamed into place: it is no longer removed.
    void keep() { kept_ = true; }

private:
    StagedFile(std::filesystem::path path, fs::UniqueFd write, fs::UniqueFd lock)
        : path_(std::move(path)), write_(std::move(write)), lock_(std::move(lock)) {}
    void remove();

    std::filesystem::path path_;
    fs::UniqueFd write_;
    fs::UniqueFd lock_;
    bool kept_ = false;
};

// Whether `name` is one of the staged names of the executable named `executable_name`.
bool is_staged_name(std::string_view name, std::string_view executable_name);

// What an update keeps of the executable it replaced until the new one has started: "<executable>.previous".
inline constexpr std::string_view kPreviousSuffix = ".previous";

// Removes what a launcher killed during an update left beside `executable`: its staged files and the previous
// executable it kept ("<executable>.previous"); files another running launcher still holds stay, and so does a name
// whose file was replaced after it was locked (an update's fresh previous executable). Answers how many were removed.
// `lock`: a stand-in for the lock call (tests).
std::size_t remove_leftover_staged_files(const std::filesystem::path& executable, platform::LockCall lock = nullptr);

// A read-only view of a whole file through the page cache: its bytes are not copied into memory of our own.
class MappedFile {
public:
    static Result<MappedFile> map(int fd);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_;
    std::size_t size_;
};

} // namespace velmora::update
