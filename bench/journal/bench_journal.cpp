// bench_journal: what a durable journal operation costs, measured against the
// file system's own durable write.
//
// Figures, all in one run and one directory (so on one file system), each
// the median of several rounds:
//   baseline: one 4 KiB pwrite + fdatasync, from 1 thread and from 32 (each
//             thread its own page of one file)
//   UseNonce: one fresh nonce recorded (one journal commit)
//   whole operation: reserve, admit, dispatch, run, finish (with its
//             completion receipt and outbox entry; four journal commits,
//             each durable when it returns), from 1 thread and from 32
// Each figure is printed per second and as its cost per item against one
// baseline write from 1 thread (4.0 x: one item takes as long as four durable
// 4 KiB writes), and the 32-thread figures also against the 32-thread
// baseline; costs are taken per round against that round's baselines. One
// warm-up pass of every figure comes first; then the rounds run every figure
// in turn, in reverse order every other round.
//
// Usage: bench_journal [directory] [seconds per figure] [rounds]
// The directory defaults to a new one under $TMPDIR (or /tmp) and is
// removed afterwards; a given directory is left in place. Defaults: 2 s, 3.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/operation/journal.h"
#include "base/time/time.h"

namespace zarn::operation {
namespace {

using Clock = std::chrono::steady_clock;

struct Figure {
  long operations = 0;
  double seconds = 0;
  double PerSecond() const { return seconds > 0 ? operations / seconds : 0; }
};

// Runs `step` until `duration` has passed; returns false from `step` to stop
// early on a failure.
template <typename Step>
Figure RunFor(std::chrono::duration<double> duration, Step step) {
  Figure figure;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < duration) {
    if (!step(figure.operations)) break;
    ++figure.operations;
  }
  figure.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return figure;
}

// `threads` callers each run `step` (given its thread and a count) until
// `duration` has passed; the figure counts all of them.
template <typename Step>
Figure RunThreads(int threads, std::chrono::duration<double> duration, Step step) {
  std::atomic<long> total{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] { total += RunFor(duration, [&](long n) { return step(t, n); }).operations; });
  }
  for (std::thread& caller : callers) caller.join();
  return Figure{total.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

Figure RawWriteBaseline(const std::string& directory, int threads, std::chrono::duration<double> duration) {
  const std::string path = directory + "/baseline.dat";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open baseline file");
    std::exit(1);
  }
  std::vector<char> page(4096, 'z');
  std::atomic<bool> failed{false};
  Figure figure = RunThreads(threads, duration, [&](int thread, long n) {
    // Each thread cycles over its own 8 pages, as a store rewrites a small
    // working set.
    const off_t offset = static_cast<off_t>(thread * 8 + n % 8) * 4096;
    if (failed.load() || ::pwrite(fd, page.data(), page.size(), offset) != static_cast<ssize_t>(page.size()) ||
        ::fdatasync(fd) != 0) {
      if (!failed.exchange(true)) std::perror("write baseline file");
      return false;
    }
    return true;
  });
  ::close(fd);
  ::unlink(path.c_str());
  if (failed.load()) std::exit(1);
  return figure;
}

std::unique_ptr<Journal> OpenJournal(const std::string& path) {
  Result<std::unique_ptr<Journal>> journal = Journal::OpenWithHeavyIOConcurrency(path, 4);
  if (!journal) {
    std::fprintf(stderr, "open journal: %s\n", journal.error().message().c_str());
    std::exit(1);
  }
  return std::move(*journal);
}

Figure NonceUses(Journal& journal, long round, std::chrono::duration<double> duration) {
  Figure figure = RunFor(duration, [&](long n) {
    const Time now = SystemClock().Now();
    Result<bool> fresh = journal.UseNonce("bench-nonce-" + std::to_string(round) + "-" + std::to_string(1'000'000 + n),
                                          now, now + std::chrono::minutes(5));
    if (!fresh || !*fresh) {
      std::fprintf(stderr, "UseNonce: %s\n", fresh ? "not fresh" : fresh.error().message().c_str());
      std::exit(1);
    }
    return true;
  });
  return figure;
}

Spec OperationSpec(const std::string& operation_id) {
  Spec spec;
  spec.operation_id = operation_id;
  spec.resource_id = "bench-resource";
  spec.action = "power-reboot";
  spec.fingerprint = std::string(64, 'b');
  spec.lock_keys = {"operation:" + operation_id};
  return spec;
}

// `threads` callers run whole operations side by side, each on its own key.
Figure OperationCycles(Journal& journal, long round, int threads, std::chrono::duration<double> duration) {
  const RunFunction run = [](const Context&) { return RunOutcome{R"({"rebooted":true})", std::nullopt}; };
  return RunThreads(threads, duration, [&](int thread, long n) {
    const std::string id = "bench-" + std::to_string(round) + "-" + std::to_string(thread) + "-" + std::to_string(n);
    OperationAnswer answer = journal.Execute(Background(), run, OperationSpec(id));
    if (answer.error || answer.record.state != kStateSucceeded) {
      std::fprintf(stderr, "Execute %s: %s\n", id.c_str(),
                   answer.error ? answer.error->message().c_str() : answer.record.state.c_str());
      std::exit(1);
    }
    return true;
  });
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One figure's name, how to measure it once, and its per-second results.
struct Measured {
  std::string name;
  std::function<Figure(long round)> measure;
  std::vector<double> per_second;
  double Rate() const { return Median(per_second); }
};

int Main(int argc, char** argv) {
  std::string directory;
  bool remove_directory = false;
  if (argc > 1 && *argv[1] != '\0') {
    directory = argv[1];
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) {
      std::fprintf(stderr, "create %s: %s\n", directory.c_str(), error.message().c_str());
      return 1;
    }
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/bench-journal-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    directory = pattern;
    remove_directory = true;
  }
  const std::chrono::duration<double> duration(argc > 2 ? std::atof(argv[2]) : 2.0);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  std::printf("directory %s, %.1f s per figure, %d rounds after a warm-up, medians\n", directory.c_str(),
              duration.count(), rounds);
  std::printf("compared: journal work, each commit durable when it returns (two syncs per commit: its pages, then\n"
              "its meta page), against one 4 KiB pwrite + fdatasync of a file in the same directory\n");

  std::unique_ptr<Journal> nonces = OpenJournal(directory + "/nonces.db");
  std::unique_ptr<Journal> serial = OpenJournal(directory + "/cycles-1.db");
  std::unique_ptr<Journal> parallel = OpenJournal(directory + "/cycles-32.db");
  std::vector<Measured> figures;
  figures.push_back({"4 KiB pwrite + fdatasync, 1 thread",
                     [&](long) { return RawWriteBaseline(directory, 1, duration); }, {}});
  figures.push_back({"UseNonce, 1 thread", [&](long round) { return NonceUses(*nonces, round, duration); }, {}});
  figures.push_back({"whole operation, 1 thread",
                     [&](long round) { return OperationCycles(*serial, round, 1, duration); }, {}});
  figures.push_back({"4 KiB pwrite + fdatasync, 32 threads",
                     [&](long) { return RawWriteBaseline(directory, 32, duration); }, {}});
  figures.push_back({"whole operation, 32 threads",
                     [&](long round) { return OperationCycles(*parallel, round, 32, duration); }, {}});

  for (Measured& figure : figures) (void)figure.measure(-1);  // warm-up, not counted
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < figures.size(); ++i) {
      Measured& figure = figures[round % 2 == 0 ? i : figures.size() - 1 - i];
      figure.per_second.push_back(figure.measure(round).PerSecond());
    }
  }

  // Each round's costs against the same round's baselines, so a file system
  // whose speed drifts between rounds (other load) does not skew the ratio.
  auto cost = [&](const Measured& figure, const Measured& baseline) {
    std::vector<double> costs;
    for (int round = 0; round < rounds; ++round) {
      const double rate = figure.per_second[round];
      costs.push_back(rate > 0 ? baseline.per_second[round] / rate : 0);
    }
    return Median(costs);
  };
  std::printf("%-40s %10s  %s\n", "figure (medians)", "per second",
              "cost per item in 1-thread 4 KiB writes + fdatasync of its round");
  std::printf("%-40s %10s  %s\n", "", "", "(32 threads: also in 32-thread baseline writes)");
  for (const Measured& figure : figures) {
    std::printf("%-40s %10.0f  %10.2f x", figure.name.c_str(), figure.Rate(), cost(figure, figures[0]));
    if (figure.name.ends_with("32 threads")) std::printf("  (%.2f x)", cost(figure, figures[3]));
    std::printf("\n");
  }
  (void)nonces->Close();
  (void)serial->Close();
  (void)parallel->Close();

  if (remove_directory) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  return 0;
}

}  // namespace
}  // namespace zarn::operation

int main(int argc, char** argv) { return zarn::operation::Main(argc, argv); }
