#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace velmora::update {

// A whole ELF executable for this machine: the signature, the class, byte order and machine of this build, an
// executable or shared-object type, and a program header table and segments that lie inside the file.
Status check_elf_executable(std::string_view contents);

// The version the program names on the first line of its `--version` answer (the line's last word).
std::string_view reported_version(std::string_view output);

// Runs `program --version` once: it must end on its own within `limit`, with exit code 0, naming `version`.
Status check_reports_version(const std::filesystem::path& program, std::string_view version,
                             std::chrono::milliseconds limit);

} // namespace velmora::update
