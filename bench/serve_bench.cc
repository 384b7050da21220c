// What serving a page file costs per request (lookup with fallbacks, fresh brotli decompression,
// content type and, for HTML, the policy header) against a plain memcpy of the same bytes. Prints the
// ratio of the two for each file at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "src/context/app_context.h"
#include "src/context/serve.h"

namespace {

const tessway::AppContext& context() {
  static const tessway::AppContext ctx = tessway::generate_context(tessway::embedded_asset_set());
  return ctx;
}

void BM_Serve(benchmark::State& state, const char* path) {
  const auto& ctx = context();
  if (!serve_asset(ctx.assets, ctx.security, path)) {
    state.SkipWithError("not in the table");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = serve_asset(ctx.assets, ctx.security, path);
    benchmark::DoNotOptimize(r->body.data());
    bytes = r->body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Memcpy(benchmark::State& state, const char* path) {
  const auto& ctx = context();
  const auto source = ctx.assets.table.get(path);
  if (!source) {
    state.SkipWithError("not in the table");
    return;
  }
  std::vector<std::uint8_t> copy(source->size());
  for (auto _ : state) {
    std::memcpy(copy.data(), source->data(), source->size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source->size()));
}

BENCHMARK_CAPTURE(BM_Serve, app_js, "/app.js");
BENCHMARK_CAPTURE(BM_Memcpy, app_js, "/app.js");
BENCHMARK_CAPTURE(BM_Serve, index_html, "/index.html");
BENCHMARK_CAPTURE(BM_Memcpy, index_html, "/index.html");

// Remembers each run's time per iteration so the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    for (const char* file : {"app_js", "index_html"}) {
      auto serve = times_.find(std::string("BM_Serve/") + file);
      auto copy = times_.find(std::string("BM_Memcpy/") + file);
      if (serve == times_.end() || copy == times_.end() || copy->second <= 0) continue;
      std::printf("serve/memcpy ratio %s: %.1fx\n", file, serve->second / copy->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
