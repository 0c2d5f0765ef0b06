// A stand-in for the agent's executable in worker tests.
//
// Started as a worker (--config <path> --operation-worker --worker-journal
// <journal> --worker-receipt <receipt>), it reads the request from standard
// input and behaves as the last element of the configuration path says:
//
//   succeed           succeeded receipt with {"ok":true}, exit 0
//   fail-exit1        failed receipt ("backend_error"), then exit 1
//   wrong-fp-exit0    receipt for another fingerprint, exit 0
//   exit3             no receipt, exit 3
//   sleep             write "pid", sleep until killed
//   ignore-term       like sleep, but ignores SIGTERM
//   receipt-on-term   like sleep; on SIGTERM writes a failed receipt, exit 0
//   stderr-flood      5 MiB to standard error, then like succeed
//   receipt-then-sleep  succeeded receipt, then like sleep
//
// Every run writes its argument list, one per line, to "argv.txt" beside
// the receipt.
//
// Started as `--agent <state dir> <config path>`, it plays the agent: it
// runs one worker of itself through a SubprocessExecutor and waits.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "agent/worker/executor.h"
#include "agent/worker/protocol.h"
#include "base/json/binding.h"

namespace {

using zarn::worker::Request;
using zarn::worker::Response;

std::atomic<bool> terminated{false};

void OnTerminate(int) { terminated = true; }

std::string Directory(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string Base(const std::string& path) { return path.substr(path.rfind('/') + 1); }

void WriteFileAtomically(const std::string& path, const std::string& contents) {
  std::string temporary = path + ".part";
  std::ofstream(temporary) << contents;
  std::rename(temporary.c_str(), path.c_str());
}

Response ReceiptFor(const Request& request, bool succeeded) {
  Response receipt;
  receipt.operation_id = request.operation_id;
  receipt.fingerprint = request.fingerprint;
  if (succeeded) {
    receipt.status = "succeeded";
    receipt.result.text = R"({"ok":true})";
  } else {
    receipt.status = "failed";
    receipt.result.text = R"({"partial":1})";
    receipt.error_code = "backend_error";
    receipt.error_message = "boom";
    receipt.effect_may_have_applied = true;
  }
  return receipt;
}

int Publish(const std::string& path, const Response& receipt, int status) {
  zarn::Result<void> written = zarn::worker::WriteReceipt(path, receipt);
  if (!written) std::cerr << written.error().message() << "\n";
  return status;
}

void SleepUntilTerminated(const std::string& dir) {
  WriteFileAtomically(dir + "/pid", std::to_string(::getpid()));
  while (!terminated) ::usleep(10'000);
}

int RunWorker(int argc, char** argv) {
  if (argc != 8) return 64;
  const std::string config = argv[2];
  const std::string receipt_path = argv[7];
  const std::string dir = Directory(receipt_path);
  std::string argument_list;
  for (int i = 0; i < argc; ++i) argument_list += std::string(argv[i]) + "\n";
  WriteFileAtomically(dir + "/argv.txt", argument_list);

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Request request;
  if (!zarn::json::DecodeStrict(input, request)) return 65;

  const std::string behaviour = Base(config);
  if (behaviour == "succeed") return Publish(receipt_path, ReceiptFor(request, true), 0);
  if (behaviour == "fail-exit1") return Publish(receipt_path, ReceiptFor(request, false), 1);
  if (behaviour == "wrong-fp-exit0") {
    Response receipt = ReceiptFor(request, true);
    receipt.fingerprint = std::string(64, 'b');
    return Publish(receipt_path, receipt, 0);
  }
  if (behaviour == "exit3") return 3;
  if (behaviour == "sleep") {
    SleepUntilTerminated(dir);
    return 0;
  }
  if (behaviour == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    SleepUntilTerminated(dir);
    return 0;
  }
  if (behaviour == "receipt-on-term") {
    ::signal(SIGTERM, OnTerminate);
    SleepUntilTerminated(dir);
    return Publish(receipt_path, ReceiptFor(request, false), 0);
  }
  if (behaviour == "receipt-then-sleep") {
    Publish(receipt_path, ReceiptFor(request, true), 0);
    SleepUntilTerminated(dir);
    return 0;
  }
  if (behaviour == "stderr-flood") {
    std::string chunk(64 * 1024, 'e');
    for (int i = 0; i < 80; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    return Publish(receipt_path, ReceiptFor(request, true), 0);
  }
  return 66;
}

int RunAgent(const std::string& state_dir, const std::string& config) {
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return 70;
  self[length] = '\0';
  auto executor = zarn::worker::SubprocessExecutor::New(self, config, state_dir);
  if (!executor) return 71;
  Request request;
  request.method = "POST";
  request.request_target = "/v1/vms/x/stop";
  request.body = "{}";
  request.operation_id = "op-parent-death";
  request.actor.user_id = 1;
  request.actor.operation_id = request.operation_id;
  request.fingerprint = zarn::worker::Fingerprint(request.method, request.request_target, request.body);
  (*executor)->Execute(zarn::Context(), request);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--agent") return RunAgent(argv[2], argv[3]);
  return RunWorker(argc, argv);
}
