// Time to read one wide object {"k0":1,...} of 5,000, 20,000 and 90,000 keys: the object model's own
// parser (its insert searches the keys already read) against the bounded parser of the system, which
// refuses objects past its key cap. And the time a path of doubling replace calls, as a peer may set
// as a channel property, takes to be given up.
#include <benchmark/benchmark.h>

#include "platform/json/Json.h"
#include "zephlink/util/JSONTools.h"

namespace {

using brelvox::Json;

std::string wideObject(int64_t keys) {
  std::string text = "{";
  for (int64_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return text + "}";
}

void BM_ObjectModelParser(benchmark::State& state) {
  const std::string text = wideObject(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
}

void BM_BoundedParser(benchmark::State& state) {
  const std::string text = wideObject(state.range(0));
  bool accepted = false;
  for (auto _ : state) {
    auto parsed = brelvox::json::parse(text);
    accepted = parsed.has_value();
    benchmark::DoNotOptimize(parsed);
  }
  state.SetLabel(accepted ? "accepted" : "refused");
}

BENCHMARK(BM_ObjectModelParser)->Arg(5000)->Arg(20000)->Arg(90000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundedParser)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(90000)->Unit(benchmark::kMillisecond);

void BM_DoublingPath(benchmark::State& state) {
  std::string path = "s";
  for (int64_t i = 0; i < state.range(0); ++i) path += ".replace('a','$0$0')";
  const Json root = {{"s", "a"}};
  bool yielded = false;
  for (auto _ : state) {
    auto value = zephlink::JSONTools::getPathValue(root, path);
    yielded = value.has_value();
    benchmark::DoNotOptimize(value);
  }
  state.SetLabel(std::to_string(path.size()) + " bytes, " + (yielded ? "a value" : "nothing"));
}

BENCHMARK(BM_DoublingPath)->Arg(20)->Arg(26)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
