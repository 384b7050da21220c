/*
 * Writes, removes and inspects the XDG autostart desktop entry that starts the program at sign-in.
 * exec_value builds the Exec value in three steps: it quotes each argument, doubles '%', and
 * applies the desktop-entry string escapes last; a program path holding '%' is wrapped in a
 * /bin/sh launcher. AutostartEntry fixes its entry path when it is made, and enable, disable and
 * is_enabled each fail at once when there is no configuration folder. enable creates missing
 * owner-only folders and then replaces the whole file through a temporary file and a rename.
 * is_enabled reads the file back and treats a desktop switch-off as disabled.
 */
#include "src/shell/linux/xdg_login_item.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include "src/context/app_context.h"

namespace tessway::shell {

namespace xdg {

namespace fs = std::filesystem;

namespace {

// Written as the first line of every new entry, and compared against trimmed lines when an entry
// is read.
constexpr std::string_view ENTRY_GROUP = "[Desktop Entry]";
// Characters that make an Exec argument need quotes. '=' is not reserved, but desktops treat a program
// path holding it inconsistently, and quoting is always allowed.
constexpr std::string_view RESERVED = " \t\n\r\"'\\><~|&;$*?#()`=";
// Starts a program whose path the desktop would misread.
constexpr std::string_view SHELL = "/bin/sh";
// Escaped with a backslash inside a quoted argument.
constexpr std::string_view ESCAPED_IN_QUOTES = "\"`$\\";

// Appends ": " and strerror's text only when `error` is nonzero, so callers with no errno to
// report pass nothing.
MessageError failure(std::string what, int error = 0) {
  if (error != 0) what += std::string(": ") + std::strerror(error);
  return MessageError{std::move(what)};
}

// Walks the text one sequence at a time. The lead byte fixes the length (1 to 4), and leads
// 0x80–0xC1 and 0xF5 and above are refused outright. For example "\xC3\xA9" passes with length 2,
// but a lone "\xE9" followed by "/r" fails, because '/' is not a continuation byte.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                         : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Continuation bytes must be 0x80–0xBF, and the second byte's range is narrowed for four
    // particular leads.
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      unsigned char low = 0x80, high = 0xBF;
      if (k == 1 && lead == 0xE0) low = 0xA0;   // overlong
      if (k == 1 && lead == 0xED) high = 0x9F;  // surrogates
      if (k == 1 && lead == 0xF0) low = 0x90;   // overlong
      if (k == 1 && lead == 0xF4) high = 0x8F;  // past U+10FFFF
      if (next < low || next > high) return false;
    }
    i += length;
  }
  return true;
}

// Refuses invalid UTF-8, and any control character other than line feed, tab and carriage return;
// escaped_string later writes those three as \n, \t and \r. Quotes are added when the argument is
// empty or holds any RESERVED character. Inside quotes, '"', '`', '$' and '\' get a backslash, and
// '%' is doubled whether or not it is quoted. For example, 50% becomes 50%% and a b becomes "a b".
std::optional<std::string> quoted_argument(std::string_view argument) {
  if (!is_valid_utf8(argument)) return std::nullopt;
  for (char c : argument) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7F) return std::nullopt;
  }
  // An empty argument would vanish from the command line, so it is written as "".
  const bool quote = argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
  std::string text;
  if (quote) text += '"';
  for (char c : argument) {
    if (quote && ESCAPED_IN_QUOTES.find(c) != std::string_view::npos) text += '\\';
    if (c == '%') text += '%';
    text += c;
  }
  if (quote) text += '"';
  return text;
}

// Desktop-entry string escapes, applied to the whole value after the quoting.
std::string escaped_string(std::string_view value) {
  std::string text;
  for (char c : value) {
    switch (c) {
      // A backslash added by quoting is doubled here too: /opt/"q"/run is quoted as
      // "/opt/\"q\"/run" and written as "/opt/\\"q\\"/run".
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\t': text += "\\t"; break;
      case '\r': text += "\\r"; break;
      default: text += c;
    }
  }
  return text;
}

// Creates the folder and its missing parents, each owner-only, as the base-directory rules ask.
Result<void> create_private_directories(const fs::path& dir) {
  std::error_code error;
  // A folder that already exists keeps its permissions; only folders created here get 0700.
  if (fs::is_directory(dir, error)) return {};
  // Recurses toward the root so parents are made before children; the comparison stops at "/",
  // whose parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Result<void> parent = create_private_directories(dir.parent_path()); !parent) return parent;
  }
  // EEXIST is tolerated for a folder that appears meanwhile. The check after it catches a
  // non-folder already there, such as a file at the configuration path.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failure("cannot create " + dir.string(), errno);
  if (!fs::is_directory(dir, error)) return failure(dir.string() + " is not a folder");
  return {};
}

// Loops because write may take fewer bytes than asked. EINTR retries, and a zero return counts as
// failure so the loop cannot spin forever.
Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return failure("cannot write the autostart entry", errno);
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Readers see the old entry or the new one, never a part of it.
Result<void> replace_file(const fs::path& path, std::string_view content) {
  // The temporary file sits in the same folder so the rename stays on one file system. mkstemp
  // fills in the XXXXXX in place, which is why the buffer must be mutable.
  std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return failure("cannot create a file in " + path.parent_path().string(), errno);
  Result<void> written = write_all(fd, content);
  // mkstemp creates the file owner-only, so the entry is widened to 0644 before its name becomes
  // visible.
  if (written && ::fchmod(fd, 0644) != 0) written = failure("cannot set the entry's permissions", errno);
  // Syncing before the rename means a crash cannot leave the entry's name pointing at partial
  // content.
  if (written && ::fsync(fd) != 0) written = failure("cannot write the autostart entry", errno);
  // close always runs, but its error counts only when nothing failed earlier, so the first
  // failure's message is kept.
  if (::close(fd) != 0 && written) written = failure("cannot write the autostart entry", errno);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = failure("cannot put the autostart entry in place", errno);
  }
  // On any failure the temporary file is removed and the previous entry stays as it was.
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  // Syncing the folder makes the rename durable. A failure to open or sync it is ignored, because
  // the entry is already in place.
  if (const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Strips spaces and tabs from both ends, and a carriage return from the end only, so CRLF lines
// compare equal; all-blank text becomes empty.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// An entry switched off by the desktop's own settings starts nothing.
bool switched_off(std::istream& entry) {
  // Any other group header, such as an action group, stops matching until [Desktop Entry] appears
  // again.
  bool in_entry_group = false;
  for (std::string line; std::getline(entry, line);) {
    const std::string_view text = trim(line);
    if (text.starts_with('[')) {
      in_entry_group = text == ENTRY_GROUP;
      continue;
    }
    const auto equals = text.find('=');
    if (!in_entry_group || equals == std::string_view::npos) continue;
    const std::string_view key = trim(text.substr(0, equals));
    const std::string_view value = trim(text.substr(equals + 1));
    // The first switch-off found decides the answer; a later Hidden=false in the same group does
    // not undo it.
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
  }
  return false;
}

// path_ stays empty when no configuration folder was found, and each method then fails before
// touching the disk.
class AutostartEntry final : public LoginItem {
 public:
  AutostartEntry(std::optional<fs::path> config_home, std::string identifier, fs::path executable,
                 std::vector<std::string> arguments)
      : executable_(std::move(executable)), arguments_(std::move(arguments)) {
    // For example, configuration folder /h/.config and identifier app give
    // /h/.config/autostart/app.desktop.
    if (config_home) path_ = *config_home / "autostart" / (identifier + ".desktop");
  }

  Result<void> enable() override {
    if (!path_) return failure("no configuration folder");
    // The Exec value is computed before any folder is made, so a path that cannot be written
    // leaves the disk untouched.
    std::optional<std::string> exec = exec_value(executable_, arguments_);
    if (!exec) return failure("the program's path cannot be written in an autostart entry");
    if (Result<void> made = create_private_directories(path_->parent_path()); !made) return made;
    // The whole entry is rewritten each time, which also drops any switch-off key the desktop
    // added.
    std::string content;
    content += ENTRY_GROUP;
    content += "\nType=Application\nName=";
    content += escaped_string(PRODUCT_NAME);
    content += "\nExec=" + *exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return replace_file(*path_, content);
  }

  Result<void> disable() override {
    if (!path_) return failure("no configuration folder");
    // A missing file already means disabled, so ENOENT counts as success and disable can be
    // repeated.
    if (::unlink(path_->c_str()) != 0 && errno != ENOENT) return failure("cannot remove " + path_->string(), errno);
    return {};
  }

  Result<bool> is_enabled() override {
    if (!path_) return failure("no configuration folder");
    std::error_code error;
    const fs::file_status status = fs::status(*path_, error);
    // Checked before the error code, so a missing entry reads as disabled rather than as a
    // failure.
    if (status.type() == fs::file_type::not_found) return false;
    if (error) return failure("cannot read " + path_->string() + ": " + error.message());
    // Anything other than a regular file, such as a folder, is reported as an error rather than as
    // disabled.
    if (status.type() != fs::file_type::regular) return failure(path_->string() + " is not a file");
    std::ifstream entry(*path_);
    if (!entry) return failure("cannot read " + path_->string());
    const bool off = switched_off(entry);
    // Uses bad() rather than fail(), because reaching the end of the file sets failbit, which is
    // normal here.
    if (entry.bad()) return failure("cannot read " + path_->string());
    return !off;
  }

 private:
  std::optional<fs::path> path_;
  const fs::path executable_;
  const std::vector<std::string> arguments_;
};

}  // namespace

// Tries three sources in order: XDG_CONFIG_HOME, $HOME/.config, then the password database's home
// for the real user id. A value that does not start with '/' is skipped at every step. getpwuid_r
// stores the entry's strings in the caller's buffer, and a nonzero return or no entry ends in
// nullopt.
std::optional<fs::path> config_home() {
  if (const char* configured = std::getenv("XDG_CONFIG_HOME"); configured && configured[0] == '/') {
    return fs::path(configured);
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home) / ".config";
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir) / ".config";
  }
  return std::nullopt;
}

std::optional<std::string> exec_value(const fs::path& executable, const std::vector<std::string>& arguments) {
  std::vector<std::string> command;
  // GLib looks for the program before it turns "%%" back into "%", so it refuses an entry whose program
  // path holds one. Started by the shell, the path is an ordinary argument, which GLib expands first.
  if (executable.native().find('%') != std::string::npos) command = {std::string(SHELL), "-c", "exec \"$0\" \"$@\""};
  // With the wrapper, sh gets the path as $0 and the rest as "$@", and exec replaces the shell, so
  // the program still sees its own path first.
  command.push_back(executable.native());
  command.insert(command.end(), arguments.begin(), arguments.end());

  std::string value;
  // Arguments are joined with single spaces after quoting, and one refused argument refuses the
  // whole value.
  for (const std::string& argument : command) {
    std::optional<std::string> quoted = quoted_argument(argument);
    if (!quoted) return std::nullopt;
    if (!value.empty()) value += ' ';
    value += *quoted;
  }
  // The string escapes cover the joined value, so a line feed inside a quoted argument ends up as
  // the two characters \n in the file.
  return escaped_string(value);
}

std::unique_ptr<LoginItem> make_autostart_entry(std::optional<fs::path> config_home, std::string identifier,
                                                fs::path executable, std::vector<std::string> arguments) {
  return std::make_unique<AutostartEntry>(std::move(config_home), std::move(identifier), std::move(executable),
                                          std::move(arguments));
}

}  // namespace xdg

// The configuration folder is resolved once, when the item is made; later changes to HOME or
// XDG_CONFIG_HOME do not move an existing item.
std::unique_ptr<LoginItem> make_login_item(std::string identifier, std::filesystem::path executable,
                                           std::vector<std::string> arguments) {
  return xdg::make_autostart_entry(xdg::config_home(), std::move(identifier), std::move(executable),
                                   std::move(arguments));
}

}  // namespace tessway::shell
