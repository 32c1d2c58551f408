// A Java runtime archive unpacked into its folder. The first byte picks the format: even for ZIP (the rest is the
// archive), odd for tar.gz (the rest is the tar stream, which the harness compresses so that the fuzzer works on
// the tar headers rather than on deflate data).
//
// Beside the folder lies a folder the archive must never reach, and inside it two links pointing there, as a hostile
// earlier step could have left them. After the unpacking, nothing outside the folder changed, the links are the
// same links, and everything the archive wrote is a plain folder or file (no links, no set-uid bits).
#include <array>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <zlib.h>

#include "fuzz_support.hpp"
#include "java/install.hpp"

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

std::string gzip(std::string_view bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        std::abort();
    std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        std::abort();
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

void write_file(const stdfs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

const stdfs::path& scratch() {
    static const stdfs::path folder = [] {
        ::umask(022);
        std::string pattern = (stdfs::temp_directory_path() / "fuzz-java-archive-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return stdfs::path(pattern);
    }();
    // Registered after the path exists, so it runs before the path is destroyed.
    [[maybe_unused]] static const int removed_at_exit = std::atexit([] {
        std::error_code ignored;
        stdfs::remove_all(folder, ignored);
    });
    return folder;
}

constexpr std::string_view kCanary = "outside";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const bool zip = data[0] % 2 == 0;
    std::string_view rest = fuzz::as_text(data + 1, size - 1);

    const stdfs::path root = scratch() / "run";
    stdfs::remove_all(root);
    const stdfs::path outside = root / "outside";
    const stdfs::path folder = root / "runtime";
    stdfs::create_directories(outside);
    stdfs::create_directories(folder);
    write_file(outside / "file", kCanary);
    stdfs::create_directory_symlink("../outside", folder / "lib");
    stdfs::create_symlink("../outside/file", folder / "release");
    const stdfs::path archive = root / (zip ? "package.zip" : "package.tar.gz");
    write_file(archive, zip ? std::string(rest) : gzip(rest));

    (void)java::extract_java_archive(archive, folder, zip ? "zip" : "tar.gz");

    // Outside: the archive, the untouched folder with its one file, and the runtime folder.
    std::size_t at_root = 0;
    for (const auto& entry : stdfs::directory_iterator(root)) {
        (void)entry;
        ++at_root;
    }
    FUZZ_CHECK(at_root == 3);
    std::size_t outside_entries = 0;
    for (const auto& entry : stdfs::directory_iterator(outside)) {
        FUZZ_CHECK(entry.path().filename() == "file" && entry.is_regular_file() && !entry.is_symlink());
        ++outside_entries;
    }
    FUZZ_CHECK(outside_entries == 1 && stdfs::file_size(outside / "file") == kCanary.size());

    FUZZ_CHECK(stdfs::is_symlink(folder / "lib") && stdfs::read_symlink(folder / "lib") == "../outside");
    FUZZ_CHECK(stdfs::is_symlink(folder / "release") && stdfs::read_symlink(folder / "release") == "../outside/file");
    for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
        const stdfs::path& path = it->path();
        if (path == folder / "lib" || path == folder / "release")
            continue;
        struct stat st {};
        FUZZ_CHECK(::lstat(path.c_str(), &st) == 0);
        FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
        FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX | S_IWGRP | S_IWOTH)) == 0);
        if (S_ISREG(st.st_mode))
            FUZZ_CHECK(st.st_nlink == 1);
    }
    return 0;
}
