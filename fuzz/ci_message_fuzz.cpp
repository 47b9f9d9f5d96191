// Status and data message bodies come from the CI job through the broker; the files list of each
// built architecture is read again by the completion.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "services/task/task_messages.h"

namespace {

using nlohmann::json;
using namespace tamri::task;

// A decoded body written back out decodes to the same values.
void RoundTripStatus(const TaskStatusMsg& m) {
  json details = json::array();
  for (const auto& d : m.Data.Details)
    details.push_back({{"arch", d.Arch}, {"sha256", d.Sha256}, {"files", d.Files}});
  json j = {{"task_id", m.TaskID},
            {"status", m.Status},
            {"message", m.Message},
            {"data", {{"manifest_sha256", m.Data.ManifestSha256}, {"details", details}}},
            {"test_result", m.TestResult},
            {"sign_success", m.SignSuccess}};
  auto again = ParseTaskStatusMsg(j.dump());
  if (!again || again->TaskID != m.TaskID || again->Status != m.Status ||
      again->Message != m.Message || again->TestResult != m.TestResult ||
      again->SignSuccess != m.SignSuccess || again->Data.ManifestSha256 != m.Data.ManifestSha256 ||
      again->Data.Details.size() != m.Data.Details.size())
    std::abort();
  for (size_t i = 0; i < m.Data.Details.size(); ++i) {
    const auto& a = m.Data.Details[i];
    const auto& b = again->Data.Details[i];
    if (a.Arch != b.Arch || a.Sha256 != b.Sha256 || a.Files != b.Files) std::abort();
  }
}

void RoundTripData(const TaskDataMsg& m) {
  json j = {{"task_id", m.TaskID},
            {"arch", m.Arch},
            {"data_b64", m.DataB64},
            {"data_type", m.DataType},
            {"sha256", m.Sha256}};
  auto again = ParseTaskDataMsg(j.dump());
  if (!again || again->TaskID != m.TaskID || again->Arch != m.Arch || again->DataB64 != m.DataB64 ||
      again->DataType != m.DataType || again->Sha256 != m.Sha256)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto status = ParseTaskStatusMsg(body);
  auto file = ParseTaskDataMsg(body);
  // Both read the same document: anything but an object (or null) fails both.
  json doc = json::parse(body, nullptr, false);
  bool object = doc.is_object() || doc.is_null();
  if (!object && (status || file)) std::abort();
  if (status) {
    RoundTripStatus(*status);
    for (const auto& d : status->Data.Details) {
      auto types = ParseAnnouncedTypes(d.Files);
      if (types) {
        for (int t : *types)
          if (auto n = ParseAnnouncedTypes(std::to_string(t));
              !n || n->size() != 1 || *n->begin() != t)
            std::abort();
      }
    }
  }
  if (file) RoundTripData(*file);
  (void)BodySummary(body);
  return 0;
}
