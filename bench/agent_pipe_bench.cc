// The agent exchange against its floors: a raw pipe round trip between the same two processes, and
// node's own JSON.parse of the same 4 MiB reply line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include <benchmark/benchmark.h>

#include "src/main/agent_slot.h"

namespace tessway {
namespace {

constexpr std::size_t SMALL_REPLY = 1024;

// A 4 MiB reply shaped like a status with a long activity list: many small objects, strings, numbers.
std::string big_reply_line() {
  // The {{id}} placeholder stays in this text; ValidateBigReply and the node script each replace
  // it with 1 before parsing, so both parse the same line.
  std::string line = R"({"id":{{id}},"result":{"connected":true,"paused":false,"activity":[)";
  // Appending stops once the line is within 400 bytes of TRANSFER_LIMIT. The last entry (about 120
  // bytes), the closing text and the newline all fit in that margin, so the finished line stays
  // under the limit.
  for (int i = 0; line.size() < TRANSFER_LIMIT - 400; ++i) {
    if (i) line += ',';
    line += R"({"at":")" + std::to_string(1760000000000 + i) + R"(","kind":"sync","path":"/home/user/Documents/report-)" +
            std::to_string(i) + R"(.pdf","bytes":)" + std::to_string(i * 37 % 100000) +
            R"(,"ok":true,"ratio":0.)" + std::to_string(i % 97 + 1) + "}";
  }
  line += R"(],"lastSync":"2026-12-12T12:00:00Z"}})";
  line += '\n';
  return line;
}

std::filesystem::path big_reply_file() {
  // The static initialiser writes the file once per process, on first use. AgentRequestBigReply
  // and node_parse_nanoseconds then read the same bytes from the same path.
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / "tessway-bench-big-reply.json";
    std::ofstream(p, std::ios::binary) << big_reply_line();
    return p;
  }();
  return path;
}

// The program's runtime has this many workers.
constexpr unsigned PROGRAM_WORKERS = 4;

// Members are built in declaration order, so the runtime exists before the host and is destroyed
// after it. A failed start aborts, because no benchmark can run without the child.
struct Agent {
  Runtime runtime;
  Host host = make_host();
  Agent(std::vector<std::string> arguments, unsigned workers) : runtime(workers) {
    auto started = start_agent_process(runtime.executor(), {TESSWAY_SCRIPTED_CHILD, std::move(arguments), {}});
    if (!started) std::abort();
    // The started agent is moved into the host's agent slot while the slot's lock is held, on the
    // runtime, as the program's own code would do it.
    runtime.run([&]() -> Task<void> { (*co_await host.agent->lock()).emplace(std::move(started).value()); }());
  }
};

void AgentRequestSmallReply(benchmark::State& state) {
  // state.range(0) is the worker count from Arg(1), Arg(2) or Arg(4). The child is asked to echo
  // replies of SMALL_REPLY bytes.
  Agent agent({"echo", std::to_string(SMALL_REPLY)}, static_cast<unsigned>(state.range(0)));
  agent.runtime.run([&]() -> Task<void> {
    for (auto _ : state) {
      auto reply = co_await agent_request(agent.host, "status", nullptr);
      if (!reply) state.SkipWithError(reply.error().c_str());
    }
  }());
}
// The runs are named "AgentRequestSmallReply/workers:N", which main looks up by prefix.
BENCHMARK(AgentRequestSmallReply)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

// The floor: the same child and the same bytes, blocking write() and read() with no framing work.
void RawPipeSmallReply(benchmark::State& state) {
  int to_child[2], from_child[2];
  // Both pipes are close-on-exec, so the exec'd child keeps only the descriptors that dup2 placed
  // on 0 and 1.
  if (::pipe2(to_child, O_CLOEXEC) || ::pipe2(from_child, O_CLOEXEC)) std::abort();
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execl(TESSWAY_SCRIPTED_CHILD, TESSWAY_SCRIPTED_CHILD, "echo", std::to_string(SMALL_REPLY).c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string request = R"({"id":1,"method":"status","value":null})" "\n";
  char buffer[8192];
  for (auto _ : state) {
    if (::write(to_child[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::abort();
    std::size_t got = 0;
    // The reply is counted in bytes, not parsed: reading stops once SMALL_REPLY bytes have
    // arrived, however many reads that takes. End of file or a read error aborts.
    while (got < SMALL_REPLY) {
      ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
      if (n <= 0) std::abort();
      got += static_cast<std::size_t>(n);
    }
  }
  ::close(to_child[1]);
  ::close(from_child[0]);
  ::waitpid(child, nullptr, 0);
}
BENCHMARK(RawPipeSmallReply)->UseRealTime();

void AgentRequestBigReply(benchmark::State& state) {
  Agent agent({"file", big_reply_file().string()}, PROGRAM_WORKERS);
  agent.runtime.run([&]() -> Task<void> {
    for (auto _ : state) {
      auto reply = co_await agent_request(agent.host, "status", nullptr);
      if (!reply) state.SkipWithError(reply.error().c_str());
    }
  }());
  // Each iteration is counted as TRANSFER_LIMIT bytes, a round figure slightly above the line's
  // real length.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(TRANSFER_LIMIT));
}
BENCHMARK(AgentRequestBigReply)->UseRealTime()->Unit(benchmark::kMillisecond);

// Validation and parsing alone, on a line already in memory: the same work as node's JSON.parse.
void ValidateBigReply(benchmark::State& state) {
  std::string line = big_reply_line();
  // 6 is the length of "{{id}}", and 1 matches the id given to validate_reply.
  line.replace(line.find("{{id}}"), 6, "1");
  for (auto _ : state) {
    // validate_reply empties the text it is given, so every iteration works on a fresh copy, and
    // the copy is part of the measured time.
    std::string copy = line;
    auto reply = validate_reply(copy, 1);
    if (!reply || !reply->ok()) state.SkipWithError("invalid");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(ValidateBigReply)->Unit(benchmark::kMillisecond);

// Median nanoseconds of node's JSON.parse over the same line, measured inside node.
double node_parse_nanoseconds() {
  // Sorting the 31 timings puts the median at index 15. The script uses only single quotes, so it
  // survives the double quotes around it in the shell command.
  const std::string script =
      "const l=require('fs').readFileSync(process.argv[1],'utf8').replace('{{id}}','1');const t=[];"
      "for(let i=0;i<31;i++){const s=process.hrtime.bigint();JSON.parse(l);t.push(Number(process.hrtime.bigint()-s));}"
      "t.sort((a,b)=>a-b);console.log(t[15]);";
  const std::string command = std::string(TESSWAY_NODE) + " -e \"" + script + "\" " + big_reply_file().string();
  FILE* node = ::popen(command.c_str(), "r");
  // Any failure to start node or read its number gives 0.
  if (!node) return 0;
  double ns = 0;
  if (std::fscanf(node, "%lf", &ns) != 1) ns = 0;
  ::pclose(node);
  return ns;
}

class Capture : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> nanoseconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // With --benchmark_repetitions, the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Times are turned into nanoseconds. Millisecond benchmarks are scaled by 1e6 (3.2 ms
      // becomes 3.2e6), and every other run is taken to be in nanoseconds already.
      nanoseconds[run.run_name.str()] = run.GetAdjustedRealTime() * (run.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace
}  // namespace tessway

int main(int argc, char** argv) {
  tessway::ignore_broken_pipe_signal();
  benchmark::Initialize(&argc, argv);
  tessway::Capture capture;
  benchmark::RunSpecifiedBenchmarks(&capture);
  auto& ns = capture.nanoseconds;
  // Matching by prefix lets "RawPipeSmallReply" find a name with suffixes such as "/real_time".
  // The first key in the map's sorted order wins, and 0 comes back when nothing matches.
  auto at = [&](const char* name) {
    for (auto& [key, value] : ns)
      if (key.rfind(name, 0) == 0) return value;
    return 0.0;
  };
  const double node = tessway::node_parse_nanoseconds();
  const double raw = at("RawPipeSmallReply");
  // Each ratio divides the agent exchange time by the raw pipe time. For example, 30 us against 20
  // us prints 1.50.
  for (const char* workers : {"1", "2", "4"}) {
    const double exchange = at((std::string("AgentRequestSmallReply/workers:") + workers).c_str());
    std::printf("\nsmall exchange through agent_request, %s worker(s) / raw pipe round trip: %.2f (%.1f us vs %.1f us)",
                workers, exchange / raw, exchange / 1e3, raw / 1e3);
  }
  std::printf("\n4 MiB reply: whole exchange (%u workers) / node JSON.parse: %.2f (%.2f ms vs %.2f ms)\n",
              tessway::PROGRAM_WORKERS, at("AgentRequestBigReply") / node, at("AgentRequestBigReply") / 1e6, node / 1e6);
  std::printf("4 MiB reply: validate + parse in memory / node JSON.parse: %.2f (%.2f ms vs %.2f ms)\n",
              at("ValidateBigReply") / node, at("ValidateBigReply") / 1e6, node / 1e6);
  benchmark::Shutdown();
}
