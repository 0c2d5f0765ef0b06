// Tests only: the plan id of a cleanup plan recomputed in /usr/bin/python3
// from the record's identity and the plan's steps and evidence alone, as a
// panel would.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/hypervisor/inspection/token.h"

namespace zarn::hypervisor::testing {

inline std::string PythonPlanId(const operation::Record& record, const CleanupInspection& plan) {
  const std::filesystem::path input = std::filesystem::temp_directory_path() /
                                        ("zarn_inspection_plan_id_" + std::to_string(getpid()) + ".json");
  {
    std::ofstream out(input);
    out << "{\"record\":[\"" << record.operation_id << "\",\"" << record.resource_id << "\",\"" << record.action
        << "\",\"" << record.fingerprint << "\"],\"steps\":[";
    for (size_t i = 0; i < plan.steps.size(); ++i) out << (i ? "," : "") << '"' << plan.steps[i] << '"';
    out << "],\"evidence\":[";
    // Given unsorted on purpose: the recomputation sorts them itself.
    for (size_t i = plan.evidence.size(); i-- > 0;) {
      out << (i + 1 < plan.evidence.size() ? "," : "") << '"' << plan.evidence[i] << '"';
    }
    out << "]}";
  }
  const std::string command =
      "/usr/bin/python3 -c '"
      "import json, hashlib, sys\n"
      "d = json.load(open(sys.argv[1]))\n"
      "text = json.dumps({\"steps\": d[\"steps\"], \"evidence\": sorted(d[\"evidence\"], key=lambda s: s.encode())},"
      " separators=(\",\", \":\"))\n"
      "parts = [\"zarn-cloud-operation-inspection-v1\"] + d[\"record\"] + [\"cleanup\", text]\n"
      "print(hashlib.sha256(b\"\".join(p.encode() + b\"\\0\" for p in parts)).hexdigest())\n"
      "' " +
      input.string();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[128] = {};
  const size_t read = fread(buffer, 1, sizeof(buffer) - 1, pipe);
  pclose(pipe);
  std::filesystem::remove(input);
  std::string digest(buffer, read);
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  return digest;
}

}  // namespace zarn::hypervisor::testing
