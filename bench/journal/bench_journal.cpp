// bench_journal: how many durable journal operations a second the file
// system allows, measured against its raw rate of synchronised writes.
//
// Figures, all in one run and one directory (so on one file system):
//   (a) baseline: one 4 KiB pwrite + fdatasync
//   (b) UseNonce: one fresh nonce recorded
//   (c) one whole operation: reserve, admit, dispatch, run, finish (with its
//       completion receipt and outbox entry), from 1 thread and from 32
// Each is printed per second and as a ratio to the baseline.
//
// Usage: bench_journal [directory] [seconds per figure]
// The directory defaults to a new one under $TMPDIR (or /tmp) and is
// removed afterwards; a given directory is left in place.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

Figure RawWriteBaseline(const std::string& directory, std::chrono::duration<double> duration) {
  const std::string path = directory + "/baseline.dat";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open baseline file");
    return {};
  }
  std::vector<char> page(4096, 'z');
  Figure figure = RunFor(duration, [&](long n) {
    // Cycle over 256 pages, as a store rewrites a small working set.
    const off_t offset = static_cast<off_t>(n % 256) * 4096;
    if (::pwrite(fd, page.data(), page.size(), offset) != static_cast<ssize_t>(page.size()) ||
        ::fdatasync(fd) != 0) {
      std::perror("write baseline file");
      return false;
    }
    return true;
  });
  ::close(fd);
  ::unlink(path.c_str());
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

Figure NonceUses(const std::string& directory, std::chrono::duration<double> duration) {
  std::unique_ptr<Journal> journal = OpenJournal(directory + "/nonces.db");
  Figure figure = RunFor(duration, [&](long n) {
    const Time now = SystemClock().Now();
    Result<bool> fresh = journal->UseNonce("bench-nonce-" + std::to_string(1'000'000 + n), now,
                                           now + std::chrono::minutes(5));
    if (!fresh || !*fresh) {
      std::fprintf(stderr, "UseNonce: %s\n", fresh ? "not fresh" : fresh.error().message().c_str());
      return false;
    }
    return true;
  });
  (void)journal->Close();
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
Figure OperationCycles(const std::string& directory, int threads, std::chrono::duration<double> duration) {
  std::unique_ptr<Journal> journal = OpenJournal(directory + "/cycles-" + std::to_string(threads) + ".db");
  const RunFunction run = [](const Context&) { return RunOutcome{R"({"rebooted":true})", std::nullopt}; };
  std::atomic<long> total{0};
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      Figure mine = RunFor(duration, [&](long n) {
        if (failed.load()) return false;
        const std::string id = "bench-" + std::to_string(t) + "-" + std::to_string(n);
        OperationAnswer answer = journal->Execute(Background(), run, OperationSpec(id));
        if (answer.error || answer.record.state != kStateSucceeded) {
          std::fprintf(stderr, "Execute %s: %s\n", id.c_str(),
                       answer.error ? answer.error->message().c_str() : answer.record.state.c_str());
          failed = true;
          return false;
        }
        return true;
      });
      total += mine.operations;
    });
  }
  for (std::thread& caller : callers) caller.join();
  Figure figure{total.load(), std::chrono::duration<double>(Clock::now() - start).count()};
  (void)journal->Close();
  return figure;
}

void Print(const char* name, const Figure& figure, const Figure& baseline) {
  const double ratio = baseline.PerSecond() > 0 ? figure.PerSecond() / baseline.PerSecond() : 0;
  std::printf("%-44s %10.0f /s  %6.3fx baseline  (%ld in %.2f s)\n", name, figure.PerSecond(), ratio,
              figure.operations, figure.seconds);
  std::fflush(stdout);
}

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
  const std::chrono::duration<double> duration(argc > 2 ? std::atof(argv[2]) : 3.0);
  std::printf("directory %s, %.1f s per figure\n", directory.c_str(), duration.count());

  const Figure baseline = RawWriteBaseline(directory, duration);
  Print("(a) 4 KiB pwrite + fdatasync", baseline, baseline);
  Print("(b) UseNonce", NonceUses(directory, duration), baseline);
  Print("(c) whole operation, 1 thread", OperationCycles(directory, 1, duration), baseline);
  Print("(c) whole operation, 32 threads", OperationCycles(directory, 32, duration), baseline);

  if (remove_directory) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
  return 0;
}

}  // namespace
}  // namespace zarn::operation

int main(int argc, char** argv) { return zarn::operation::Main(argc, argv); }
