#include "update/staging.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "config/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "files/leftovers.hpp"
#include "platform/folder_lock.hpp"

namespace velmora::update {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::update::staging";
constexpr std::size_t kStagedHexDigits = 12;
constexpr std::string_view kStagedSuffix = ".new";

LauncherError write_failure(const std::filesystem::path& path, const LauncherError& e) {
    return LauncherError::other(fmt::format("could not write {}: {}", text::utf8_lossy(path.string()), e.display()));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The name still names the file behind `fd`.
bool still_named(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && same_file(held, named);
}

} // namespace

Result<StagedFile> StagedFile::create(const std::filesystem::path& executable) {
    for (int round = 0;; ++round) {
        std::filesystem::path staged = executable;
        staged += "." + Uuid::new_v4().simple().substr(0, kStagedHexDigits) + std::string(kStagedSuffix);
        fs::UniqueFd write(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!write) {
            if (errno == EEXIST && round < 3)
                continue;
            return fail(write_failure(staged, LauncherError::io(errno)));
        }
        // The lock sits on a second, read-only descriptor: the writing one is closed before the file is run.
        fs::UniqueFd lock(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        int error = lock ? platform::wait_for_lock(lock.get(), LOCK_EX | LOCK_NB).error : errno;
        if (error == ENOLCK || error == EOPNOTSUPP) {
            // Nothing can be held here (a home folder on NFS without a lock daemon): no start-up removes a staged
            // file it cannot lock either, so the update goes on without.
            log::warn(kLogTarget, "the file system does not support locks; going on without the staged update's lock",
                      {{"file", staged.string()}});
            return StagedFile(std::move(staged), std::move(write), std::move(lock));
        }
        if (error == 0 && still_named(lock.get(), staged))
            return StagedFile(std::move(staged), std::move(write), std::move(lock));
        // Another launcher's start took the new file for a leftover in the instant before the lock: a new name.
        if (error == 0 || error == EWOULDBLOCK)
            error = EAGAIN;
        if (still_named(write.get(), staged))
            ::unlink(staged.c_str());
        if (round >= 3)
            return fail(write_failure(staged, LauncherError::io(error)));
    }
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        write_ = std::move(other.write_);
        lock_ = std::move(other.lock_);
        kept_ = std::exchange(other.kept_, true);
    }
    return *this;
}

StagedFile::~StagedFile() {
    remove();
}

void StagedFile::remove() {
    // Removed while the lock is still held, so no other start sees it half-gone.
    if (!kept_ && lock_ && still_named(lock_.get(), path_))
        ::unlink(path_.c_str());
    write_.reset();
    lock_.reset();
}

Status StagedFile::finish_writing() {
    if (::fsync(write_.get()) != 0)
        return fail(write_failure(path_, LauncherError::io(errno)));
    if (write_.close() != 0)
        return fail(write_failure(path_, LauncherError::io(errno)));
    return {};
}

bool is_staged_name(std::string_view name, std::string_view executable_name) {
    if (name.size() != executable_name.size() + 1 + kStagedHexDigits + kStagedSuffix.size() ||
        !name.starts_with(executable_name) || !name.ends_with(kStagedSuffix) || name[executable_name.size()] != '.')
        return false;
    for (char c : name.substr(executable_name.size() + 1, kStagedHexDigits))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::size_t remove_leftover_staged_files(const std::filesystem::path& executable, platform::LockCall lock) {
    const std::string name = executable.filename().string();
    fs::UniqueFd folder(::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return 0;
    const std::string previous = name + std::string(kPreviousSuffix);
    return files::remove_unclaimed_entries(
        folder.get(), [&](std::string_view entry) { return is_staged_name(entry, name) || entry == previous; }, lock);
}

Result<MappedFile> MappedFile::map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(LauncherError::io(errno));
    if (st.st_size == 0)
        return MappedFile(nullptr, 0);
    void* data = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED)
        return fail(LauncherError::io(errno));
    return MappedFile(data, static_cast<std::size_t>(st.st_size));
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
    if (data_ != nullptr)
        ::munmap(data_, size_);
}

} // namespace velmora::update
