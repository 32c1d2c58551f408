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

#include "core/fs.hpp"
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

const stdfs::path& scratch() {
    static const stdfs::path& folder = (::umask(022), fuzz::scratch_folder("fuzz-java-archive"));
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
    fuzz::write_file(outside / "file", kCanary);
    stdfs::create_directory_symlink("../outside", folder / "lib");
    stdfs::create_symlink("../outside/file", folder / "release");
    const stdfs::path archive = root / (zip ? "package.zip" : "package.tar.gz");
    fuzz::write_file(archive, zip ? std::string(rest) : gzip(rest));

    if (fs::UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); opened)
        (void)java::extract_java_archive_into(archive, opened.get(), zip ? "zip" : "tar.gz");

    // Outside: the archive, the untouched folder with its one file, and the runtime folder.
    FUZZ_CHECK(fuzz::entries_in(root) == 3);
    fuzz::check_outside_untouched(outside, kCanary.size());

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
