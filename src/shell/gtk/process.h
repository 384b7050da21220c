// What the shell reads about its own process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessway::shell::gtk {

// The process's command line as the system handed it over, program path first.
std::vector<std::string> process_arguments();

// The running executable as the system reports it; nullopt when it cannot be read.
std::optional<std::filesystem::path> executable_path();

// "<executable dir>/../Resources" resolved to its real path; nullopt when it does not exist.
std::optional<std::filesystem::path> resources_beside(const std::filesystem::path& executable);

}  // namespace tessway::shell::gtk
