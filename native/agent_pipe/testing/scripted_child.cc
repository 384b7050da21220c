// A child process that answers request lines with exactly the bytes a test asks for.
//
//   scripted_child echo SIZE        every request gets {"id":N,"result":"xx…"}, SIZE bytes with its line feed
//   scripted_child file PATH        every request gets the file's bytes, its first "{{id}}" replaced by the id
//   scripted_child script STEP...   the n-th request gets the n-th step; past the last step it stays silent
//   scripted_child deaf             never reads its input; ends with the process that started it (a minute at most)
//
// A step is written as given, with every "{{id}}" replaced by the request's id, or is one of:
//   @silent          no answer
//   @exit:CODE       exit at once with CODE, answering nothing
//   @close:TEXT      write TEXT (every "{{id}}" replaced), then exit 0
//   @reply:SIZE      a valid reply of exactly SIZE bytes, line feed included
//   @unterminated:SIZE   SIZE bytes of reply text and no line feed; then silent
//   @signals         a reply whose "result" is the SigIgn and SigBlk lines of /proc/self/status
//   @environment     a reply whose "result" is the environment as one text, entries joined by ";"
//   @echo            a reply whose "result" is the request line as received, line feed removed
//   @delay:MS:STEP   wait MS milliseconds, then do STEP
//   @closeout        close standard output and live on, reading (and ignoring) further requests
//   @closein:STEP    do STEP, then close standard input and live on for a minute
//   @grandchild:STEP start a process that keeps this one's standard streams and sleeps (as `sleep 600 &`
//                    in a shell script would), then do STEP. It lives ten minutes at most.
//   @detached:STEP   the same as @grandchild, in a session of its own (as a daemon would be)
//
// The pid of every process that @grandchild and @detached start is appended, one a line, to
// the file named by SCRIPTED_CHILD_STARTED in the environment.
//
// With SCRIPTED_CHILD_LOG=PATH in its environment, it appends every request line to PATH as it arrives.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "native/agent_pipe/testing/process_probe.h"

extern char** environ;

namespace {

std::string pending;

bool read_line(std::string& line) {
  for (;;) {
    auto feed = pending.find('\n');
    if (feed != std::string::npos) {
      line = pending.substr(0, feed + 1);
      pending.erase(0, feed + 1);
      return true;
    }
    char buffer[65536];
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string request_id(const std::string& line) {
  auto at = line.find("\"id\":");
  if (at == std::string::npos) return "0";
  at += 5;
  auto end = line.find_first_not_of("0123456789", at);
  return line.substr(at, end - at);
}

std::string replace_id(std::string text, const std::string& id) {
  for (auto at = text.find("{{id}}"); at != std::string::npos; at = text.find("{{id}}", at + id.size()))
    text.replace(at, 6, id);
  return text;
}

// {"id":N,"result":"xxx"} padded so the whole line, line feed included, is `size` bytes (or `size` bytes
// of reply text without a line feed).
std::string sized_reply(const std::string& id, std::size_t size, bool line_feed) {
  std::string head = "{\"id\":" + id + ",\"result\":\"";
  std::string tail = line_feed ? "\"}\n" : "\"}";
  std::size_t pad = size > head.size() + tail.size() ? size - head.size() - tail.size() : 0;
  return head + std::string(pad, 'x') + tail;
}

std::string json_text(std::string_view raw) {
  std::string out = "\"";
  for (char c : raw) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out + "\"";
}

std::string signal_lines() {
  std::ifstream status("/proc/self/status");
  std::string line, found;
  while (std::getline(status, line))
    if (line.rfind("SigIgn:", 0) == 0 || line.rfind("SigBlk:", 0) == 0) found += line + " ";
  return found;
}

std::string environment_text() {
  std::string all;
  for (char** entry = environ; *entry != nullptr; ++entry) all += std::string(*entry) + ";";
  return all;
}

void note_started(pid_t pid) {
  if (const char* path = std::getenv("SCRIPTED_CHILD_STARTED")) std::ofstream(path, std::ios::app) << pid << "\n";
}

enum class Session { same, own };

void start_grandchild(Session session) {
  const pid_t grandchild = ::fork();
  if (grandchild == 0) {
    if (session == Session::own) ::setsid();
    for (int second = 0; second < 600; ++second) ::sleep(1);
    std::_Exit(0);
  }
  note_started(grandchild);
}

void answer(const std::string& step, const std::string& line, const std::string& id) {
  auto number_after = [&](std::string_view prefix) { return std::stoul(step.substr(prefix.size())); };
  if (step == "@silent") return;
  if (step == "@closeout") {
    ::close(1);
    return;
  }
  if (step.rfind("@closein:", 0) == 0) {
    answer(step.substr(9), line, id);
    ::close(0);
    ::sleep(60);
    std::_Exit(0);
  }
  if (step.rfind("@grandchild:", 0) == 0) {
    start_grandchild(Session::same);
    return answer(step.substr(12), line, id);
  }
  if (step.rfind("@detached:", 0) == 0) {
    start_grandchild(Session::own);
    return answer(step.substr(10), line, id);
  }
  if (step.rfind("@delay:", 0) == 0) {
    const auto colon = step.find(':', 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(step.substr(7, colon - 7))));
    return answer(step.substr(colon + 1), line, id);
  }
  if (step.rfind("@close:", 0) == 0) {
    write_all(replace_id(step.substr(7), id));
    std::_Exit(0);
  }
  if (step.rfind("@exit:", 0) == 0) std::_Exit(static_cast<int>(number_after("@exit:")));
  if (step.rfind("@reply:", 0) == 0) return write_all(sized_reply(id, number_after("@reply:"), true));
  if (step.rfind("@unterminated:", 0) == 0)
    return write_all(sized_reply(id, number_after("@unterminated:"), false));
  if (step == "@signals") return write_all("{\"id\":" + id + ",\"result\":" + json_text(signal_lines()) + "}\n");
  if (step == "@echo")
    return write_all("{\"id\":" + id + ",\"result\":" + json_text(line.substr(0, line.size() - 1)) + "}\n");
  if (step == "@environment")
    return write_all("{\"id\":" + id + ",\"result\":" + json_text(environment_text()) + "}\n");
  write_all(replace_id(step, id));
}

}  // namespace

// Appends each request line to the file named by SCRIPTED_CHILD_LOG, if any.
void log_request(const std::string& line) {
  if (const char* path = std::getenv("SCRIPTED_CHILD_LOG")) std::ofstream(path, std::ios::app) << line;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  std::string line;
  if (mode == "echo" && argc == 3) {
    std::size_t size = std::stoul(argv[2]);
    while (read_line(line)) write_all(sized_reply(request_id(line), size, true));
    return 0;
  }
  if (mode == "file" && argc == 3) {
    std::ifstream file(argv[2], std::ios::binary);
    const std::string reply((std::istreambuf_iterator<char>(file)), {});
    const auto at = reply.find("{{id}}");
    if (at == std::string::npos) return 2;
    while (read_line(line)) {
      write_all(std::string_view(reply).substr(0, at));
      write_all(request_id(line));
      write_all(std::string_view(reply).substr(at + 6));
    }
    return 0;
  }
  if (mode == "deaf") {
    tessway::testing::ends_within(::getppid(), std::chrono::minutes(1));
    return 0;
  }
  if (mode != "script") return 2;
  std::vector<std::string> steps(argv + 2, argv + argc);
  for (std::size_t n = 0; read_line(line); ++n) {
    log_request(line);
    if (n < steps.size()) answer(steps[n], line, request_id(line));
  }
  return 0;
}
