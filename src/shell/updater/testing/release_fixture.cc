/*
 * Test fixtures for the updater: scratch folders, a certificate authority and server certificate
 * made once with openssl, minisign key pairs and signatures made with the minisign tool, a release
 * server run as a child process on loopback, gzip tarballs built in memory with libarchive, and
 * bundles written to disk. Each external tool is run through run_or_die, so a missing or failing
 * tool aborts the test program instead of failing a single test. ReleaseSuite makes its folder,
 * then two key pairs, then the server, in that order. The server takes test_pki's certificate and
 * writes one log line per request, which requests() reads back.
 */
#include "src/shell/updater/testing/release_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include "src/base/json.h"
#include "src/shell/updater/release_metadata.h"

namespace tessway::shell::updater::testing {
namespace fs = std::filesystem;
namespace bp = boost::process::v2;

namespace {

// Aborting instead of throwing stops the whole test program, because no test can run once a
// fixture cannot be made.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "update test fixture: %s\n", what.c_str());
  std::abort();
}

}  // namespace

TempDir::TempDir(std::string_view label) {
  // The process id and this counter together make the folder's name unique within the program and
  // among programs running at the same time.
  static std::atomic<int> counter{0};
  path_ = fs::temp_directory_path() /
          ("tessway-" + std::string(label) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A leftover folder of the same name, for example from an earlier program that had the same
  // process id, is emptied first so each TempDir starts empty.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A normal user cannot empty a folder it may not write or enter: tests leave read-only ones behind.
  fs::recursive_directory_iterator it(path_, ignored);
  // Permissions are added to a folder before increment descends into it, so a folder that could
  // not be read or entered can still be walked; the first error ends the walk and removal is
  // attempted anyway.
  for (; !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // symlink_status does not follow links, so the permissions of a link's target outside this
    // folder are never changed.
    if (it->symlink_status(ignored).type() == fs::file_type::directory) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  ignored.clear();
  fs::remove_all(path_, ignored);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  // A missing file gives an empty string instead of an error.
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) die("cannot write " + file.string());
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Each quote closes the quoted run, adds an escaped quote and opens a new run: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void run_or_die(const std::string& command) {
  // Output is thrown away, so a failure shows only the command line; any nonzero status from
  // std::system counts as failure.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) die("failed: " + command);
}

const TestPki& test_pki() {
  // The static local is initialised only once even if several threads ask for it, so openssl runs
  // at most once per program.
  static const TestPki pki = [] {
    // Kept until the program ends; a fresh folder per program, so parallel test programs never share one.
    static TempDir folder("pki");
    const fs::path dir = folder.path();
    const auto q = [&](const char* name) { return shell_quote((dir / name).string()); };
    // The extension file gives the server certificate its names and limits it to server
    // authentication, so TLS clients that check names and key usage accept it for 127.0.0.1.
    write_file(dir / "server.ext",
               "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost\n"
               "basicConstraints=critical,CA:FALSE\n"
               "keyUsage=critical,digitalSignature\n"
               "extendedKeyUsage=serverAuth\n");
    // A self-signed P-256 certificate authority with an unencrypted key (-nodes), valid for two
    // days, which the tests trust through ca_file.
    run_or_die("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
               "'/CN=Tessway Test CA' -addext basicConstraints=critical,CA:TRUE -addext "
               "keyUsage=critical,keyCertSign,cRLSign -keyout " + q("ca.key") + " -out " + q("ca.pem"));
    // The server's key and a signing request; the request's subject matters less than the names
    // that server.ext adds at signing.
    run_or_die("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' -keyout " +
               q("server.key") + " -out " + q("server.csr"));
    // The authority signs the request; -CAcreateserial writes a serial file next to ca.pem in the
    // same folder.
    run_or_die("openssl x509 -req -days 2 -in " + q("server.csr") + " -CA " + q("ca.pem") + " -CAkey " +
               q("ca.key") + " -CAcreateserial -extfile " + q("server.ext") + " -out " + q("server.pem"));
    return TestPki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  }();
  return pki;
}

MinisignKeyPair::MinisignKeyPair(const fs::path& folder) : secret_key_file_(folder / "release.key") {
  fs::create_directories(folder);
  const fs::path public_file = folder / "release.pub";
  // -W generates a key without a password, so signing needs no prompt, and -f overwrites a pair
  // already in the folder.
  run_or_die("minisign -G -f -W -p " + shell_quote(public_file.string()) + " -s " +
             shell_quote(secret_key_file_.string()));
  public_key_ = read_file(public_file);
}

std::string MinisignKeyPair::sign(const fs::path& file, SignatureForm form, std::string_view trusted_comment) const {
  const fs::path signature = file.string() + ".minisig";
  // -l selects the legacy signature form, which signs the file itself and not its hash.
  run_or_die(std::string("minisign -S ") + (form == SignatureForm::legacy ? "-l " : "") + "-s " +
             shell_quote(secret_key_file_.string()) + " -m " + shell_quote(file.string()) + " -x " +
             shell_quote(signature.string()) + " -t " + shell_quote(trusted_comment));
  std::string text = read_file(signature);
  // The signature file is removed after reading, so the signed file's folder holds nothing the
  // test did not put there.
  fs::remove(signature);
  return text;
}

struct ReleaseServer::Process {
  boost::asio::io_context context;
  // Held open for the server's life: it ends when this closes, even if this program dies.
  boost::asio::writable_pipe input{context};
  boost::asio::readable_pipe output{context};
  std::optional<bp::process> child;
};

// The log is created empty before the server starts, so requests() finds the file even when no
// request has come in yet.
ReleaseServer::ReleaseServer(const fs::path& root) : process_(std::make_unique<Process>()) {
  log_ = root.parent_path() / (root.filename().string() + ".requests.log");
  write_file(log_, "");
  const TestPki& pki = test_pki();
  process_->child.emplace(
      process_->context, TESSWAY_NODE,
      std::vector<std::string>{TESSWAY_SOURCE_DIR "/tests/update/release_server.cjs", "--root", root.string(),
                               "--cert", pki.certificate_file.string(), "--key", pki.key_file.string(), "--log",
                               log_.string()},
      bp::process_stdio{process_->input, process_->output, {}});
  boost::asio::streambuf line;
  boost::system::error_code error;
  // The server writes its port on the first line of its output; this blocks until that line
  // arrives, and an error such as end of file means the server exited first.
  boost::asio::read_until(process_->output, line, '\n', error);
  if (error) die("the release server did not start");
  std::istream(&line) >> port_;
  // A line that does not parse as a number leaves port_ at zero or below, which is also treated as
  // failure.
  if (port_ <= 0) die("the release server gave no port");
}

ReleaseServer::~ReleaseServer() {
  boost::system::error_code ignored;
  // Closing the server's input first makes it exit; waiting without that would block forever.
  process_->input.close(ignored);
  process_->child->wait(ignored);
}

std::string ReleaseServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

std::vector<std::string> ReleaseServer::requests() const {
  std::istringstream in(read_file(log_));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// Creates the folder and passes its path on, so the site folder exists before the server member is
// built with it.
fs::path made(fs::path folder) {
  fs::create_directories(folder);
  return folder;
}

}  // namespace

// Members are built in declaration order: folder first, since the keys and the server live inside
// it.
ReleaseSuite::ReleaseSuite(std::string_view label)
    : folder(label),
      keys(folder.path() / "keys"),
      other_keys(folder.path() / "other-keys"),
      server(made(folder.path() / "site")) {}

std::vector<std::uint8_t> make_tarball(const std::vector<TarEntry>& entries) {
  // The tarball is written into this fixed 64 MiB buffer (64 << 20 bytes); used receives the
  // number of bytes written.
  std::vector<std::uint8_t> out(64 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) die("cannot write a tarball");
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    // A fixed time, so the entries do not depend on the time the test runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case TarEntry::Kind::folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::hardlink:
        // A hard link is written as a regular entry naming an earlier entry's path, with no data
        // of its own.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case TarEntry::Kind::fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) die(std::string("cannot add ") + e.name);
    // Only regular files carry data; links, folders and fifos have just a header.
    if (e.kind == TarEntry::Kind::file && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the remaining compressed bytes into the buffer, so out is trimmed to used only
  // after it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

std::vector<TarEntry> bundle_entries(std::string_view top, std::string_view version) {
  const std::string t(top);
  const std::string v(version);
  using K = TarEntry::Kind;
  // Folders come before the files inside them, so make_bundle can create each folder before
  // writing into it.
  return {
      {t + "/", K::folder, "", 0755},
      {t + "/Contents/", K::folder, "", 0755},
      {t + "/Contents/MacOS/", K::folder, "", 0755},
      {t + "/Contents/MacOS/calvion-tessway", K::file, "#!/bin/sh\necho calvion-tessway " + v + "\n", 0755},
      {t + "/Contents/MacOS/tessway-node", K::file, "#!/bin/sh\necho tessway-node " + v + "\n", 0755},
      {t + "/Contents/Resources/", K::folder, "", 0755},
      {t + "/Contents/Resources/sidecar/", K::folder, "", 0755},
      {t + "/Contents/Resources/sidecar/agent.cjs", K::file, "// agent " + v + "\n", 0644},
  };
}

void make_bundle(const fs::path& bundle, std::string_view version) {
  for (const TarEntry& e : bundle_entries("", version)) {
    // With top empty, every name starts with "/", and relative_path drops it: "/Contents/MacOS/"
    // becomes "Contents/MacOS/" under bundle.
    const fs::path at = bundle / fs::path(e.name).relative_path();
    if (e.kind == TarEntry::Kind::folder) {
      fs::create_directories(at);
    } else {
      write_file(at, e.data);
      // The mode replaces the file's permissions, so the scripts are executable whatever the
      // process umask is.
      fs::permissions(at, static_cast<fs::perms>(e.mode));
    }
  }
}

std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    const std::string name = item.path().lexically_relative(folder).string();
    // Links are checked first because is_directory follows a link; the iterator does not descend
    // through links to folders.
    if (item.is_symlink()) {
      entries[name] = "link -> " + fs::read_symlink(item.path()).string();
    } else if (item.is_directory()) {
      entries[name] = "folder";
    } else {
      entries[name] = read_file(item.path());
    }
  }
  // A std::map sorts by path, so two snapshots can be compared directly for equality.
  return entries;
}

std::string latest_json(std::string_view version, std::string_view url, std::string_view signature) {
  json::Object entry;
  entry["url"] = url;
  entry["signature"] = signature;
  json::Object platforms;
  platforms[PLATFORM_KEY] = std::move(entry);
  json::Object document;
  document["version"] = version;
  document["notes"] = "Test release";
  document["pub_date"] = "2025-01-31T12:00:00Z";
  document["platforms"] = std::move(platforms);
  return *json::to_text(document);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string sha512_base64(const std::vector<std::uint8_t>& bytes) {
  // SHA-512 gives a 64-byte digest; its base64 form is 22 groups of 4 characters, 88 in all, and
  // EVP_EncodeBlock adds a terminating NUL, hence 89.
  unsigned char digest[64];
  EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha512(), nullptr);
  char text[89];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), digest, sizeof digest);
  return text;
}

}  // namespace tessway::shell::updater::testing
