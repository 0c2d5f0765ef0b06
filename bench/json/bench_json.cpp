// Measures, on one generated 1 MiB JSON request body, each of ours against
// the Boost.JSON step that does the same work:
//   json/reader_token_scan   our pull reader, every token
//     vs boost_json/sax_scan       Boost.JSON's basic_parser, every event to a
//                                  handler that does nothing
//   json/decode_strict       our typed strict decode into records
//     vs boost_json/parse          boost::json::parse into its tree (the
//                                  nearest Boost.JSON step: a document in
//                                  memory, strictly checked)
//   json/writer_encode       our writer, encoding those records back
//     vs boost_json/serialize      boost::json::serialize of the parsed tree
// A warm-up round, then three rounds in which every pair runs one after the
// other; prints the medians and each pair's ratio (ours/Boost.JSON).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/json/binding.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace zarn::json::bench {
namespace {

// ---- the records of a realistic request body ----

struct Disk {
  std::string id;
  std::string path;
  int64_t size_bytes = 0;
  std::string bus;
  bool read_only = false;
  // MakeVm sets this on about half the disks, so the body holds disks of both kinds.
  std::optional<std::string> serial;

  // The function-local static is built on the first call, and later calls return a reference to
  // that same table. Each entry ties a JSON key to a member pointer, so renaming a member leaves
  // the key unchanged.
  static const Table<Disk>& JsonTable() {
    static const Table<Disk> table{
        Field("id", &Disk::id),
        Field("path", &Disk::path),
        Field("size_bytes", &Disk::size_bytes),
        Field("bus", &Disk::bus),
        Field("read_only", &Disk::read_only, kOmitEmpty),
        Field("serial", &Disk::serial, kOmitEmpty),
    };
    return table;
  }
};

struct Nic {
  std::string mac;
  std::string network;
  std::vector<std::string> addresses;
  int32_t mtu = 0;

  static const Table<Nic>& JsonTable() {
    static const Table<Nic> table{
        Field("mac", &Nic::mac),
        Field("network", &Nic::network),
        Field("addresses", &Nic::addresses),
        Field("mtu", &Nic::mtu),
    };
    return table;
  }
};

struct Vm {
  std::string id;
  std::string name;
  std::string description;
  int32_t vcpus = 0;
  int64_t memory_mib = 0;
  double cpu_weight = 0;
  std::vector<Disk> disks;
  std::vector<Nic> nics;
  std::map<std::string, std::string> labels;
  // Unset and an empty list are different states here. MakeVm produces either unset or a list of
  // one key.
  std::optional<std::vector<std::string>> ssh_keys;

  static const Table<Vm>& JsonTable() {
    static const Table<Vm> table{
        Field("id", &Vm::id),
        Field("name", &Vm::name),
        Field("description", &Vm::description, kOmitEmpty),
        Field("vcpus", &Vm::vcpus),
        Field("memory_mib", &Vm::memory_mib),
        Field("cpu_weight", &Vm::cpu_weight),
        Field("disks", &Vm::disks),
        Field("nics", &Vm::nics),
        Field("labels", &Vm::labels, kOmitEmpty),
        Field("ssh_keys", &Vm::ssh_keys),
    };
    return table;
  }
};

struct Meta {
  std::string panel_version;
  std::string operator_name;
  int64_t issued_at = 0;
  double timeout_seconds = 0;

  static const Table<Meta>& JsonTable() {
    static const Table<Meta> table{
        Field("panel_version", &Meta::panel_version),
        Field("operator_name", &Meta::operator_name),
        Field("issued_at", &Meta::issued_at),
        Field("timeout_seconds", &Meta::timeout_seconds),
    };
    return table;
  }
};

struct Request {
  std::string request_id;
  std::string agent_id;
  Meta meta;
  std::vector<Vm> vms;

  static const Table<Request>& JsonTable() {
    static const Table<Request> table{
        Field("request_id", &Request::request_id),
        Field("agent_id", &Request::agent_id),
        Field("meta", &Request::meta),
        Field("vms", &Request::vms),
    };
    return table;
  }
};

// ---- the generated body ----

constexpr size_t kBodySize = 1 << 20;

// Takes the generator by reference, so each digit advances the sequence that the callers share:
// Hex(random, 24) uses up 24 draws. Zero digits gives an empty string and draws nothing.
std::string Hex(std::mt19937_64& random, size_t digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < digits; ++i) text.push_back(kDigits[random() % 16]);
  return text;
}

// Index goes only into the name; the other varying values come from the generator. Adding,
// removing or moving a draw shifts the values drawn after it, which changes the body and makes
// rates measured before and after the change hard to compare.
Vm MakeVm(std::mt19937_64& random, int index) {
  // The texts mix cheap and costly strings: quotes, a newline and a tab that JSON must escape,
  // UTF-8 characters of two and three bytes, and one plain ASCII line.
  static const char* kDescriptions[] = {
      "Web front end \"blue\" <production>\nowner: équipe réseau",
      "Datenbank-Replikat für Zürich & Genf\tnightly backups",
      "日本リージョンのキャッシュ — tier 2",
      "plain build runner",
  };
  Vm vm;
  vm.id = "vm-" + Hex(random, 24);
  vm.name = "customer-" + std::to_string(index) + "-node";
  vm.description = kDescriptions[random() % 4];
  vm.vcpus = static_cast<int32_t>(1 + random() % 32);
  // Gives multiples of 512 from 512 to 65536 (512 * 128).
  vm.memory_mib = static_cast<int64_t>(512 * (1 + random() % 128));
  // Dividing by 97 mostly yields fractions with no short decimal form, such as 100 / 97 =
  // 1.0309278..., so number parsing and printing get long digits to work on. The range is 0 to
  // about 103.08.
  vm.cpu_weight = static_cast<double>(random() % 10000) / 97.0;
  // The count is drawn once, in the loop's initializer, giving one to three disks. Drawing it in
  // the condition would take a new number on each pass.
  for (int d = 0, disks = 1 + static_cast<int>(random() % 3); d < disks; ++d) {
    Disk disk;
    disk.id = "disk-" + Hex(random, 16);
    disk.path = "/var/lib/zarn/pools/default/" + vm.id + "-" + std::to_string(d) + ".qcow2";
    // Whole GiB values: a draw of 0 gives 1 << 30 = 1073741824, and a draw of 2047 gives 2^41,
    // which needs the 64-bit type.
    disk.size_bytes = static_cast<int64_t>((1 + random() % 2048)) << 30;
    disk.bus = d == 0 ? "virtio" : "scsi";
    disk.read_only = random() % 5 == 0;
    if (random() % 2) disk.serial = Hex(random, 12);
    vm.disks.push_back(std::move(disk));
  }
  for (int n = 0, nics = 1 + static_cast<int>(random() % 2); n < nics; ++n) {
    Nic nic;
    nic.mac = "52:54:00:" + Hex(random, 2) + ":" + Hex(random, 2) + ":" + Hex(random, 2);
    nic.network = n == 0 ? "public" : "private-" + std::to_string(random() % 100);
    // Both prefixes belong to ranges reserved for documentation.
    nic.addresses = {"203.0.113." + std::to_string(random() % 255), "2001:db8::" + Hex(random, 4)};
    nic.mtu = n == 0 ? 1500 : 9000;
    vm.nics.push_back(std::move(nic));
  }
  // The map sorts its keys by bytes, so iteration order does not depend on the order written here.
  // One key holds a non-ASCII letter, so keys as well as values exercise UTF-8.
  vm.labels = {{"customer", "c-" + std::to_string(random() % 5000)}, {"plan", "standard"}, {"région", "eu-west"}};
  if (random() % 3 != 0) vm.ssh_keys = std::vector<std::string>{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA" + Hex(random, 43)};
  return vm;
}

// The fixed seed gives repeated runs of one build the same body, so their rates can be compared.
Request MakeRequest() {
  std::mt19937_64 random(42);
  Request request;
  request.request_id = "req-" + Hex(random, 32);
  request.agent_id = "agent-" + Hex(random, 16);
  // Initialized by position, so reordering the members of Meta would swap values, silently where
  // the types match, as with the two strings.
  request.meta = Meta{"4.12.0", "Zoë O'Brien <ops@example.com>", 1718000000, 29.5};
  std::string encoded;
  // The target counts encoded bytes, which are known only after encoding, so the whole request is
  // encoded again after each batch of 64. The result is at least 1 MiB and exceeds it by less than
  // one batch.
  while (encoded.size() < kBodySize) {
    // The current count serves as the index, so numbering continues across batches: the second
    // batch starts at 64.
    for (int i = 0; i < 64; ++i) request.vms.push_back(MakeVm(random, static_cast<int>(request.vms.size())));
    encoded = *Encode(request);
  }
  return request;
}

// Generated once, on first use, then shared by the benchmarks and the summary. The benchmarks call
// it before their timed loop, which keeps generation out of the measurement. The text comes from
// our own writer, so both sides of a pair work from its formatting.
const std::string& Body() {
  static const std::string body = *Encode(MakeRequest());
  return body;
}

// ---- benchmarks ----

void ReaderTokenScan(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    // A reader moves through its input, so each pass needs a new one.
    Reader reader(body);
    size_t tokens = 0;
    while (true) {
      Result<Token> token = reader.Next();
      if (!token || token->kind == TokenKind::kEnd) break;
      ++tokens;
    }
    // Making the count observable stops the compiler from dropping the scan as unused work.
    benchmark::DoNotOptimize(tokens);
  }
  // The library turns this total into the bytes_per_second counter that SummaryReporter collects;
  // without it the summary would show 0.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void DecodeStrictRecords(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    // Declared inside the loop so that building and freeing the records is timed, just as
    // BoostJsonParse builds and frees its tree on each pass.
    Request request;
    Result<void> decoded = DecodeStrict(body, request);
    if (!decoded) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void WriterEncode(benchmark::State& state) {
  const std::string& body = Body();
  Request request;
  // The records are decoded once, outside the timed loop, so that only encoding is measured.
  if (!DecodeStrict(body, request)) state.SkipWithError("the body does not decode");
  for (auto _ : state) {
    Result<std::string> text = Encode(request);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BoostJsonParse(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    boost::json::value value = boost::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The handler of a token scan with Boost.JSON's SAX parser: it accepts
// every event and keeps nothing.
struct NullHandler {
  // The parser requires these limits from its handler. The largest size_t value means no practical
  // limit, so no size check ends the scan early.
  static constexpr size_t max_object_size = size_t(-1);
  static constexpr size_t max_array_size = size_t(-1);
  static constexpr size_t max_key_size = size_t(-1);
  static constexpr size_t max_string_size = size_t(-1);
  // Returning true tells the parser to go on; false would stop the parse.
  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t, boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t, boost::json::error_code&) { return true; }
  bool on_key_part(boost::json::string_view, size_t, boost::json::error_code&) { return true; }
  bool on_key(boost::json::string_view, size_t, boost::json::error_code&) { return true; }
  bool on_string_part(boost::json::string_view, size_t, boost::json::error_code&) { return true; }
  bool on_string(boost::json::string_view, size_t, boost::json::error_code&) { return true; }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  // The parser converts a number before it calls these handlers, so that work is part of the scan
  // even though the value is dropped.
  bool on_int64(int64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_uint64(uint64_t, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_double(double, boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_bool(bool, boost::json::error_code&) { return true; }
  bool on_null(boost::json::error_code&) { return true; }
  // Comments are off in the default parse options, but the parser template still needs both
  // comment handlers to compile.
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

void BoostJsonSaxScan(benchmark::State& state) {
  const std::string& body = Body();
  for (auto _ : state) {
    boost::json::basic_parser<NullHandler> parser(boost::json::parse_options{});
    boost::json::error_code failed;
    // False says that no more input follows, so a document cut short is reported as an error
    // instead of waiting for another piece.
    parser.write_some(false, body.data(), body.size(), failed);
    if (failed) state.SkipWithError(failed.message().c_str());
    benchmark::DoNotOptimize(parser);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BoostJsonSerialize(benchmark::State& state) {
  const std::string& body = Body();
  const boost::json::value value = boost::json::parse(body);
  for (auto _ : state) {
    std::string text = boost::json::serialize(value);
    benchmark::DoNotOptimize(text);
  }
  // Counts the body's size, not the length of the text produced. Both sides of a pair use the same
  // byte count per pass, so their ratio compares time alone.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// Keeps each run's bytes per second for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the usual console table; overriding without this call would lose it.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      // A later run with the same name replaces the earlier value, which is why each round has its
      // own name.
      if (rate != run.counters.end()) bytes_per_second_[run.benchmark_name()] = rate->second.value;
    }
  }

  // Returns 0 for a run that was not recorded, for example one left out by a benchmark filter.
  double Rate(const std::string& name) const {
    auto found = bytes_per_second_.find(name);
    return found == bytes_per_second_.end() ? 0 : found->second;
  }

 private:
  std::map<std::string, double> bytes_per_second_;
};

// An odd number, so that the median is one measured value and needs no averaging.
constexpr int kRounds = 3;

// The two names serve both to register the runs and to find their rates afterwards.
struct Pair {
  const char* label;
  const char* ours;
  const char* theirs;
  void (*run_ours)(benchmark::State&);
  void (*run_theirs)(benchmark::State&);
};

const Pair kPairs[] = {
    {"token scan", "json/reader_token_scan", "boost_json/sax_scan", ReaderTokenScan, BoostJsonSaxScan},
    {"decode", "json/decode_strict", "boost_json/parse", DecodeStrictRecords, BoostJsonParse},
    {"encode", "json/writer_encode", "boost_json/serialize", WriterEncode, BoostJsonSerialize},
};

// Registration and lookup must build the same string. Per-benchmark settings such as a minimum
// time make the library extend the reported name, and Rate would then no longer find it.
std::string RoundName(const char* name, int round) { return std::string(name) + "/round:" + std::to_string(round); }

// Round 0 is the warm-up; every round runs each pair back to back.
void RegisterRounds() {
  // The bound is inclusive because of the warm-up: 4 rounds of 3 pairs with 2 sides make 24
  // benchmarks.
  for (int round = 0; round <= kRounds; ++round) {
    for (const Pair& pair : kPairs) {
      benchmark::RegisterBenchmark(RoundName(pair.ours, round).c_str(), pair.run_ours);
      benchmark::RegisterBenchmark(RoundName(pair.theirs, round).c_str(), pair.run_theirs);
    }
  }
}

double MedianRate(const SummaryReporter& reporter, const char* name) {
  std::vector<double> rates;
  // Starts at 1 to leave out the warm-up. Rates of 410, 395 and 402 sort to 395, 402, 410, and
  // index 3 / 2 = 1 picks 402. A missing round enters as 0 and pulls the median down.
  for (int round = 1; round <= kRounds; ++round) rates.push_back(reporter.Rate(RoundName(name, round)));
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

void PrintSummary(const SummaryReporter& reporter) {
  constexpr double kMiB = 1024.0 * 1024.0;
  std::printf("\nbody: %zu bytes; medians of %d rounds\n", Body().size(), kRounds);
  for (const Pair& pair : kPairs) {
    const double ours = MedianRate(reporter, pair.ours);
    const double theirs = MedianRate(reporter, pair.theirs);
    // Rates of 600 and 400 MiB/s print 1.50, so above 1 means ours is faster. With no rate for
    // Boost.JSON the ratio prints as 0 instead of dividing by zero.
    std::printf("%-10s: ours (%s) %8.1f MiB/s | Boost.JSON (%s) %8.1f MiB/s | ours/Boost.JSON %.2f\n", pair.label,
                pair.ours, ours / kMiB, pair.theirs, theirs / kMiB, theirs > 0 ? ours / theirs : 0);
  }
}

}  // namespace
}  // namespace zarn::json::bench

int main(int argc, char** argv) {
  using namespace zarn::json::bench;
  RegisterRounds();
  // Removes the flags the library knows from argv, so whatever the next check still finds is a
  // mistake and ends the program before a long run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, since the reporter has no rates before it.
  PrintSummary(reporter);
  benchmark::Shutdown();
  return 0;
}
