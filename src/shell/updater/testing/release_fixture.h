// What the update tests build on: a test certificate authority and a server certificate made by openssl,
// a minisign key pair made by the minisign tool, the release server (tests/update/release_server.cjs)
// on loopback, tarballs written with libarchive, and application bundles on disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessway::shell::updater::testing {

// A fresh folder under the system's temporary folder, removed with everything in it, read-only folders too,
// when this goes.
class TempDir {
 public:
  explicit TempDir(std::string_view label);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, std::string_view content);
// Runs a shell command line; aborts the test program when it fails (the fixture cannot be made).
void run_or_die(const std::string& command);
// Quotes `text` for a POSIX shell.
std::string shell_quote(std::string_view text);

// A certificate authority of the test's own and a certificate for 127.0.0.1, ::1 and localhost signed by
// it, made once per test program.
struct TestPki {
  std::filesystem::path ca_file;
  std::filesystem::path certificate_file;
  std::filesystem::path key_file;
};
const TestPki& test_pki();

enum class SignatureForm { prehashed, legacy };

// A minisign key pair without a password, made by the minisign tool.
class MinisignKeyPair {
 public:
  explicit MinisignKeyPair(const std::filesystem::path& folder);
  // The public key file's text, as RELEASE_SIGNING_KEY would hold it.
  const std::string& public_key() const { return public_key_; }
  // The signature file's text for `file`, made by the tool.
  std::string sign(const std::filesystem::path& file, SignatureForm form = SignatureForm::prehashed,
                   std::string_view trusted_comment = "calvion-tessway release") const;

 private:
  std::filesystem::path secret_key_file_;
  std::string public_key_;
};

// The release server on 127.0.0.1, serving `root`; stopped when this goes.
class ReleaseServer {
 public:
  explicit ReleaseServer(const std::filesystem::path& root);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  // "https://127.0.0.1:<port>/" followed by `path`.
  std::string url(std::string_view path = "") const;
  // "GET /path" for every request so far.
  std::vector<std::string> requests() const;

 private:
  struct Process;
  std::unique_ptr<Process> process_;
  std::filesystem::path log_;
  int port_ = 0;
};

// What the tests of one suite share: a folder, the release key pair and a second one, and the release
// server on the folder's "site".
struct ReleaseSuite {
  explicit ReleaseSuite(std::string_view label);
  std::filesystem::path site() const { return folder.path() / "site"; }

  TempDir folder;
  MinisignKeyPair keys;
  MinisignKeyPair other_keys;
  ReleaseServer server;
};

struct TarEntry {
  enum class Kind { file, folder, symlink, hardlink, fifo };
  std::string name;
  Kind kind = Kind::file;
  // The file's content, or the link's target.
  std::string data;
  int mode = 0644;
};

// A gzip-compressed tarball (pax format) of the entries, in order.
std::vector<std::uint8_t> make_tarball(const std::vector<TarEntry>& entries);

// The entries of a bundle in a top-level folder `top`: the executable and the runtime (both executable,
// their text naming `version`) and one agent script.
std::vector<TarEntry> bundle_entries(std::string_view top, std::string_view version);

// The same bundle written to `bundle` on disk.
void make_bundle(const std::filesystem::path& bundle, std::string_view version);

// Every entry under `folder`, by relative path: a file's content, "link -> target" for a link, "folder"
// for a folder.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder);

// "latest.json" offering `version` for this build's platform at `url` with `signature`.
std::string latest_json(std::string_view version, std::string_view url, std::string_view signature);

// SHA-512 of the bytes in standard base64, as a signed release policy names an artifact.
std::string sha512_base64(const std::vector<std::uint8_t>& bytes);

std::string as_text(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> as_bytes(std::string_view text);

}  // namespace tessway::shell::updater::testing
