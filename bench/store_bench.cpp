// The store's hot operations on a realistic document: 20 agents and a full log of 2000 entries,
// in a configuration directory of its own (BENCH_CONFIG_DIR, else a fresh temporary one).

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <benchmark/benchmark.h>

#include "store/config_file.h"
#include "store/config_location.h"
#include "store/config_lock.h"
#include "store/file_ops.h"
#include "store/file_version.h"
#include "store/storage.h"
#include "store/store_transaction.h"

namespace storage = tallyrun::storage;

namespace {

std::string first_agent_id;

void prepare_document() {
  std::filesystem::path dir;
  if (const char* given = std::getenv("BENCH_CONFIG_DIR"); given && *given) {
    dir = given;
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "tallyrun-bench-XXXXXX");
    dir = ::mkdtemp(pattern.data());
  }
  std::filesystem::remove(dir / "config.json");
  storage::set_config_path(dir / "config.json");
  for (int i = 0; i < 20; ++i) {
    const auto agent = storage::create_agent("agent " + std::to_string(i), "openai",
                                             "sk-proj-" + std::string(40, 'k'), 1e9, "monthly");
    if (i == 0)
      first_agent_id = std::string(agent.at("id").as_string());
  }
  // A full log, written in one transaction rather than 2000 saves.
  storage::StoreTransaction transaction;
  auto& logs = transaction.document()["logs"].as_array();
  for (int i = 0; i < storage::MAX_LOGS; ++i) {
    logs.push_back(boost::json::object{{"timestamp", "2026-12-01T10:00:00.123456+00:00"},
                                       {"agent_id", first_agent_id},
                                       {"model", "gpt-4o-mini-2024-07-18"},
                                       {"tokens", 1530},
                                       {"input_tokens", 1200},
                                       {"output_tokens", 330},
                                       {"cost", 0.000378},
                                       {"status", "success"},
                                       {"stop_reason", "stop"},
                                       {"pricing", "default"}});
  }
  transaction.commit();
}

void BM_record_request(benchmark::State& state) {
  storage::MeteredCall call;
  call.agent_id = first_agent_id;
  call.model = "gpt-4o-mini-2024-07-18";
  call.cost = 0.000378;
  call.input_tokens = 1200;
  call.output_tokens = 330;
  call.stop_reason = "stop";
  call.pricing_source = "default";
  for (auto _ : state)
    benchmark::DoNotOptimize(storage::record_request(call));
}

void BM_get_agent(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(storage::get_agent(first_agent_id));
}

// The same read when another process has just replaced the file: a full parse each time.
void BM_get_agent_after_outside_save(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    storage::forget_kept_document();
    state.ResumeTiming();
    benchmark::DoNotOptimize(storage::get_agent(first_agent_id));
  }
}

// One atomic save of the whole document as a transaction that changed it everywhere would make
// it: the text written anew, then write, fsync, rename, directory fsync.
void BM_rewrite_document(benchmark::State& state) {
  const boost::json::object document = storage::get_config();
  std::optional<storage::FileVersion> version;
  for (auto _ : state) {
    std::lock_guard<storage::ConfigLock> guard(storage::store_lock());
    storage::SaveReuse reuse;
    reuse.previous = version ? &*version : nullptr;
    version = storage::save(document, reuse);
  }
}

// The same rewrite without making the text: write the file's bytes to a temporary file, fsync,
// rename over the file, fsync the directory. No save can take less.
void BM_rewrite_bytes(benchmark::State& state) {
  const std::filesystem::path path = storage::config_path();
  std::string text;
  std::string message;
  if (storage::read_whole_file(path, text, message) != storage::FileStatus::ok) {
    state.SkipWithError(message.c_str());
    return;
  }
  auto temporary = path;
  temporary += ".bench.tmp";
  for (auto _ : state) {
    std::lock_guard<storage::ConfigLock> guard(storage::store_lock());
    if (storage::write_private_file(temporary, text, message) != storage::FileStatus::ok ||
        storage::replace_file(temporary, path, message) != storage::FileStatus::ok) {
      state.SkipWithError(message.c_str());
      return;
    }
    storage::sync_directory(path.parent_path());
  }
  storage::forget_kept_document();
}

void BM_list_logs(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(storage::list_logs(std::nullopt, 200));
}

}  // namespace

BENCHMARK(BM_record_request)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_get_agent)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_get_agent_after_outside_save)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_rewrite_document)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_rewrite_bytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_list_logs)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  prepare_document();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
