/*
 * Checks a newly obtained executable in two ways. check_elf_executable inspects its bytes as an
 * ELF image that must match this build's word size, byte order and machine, have in-file program
 * headers and segments, and have at least one loadable segment. check_reports_version runs the
 * program with --version and compares the last word of its first output line with the offered
 * version. The ELF header types and expected values are chosen at compile time from the build
 * itself, and a build for an unlisted machine does not compile.
 */
#include "update/executable_check.hpp"

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fmt/format.h>
#include <thread>
#include <type_traits>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace velmora::update {

namespace {

using Ehdr = std::conditional_t<sizeof(void*) == 8, Elf64_Ehdr, Elf32_Ehdr>;
using Phdr = std::conditional_t<sizeof(void*) == 8, Elf64_Phdr, Elf32_Phdr>;

constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr std::uint16_t kMachine = EM_PPC64;
#else
#error "the ELF machine of this build is not known"
#endif

LauncherError not_executable(std::string_view why) {
    return LauncherError::other(fmt::format("the new executable is not an ELF executable for this machine: {}", why));
}

// [offset, offset + length) inside a file of `size` bytes, without overflow.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // Written so that offset + length is never computed and cannot wrap. For example, offset 100,
    // length 50, size 120: 100 <= 120 holds, but 50 <= 20 fails, so the range is refused.
    return offset <= size && length <= size - offset;
}

} // namespace

Status check_elf_executable(std::string_view contents) {
    if (contents.size() < SELFMAG || std::memcmp(contents.data(), ELFMAG, SELFMAG) != 0)
        return fail(not_executable("no ELF signature"));
    // Must hold before the header is copied out below, or the copy would read past the contents.
    if (contents.size() < sizeof(Ehdr))
        return fail(not_executable("the file ends inside its header"));
    if (static_cast<unsigned char>(contents[EI_CLASS]) != kClass)
        return fail(not_executable("another word size"));
    if (static_cast<unsigned char>(contents[EI_DATA]) != kByteOrder)
        return fail(not_executable("another byte order"));
    Ehdr header;
    // The header is copied out rather than read in place because the string's bytes need not be
    // aligned for the struct.
    std::memcpy(&header, contents.data(), sizeof header);
    if (header.e_machine != kMachine)
        return fail(not_executable(fmt::format("machine {}", header.e_machine)));
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN)
        return fail(not_executable("not a program"));
    // Entries are read in strides of this build's Phdr size, so a differing e_phentsize is
    // refused. The table's length is computed in 64 bits; on a 64-bit build, 13 headers of 56
    // bytes each need 728 bytes from e_phoff.
    if (header.e_phnum == 0 || header.e_phentsize != sizeof(Phdr) ||
        !inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Phdr), contents.size()))
        return fail(not_executable("its program headers lie outside the file"));
    bool loads = false;
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Phdr segment;
        std::memcpy(&segment, contents.data() + header.e_phoff + i * sizeof(Phdr), sizeof segment);
        // A segment with no file bytes has nothing in the file to check, so its offset is not
        // tested.
        if (segment.p_filesz != 0 && !inside(segment.p_offset, segment.p_filesz, contents.size()))
            return fail(not_executable("the file ends inside a segment"));
        loads = loads || segment.p_type == PT_LOAD;
    }
    if (!loads)
        return fail(not_executable("nothing to load"));
    return {};
}

std::string_view reported_version(std::string_view output) {
    // Only the first line counts, trimmed, and its last space- or tab-separated word is taken:
    // "tool 2.0.1\nbuilt ..." gives "2.0.1". A line without a blank is returned whole, and empty
    // output gives an empty view.
    std::string_view line = text::trim(output.substr(0, output.find('\n')));
    auto space = line.find_last_of(" \t");
    return space == std::string_view::npos ? line : line.substr(space + 1);
}

Status check_reports_version(const std::filesystem::path& program, std::string_view version,
                             std::chrono::milliseconds limit) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = {"--version"};
    auto run = platform::run_and_capture(spec, limit);
    // A file just written may still be open for writing in a child forked meanwhile, until that child execs.
    auto busy = [](const LauncherError& e) { return e.message() == LauncherError::io(ETXTBSY).message(); };
    // At most ten further attempts, 50 ms apart, and only while the failure stays the busy one.
    for (int retry = 0; !run && busy(run.error()) && retry < 10; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        run = platform::run_and_capture(spec, limit);
    }
    if (!run)
        return fail(
            LauncherError::other(fmt::format("the new executable cannot be started: {}", run.error().display())));
    if (run->timed_out())
        return fail(
            LauncherError::other(fmt::format("the new executable did not answer --version within {}",
                                             limit.count() % 1000 == 0 ? fmt::format("{} s", limit.count() / 1000)
                                                                       : fmt::format("{} ms", limit.count()))));
    if (run->status->code() != 0)
        return fail(LauncherError::other(
            fmt::format("the new executable failed to start: --version ended with exit code {}", run->status->code())));
    std::string_view named = reported_version(run->stdout_text);
    if (named != version)
        return fail(LauncherError::other(fmt::format("the new executable reports version `{}`, not the offered {}",
                                                     text::utf8_lossy(named.substr(0, 64)), version)));
    return {};
}

} // namespace velmora::update
