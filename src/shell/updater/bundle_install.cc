#include "src/shell/updater/bundle_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "src/base/owned_fd.h"

namespace tessway::shell::updater {
namespace fs = std::filesystem;
namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The components of an entry's name or a link's target: "." and empty ones dropped (a leading "./", a
// trailing "/"), ".." kept.
std::vector<std::string> split_path(std::string_view name) {
  std::vector<std::string> parts;
  while (!name.empty()) {
    const std::size_t end = name.find('/');
    const std::string_view part = name.substr(0, end);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    name.remove_prefix(end + 1);
  }
  return parts;
}

// An entry's name as components; nullopt for an absolute name or one with a ".." component.
std::optional<std::vector<std::string>> components_of(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts = split_path(name);
  if (std::ranges::find(parts, "..") != parts.end()) return std::nullopt;
  return parts;
}

// The path of `parts` below `root`.
fs::path under(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path path = root;
  for (const auto& part : parts) path /= part;
  return path;
}

// Checks an entry and moves it under `root`; the top-level folder's name is taken from the first entry.
Result<void> place_entry(archive_entry* entry, const fs::path& root, std::string& top) {
  const char* name = archive_entry_pathname(entry);
  if (!name) return MessageError{"an archive entry has no name"};
  auto parts = components_of(name);
  if (!parts) return MessageError{std::string("unsafe archive entry: ") + name};
  if (top.empty()) top = (*parts)[0];
  if ((*parts)[0] != top) return MessageError{"the archive holds more than one top-level folder"};

  if (const char* hardlink = archive_entry_hardlink(entry)) {
    auto target = components_of(hardlink);
    if (!target || target->empty() || (*target)[0] != top) {
      return MessageError{std::string("unsafe hard link: ") + name};
    }
    archive_entry_set_hardlink(entry, under(root, *target).c_str());
  } else {
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK:
        // The top-level folder itself must be a folder. Where the others lead is judged once the whole tree
        // is in place (links_stay_inside): an earlier link changes what a later one's ".." means.
        if (parts->size() < 2) return MessageError{std::string("the top-level folder is a link: ") + name};
        break;
      default:
        return MessageError{std::string("unsupported archive entry: ") + name};
    }
  }
  archive_entry_set_pathname(entry, under(root, *parts).c_str());
  return {};
}

// Follows the symbolic link `link` through the extracted tree under `top` as the system would, link after
// link: false when a step leaves `top`, a target is absolute or empty, or more than MAX_LINK_HOPS links are
// followed. A missing component counts as a folder, so a dangling link is judged by what its text would
// reach.
//
// The walk keeps two stacks of path components. `at` holds the folders from `top` down to where the walk
// stands: a ".." pops one, and a ".." with `at` empty would leave `top`. `steps` holds the components still
// to take, the next one last. The walk starts in the link's folder with the link's target on `steps` and
// takes one component at a time: one that is not a link (a folder, or a name that is missing) is pushed on
// `at`; a link is read instead, its target's components take its place on `steps`, and `at` stays, for a
// relative target starts from the link's own folder. Each link read is one hop, `link` itself the first.
// For example, with `a/l` leading to "../b/c" and `b` to "d": at = [a] and steps = [c, b, ..]; ".." pops
// "a"; "b" is a link, read as the second hop, so steps = [c, d]; then at = [d] and at = [d, c], and the
// walk ends inside.
bool link_stays_inside(const fs::path& top, const fs::path& link) {
  // The folders reached so far below `top`; none of them is a link.
  std::vector<std::string> at;
  for (const auto& part : link.parent_path().lexically_relative(top)) {
    if (part != ".") at.push_back(part.string());
  }
  // The steps still to take, the next one last.
  std::vector<std::string> steps;
  fs::path next = link;
  for (int hops = 1;; ++hops) {
    std::error_code error;
    const std::string target = fs::read_symlink(next, error).string();
    if (error || target.empty() || target.starts_with('/')) return false;
    const std::vector<std::string> more = split_path(target);
    steps.insert(steps.end(), more.rbegin(), more.rend());
    next.clear();
    while (next.empty() && !steps.empty()) {
      if (steps.back() == "..") {
        if (at.empty()) return false;
        at.pop_back();
        steps.pop_back();
        continue;
      }
      std::string step = std::move(steps.back());
      steps.pop_back();
      fs::path here = under(top, at) / step;
      if (fs::is_symlink(fs::symlink_status(here, error))) {
        next = std::move(here);
      } else {
        at.push_back(std::move(step));
      }
    }
    if (next.empty()) return true;
    if (hops == MAX_LINK_HOPS) return false;
  }
}

// Every symbolic link in the extracted tree under `top`, hard-linked copies included, stays inside it.
Result<void> links_stay_inside(const fs::path& top) {
  std::error_code error;
  fs::recursive_directory_iterator it(top, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_symlink(error) && !link_stays_inside(top, it->path())) {
      return MessageError{"a symbolic link leads out of the bundle: " + it->path().lexically_relative(top).string()};
    }
  }
  if (error) return MessageError{"cannot read the extracted bundle: " + error.message()};
  return {};
}

Result<void> copy_data(archive* in, archive* out, std::uint64_t& total) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(in, &block, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK) return MessageError{std::string("cannot read the archive: ") + archive_error_string(in)};
    total += size;
    if (total > MAX_EXTRACTED_BYTES) return MessageError{"the archive unpacks to too much data"};
    if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return MessageError{std::string("cannot write the bundle: ") + archive_error_string(out)};
    }
  }
}

// Extracts the archive under `root`; gives the top-level folder's name.
Result<std::string> extract(std::span<const std::uint8_t> artifact, const fs::path& root) {
  ReadArchive in(archive_read_new(), archive_read_free);
  WriteArchive out(archive_write_disk_new(), archive_write_free);
  if (!in || !out) return MessageError{"cannot set up extraction"};
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Every name is re-rooted under `root`, an absolute path, so the check for absolute names is made on
  // the archive's own names (components_of); these two still refuse ".." and writing through a link.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), artifact.data(), artifact.size()) != ARCHIVE_OK) {
    return MessageError{"the artifact is not a compressed tarball"};
  }
  std::string top;
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return MessageError{std::string("cannot read the archive: ") + archive_error_string(in.get())};
    const char* name = archive_entry_pathname(entry);
    if (name && components_of(name) && components_of(name)->empty()) continue;  // the archive's "./"
    if (auto placed = place_entry(entry, root, top); !placed) return MessageError{placed.error()};
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      return MessageError{std::string("cannot extract: ") + archive_error_string(out.get())};
    }
    if (archive_entry_size(entry) > 0) {
      if (auto copied = copy_data(in.get(), out.get(), total); !copied) return MessageError{copied.error()};
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      return MessageError{std::string("cannot extract: ") + archive_error_string(out.get())};
    }
  }
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    return MessageError{std::string("cannot extract: ") + archive_error_string(out.get())};
  }
  if (top.empty()) return MessageError{"the archive is empty"};
  return top;
}

Result<void> swap_in(const fs::path& fresh, const fs::path& bundle, const fs::path& aside, SwapMethod method) {
#ifdef RENAME_EXCHANGE
  if (method == SwapMethod::exchange) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
      return MessageError{std::string("cannot swap the bundle: ") + std::strerror(errno)};
    }
  }
#endif
  if (::rename(bundle.c_str(), aside.c_str()) != 0) {
    return MessageError{std::string("cannot move the old bundle aside: ") + std::strerror(errno)};
  }
  if (::rename(fresh.c_str(), bundle.c_str()) != 0) {
    const int error = errno;
    ::rename(aside.c_str(), bundle.c_str());
    return MessageError{std::string("cannot move the new bundle in: ") + std::strerror(error)};
  }
  return {};
}

constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the folder open as `folder`, without "." and ".."; nullopt when it cannot be read.
std::optional<std::vector<std::string>> names_in(int folder) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  // The listing owns the copy from here on.
  const std::unique_ptr<DIR, CloseDir> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return std::nullopt;
  }
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

// Whether the owner of the folder with mode `mode` may read, write and search it, as emptying it needs: a
// staged or replaced bundle may hold read-only folders, which a normal user can neither list nor empty.
bool open_to_owner(mode_t mode) { return (mode & S_IRWXU) == S_IRWXU; }

// The folder `name` in the folder open as `parent`, opened readable and made readable, writable and searchable
// by its owner; not opened when it lies on another file system than `device`, or another file system (or a
// bind mount of a folder, which keeps its device) is mounted on it. A handle on it is taken first, without
// following a link, and the checks and the change of mode go through that handle: by then the name may lead
// elsewhere (a hard link, another folder), the handle not.
OwnedFd open_folder_at(int parent, const char* name, dev_t device) {
  const OwnedFd handle(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct statx self {};
  if (!handle || ::statx(handle.get(), "", AT_EMPTY_PATH, STATX_MODE, &self) != 0 ||
      makedev(self.stx_dev_major, self.stx_dev_minor) != device || (self.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return OwnedFd();
  }
  if (!open_to_owner(self.stx_mode)) {
    // fchmod refuses a handle that only names a file; its entry in /proc leads to the very folder.
    const std::string held = "/proc/self/fd/" + std::to_string(handle.get());
    if (::chmod(held.c_str(), (self.stx_mode & 07777) | S_IRWXU) != 0) return OwnedFd();
  }
  return OwnedFd(::openat(handle.get(), ".", FOLDER_FLAGS));
}

// A folder on the way down from the one being emptied.
struct Level {
  // Its name in the folder above.
  std::string name;
  // To know it again on the way back up.
  dev_t device;
  ino_t inode;
  // What it holds that is still to be removed, the next last.
  std::vector<std::string> names;
};

// The folder open as `folder` and named `name` in the one above, as a level of the walk; nullopt when it
// cannot be listed.
std::optional<Level> level_of(int folder, std::string name) {
  struct stat self {};
  if (::fstat(folder, &self) != 0) return std::nullopt;
  auto names = names_in(folder);
  if (!names) return std::nullopt;
  return Level{std::move(name), self.st_dev, self.st_ino, std::move(*names)};
}

// Removes everything in the folder open as `top` that lies on its file system. False when something stays.
//
// The tree comes from an untrusted archive and may hold links to anywhere, and other programs of the user may
// change it meanwhile. So every step goes through a descriptor: a name is only looked up in a folder held
// open, without following a link, and a mode is only changed on a folder held open (`top`, or a handle from
// open_folder_at). A link, symbolic or hard, is only ever unlinked: what it leads to is never opened, changed
// or removed. The tree may also be deeper than the descriptors or the stack a process has, so the walk is a
// loop that holds one folder open below `top`: it goes down into a folder with openat, and back up with
// openat of "..", checked to be the folder it came from.
bool empty_folder(int top) {
  struct stat self {};
  if (::fstat(top, &self) != 0) return false;
  if (!open_to_owner(self.st_mode) && ::fchmod(top, (self.st_mode & 07777) | S_IRWXU) != 0) return false;
  std::optional<Level> first = level_of(top, "");
  if (!first) return false;
  std::vector<Level> levels{std::move(*first)};
  // The folder of the last level, when that is not `top`.
  OwnedFd below;
  bool emptied = true;
  for (;;) {
    const int here = levels.size() == 1 ? top : below.get();
    if (Level& level = levels.back(); !level.names.empty()) {
      const std::string name = std::move(level.names.back());
      level.names.pop_back();
      struct stat entry {};
      if (::fstatat(here, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        emptied = false;
        continue;
      }
      if (!S_ISDIR(entry.st_mode)) {
        emptied = ::unlinkat(here, name.c_str(), 0) == 0 && emptied;
        continue;
      }
      // A folder on another file system stays, and so do the folders above it.
      OwnedFd folder = open_folder_at(here, name.c_str(), levels.front().device);
      std::optional<Level> next = folder ? level_of(folder.get(), name) : std::nullopt;
      if (!next) {
        emptied = false;
        continue;
      }
      levels.push_back(std::move(*next));
      below = std::move(folder);
      continue;
    }
    if (levels.size() == 1) return emptied;
    // This level holds nothing more that can go: back up one, and remove it from there.
    const std::string name = std::move(levels.back().name);
    levels.pop_back();
    if (levels.size() == 1) {
      below = OwnedFd();
    } else {
      below = OwnedFd(::openat(below.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat above {};
      // Moved elsewhere meanwhile: the walk stops rather than go on in a folder it did not come from.
      if (!below || ::fstat(below.get(), &above) != 0 || above.st_dev != levels.back().device ||
          above.st_ino != levels.back().inode) {
        return false;
      }
    }
    emptied = ::unlinkat(levels.size() == 1 ? top : below.get(), name.c_str(), AT_REMOVEDIR) == 0 && emptied;
  }
}

// The staging folders of the bundle named `bundle_name` are named this, followed by six characters that
// mkdtemp picks.
std::string staging_prefix(std::string_view bundle_name) { return "." + std::string(bundle_name) + ".update-"; }

bool is_staging_name(std::string_view name, std::string_view prefix) {
  const auto picked = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::ranges::all_of(name.substr(prefix.size()), picked);
}

// A staging folder beside the bundle, open and locked by this install. Each install holds its own for its
// life, so a folder whose lock can be taken is one that an install killed midway left behind, or one just
// made and not held yet, which its install then gives up (make_held).
struct HeldFolder {
  std::string name;
  OwnedFd folder;
};

// Removes the held folder `held` of the folder open as `parent` with all it holds (as empty_folder does); its
// lock goes last.
void remove_held(int parent, HeldFolder& held) {
  if (empty_folder(held.folder.get())) ::unlinkat(parent, held.name.c_str(), AT_REMOVEDIR);
  held.folder = OwnedFd();
}

// Removes the staging folders that earlier installs of the bundle left in `parent`: folders (not links) of
// this user, with the staging name shape, whose lock no running install holds. One at a time, so that any
// number of them takes few descriptors.
void sweep_leftovers(int parent, std::string_view prefix) {
  for (std::string& name : names_in(parent).value_or(std::vector<std::string>())) {
    if (!is_staging_name(name, prefix)) continue;
    HeldFolder leftover{std::move(name), OwnedFd()};
    leftover.folder = OwnedFd(::openat(parent, leftover.name.c_str(), FOLDER_FLAGS));
    struct stat self {};
    if (leftover.folder && ::fstat(leftover.folder.get(), &self) == 0 && self.st_uid == ::geteuid() &&
        ::flock(leftover.folder.get(), LOCK_EX | LOCK_NB) == 0) {
      remove_held(parent, leftover);
    }
  }
}

MessageError cannot_make_staging() {
  return MessageError{std::string("cannot make a folder beside the bundle: ") + std::strerror(errno)};
}

// How often an install makes a new staging folder when a sweep took the one before.
constexpr int MAX_STAGING_ATTEMPTS = 16;

// Makes a staging folder named `prefix` and six characters in the folder `folder`, open as `parent`, and
// holds it. A sweep may take a folder between its making and its holding here, and removes it: then this
// install gives that one up and makes another. No lock is waited for, so nobody can hold an install up.
Result<HeldFolder> make_held(int parent, const fs::path& folder, const std::string& prefix) {
  for (int attempt = 0; attempt < MAX_STAGING_ATTEMPTS; ++attempt) {
    std::string pattern = (folder / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return cannot_make_staging();
    HeldFolder made{fs::path(pattern).filename().string(), OwnedFd()};
    made.folder = OwnedFd(::openat(parent, made.name.c_str(), FOLDER_FLAGS));
    if (!made.folder) {
      if (errno == ENOENT) continue;  // swept away already
      const MessageError error = cannot_make_staging();
      ::unlinkat(parent, made.name.c_str(), AT_REMOVEDIR);
      return error;
    }
    if (::flock(made.folder.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;  // a sweep holds it, to remove it
      return made;  // Where the file system has no locks, no install sweeps either.
    }
    // A sweep that held it first has removed it by now; one that could not has left it as it was.
    struct stat held {}, named {};
    if (::fstat(made.folder.get(), &held) == 0 &&
        ::fstatat(parent, made.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return made;
    }
  }
  return MessageError{"cannot make a folder beside the bundle: other installs keep removing it"};
}

// A fresh folder beside `bundle`, held for its life and removed with all it holds when this goes. An install
// killed midway leaves its folder behind, after the swap with a whole old bundle in it, and nothing else
// would ever remove it: making a new one removes those first.
class Staging {
 public:
  static Result<Staging> beside(const fs::path& bundle) {
    const fs::path folder = bundle.parent_path();
    const std::string prefix = staging_prefix(bundle.filename().string());
    // Readable, so that it can be listed; where the user may not read it, searchable is enough to make and
    // remove the staging folder, and no leftovers are looked for.
    OwnedFd parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) parent = OwnedFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return cannot_make_staging();
    sweep_leftovers(parent.get(), prefix);
    Result<HeldFolder> own = make_held(parent.get(), folder, prefix);
    if (!own) return MessageError{own.error()};
    return Staging(std::move(parent), std::move(own).value(), folder);
  }
  Staging(Staging&&) = default;
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (parent_) remove_held(parent_.get(), own_);
  }
  const fs::path& path() const { return path_; }

 private:
  Staging(OwnedFd parent, HeldFolder own, const fs::path& folder)
      : parent_(std::move(parent)), own_(std::move(own)), path_(folder / own_.name) {}

  OwnedFd parent_;
  HeldFolder own_;
  fs::path path_;
};

}  // namespace

std::optional<fs::path> bundle_of(const fs::path& executable) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  if (executable.filename().empty() || macos.filename() != "MacOS" || contents.filename() != "Contents") {
    return std::nullopt;
  }
  return contents.parent_path();
}

Result<void> install_bundle(std::span<const std::uint8_t> artifact, const fs::path& bundle_path,
                            std::string_view executable_name, SwapMethod method) {
  std::error_code error;
  const fs::path named = fs::absolute(bundle_path, error).lexically_normal();
  if (error || named.filename().empty()) return MessageError{"the installed bundle is not a folder"};
  // Extraction refuses to write through any link on its way, so the folders above the bundle are named as
  // they really are.
  const fs::path bundle = fs::canonical(named.parent_path(), error) / named.filename();
  if (error || !fs::is_directory(fs::symlink_status(bundle, error))) {
    return MessageError{"the installed bundle is not a folder"};
  }
  auto staging = Staging::beside(bundle);
  if (!staging) return MessageError{staging.error()};

  auto top = extract(artifact, staging.value().path());
  if (!top) return MessageError{top.error()};
  const fs::path fresh = staging.value().path() / top.value();
  if (!fs::is_directory(fs::symlink_status(fresh, error))) return MessageError{"the archive holds no folder"};
  if (auto inside = links_stay_inside(fresh); !inside) return inside;
  if (!fs::is_regular_file(fs::symlink_status(fresh / "Contents" / "MacOS" / executable_name, error))) {
    return MessageError{"the archive holds no executable at Contents/MacOS"};
  }
  // After the swap the old bundle lies in the staging folder, which goes with it.
  return swap_in(fresh, bundle, staging.value().path() / (top.value() + ".previous"), method);
}

}  // namespace tessway::shell::updater
