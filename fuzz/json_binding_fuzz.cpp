// Request binding reads every JSON body and query string the API receives. The input is used
// both ways: as a JSON body and as a raw query string.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/binding.h"

namespace {

using tamri::http::Binder;
using tamri::http::Rules;

// The field kinds and rules the handlers use.
void BindAll(Binder& b) {
  std::string name, email, note;
  int64_t id = 0, page = 0;
  int size = 0;
  bool flag = false;
  std::optional<bool> maybe;
  std::vector<std::string> names;
  std::vector<int64_t> ids;
  nlohmann::json raw;
  bool present = false;
  b.Str("name", "Name", &name, Rules{.required = true, .min = 1, .max = 64})
      .Str("email", "Email", &email, Rules{.email = true, .omitempty = true})
      .Str("note", "Note", &note)
      .Int("id", "ID", &id, Rules{.required = true, .gt = 0})
      .Int("page", "Page", &page, Rules{.min = 1, .max = 1000, .omitempty = true})
      .Int("page_size", "PageSize", &size, Rules{.min = 1, .max = 100})
      .Bool("enabled", "Enabled", &flag)
      .OptBool("public", "Public", &maybe)
      .StrList("names", "Names", &names, Rules{.required = true, .min = 1}, &present)
      .IntList("ids", "IDs", &ids, Rules{.min = 1})
      .Raw("extra", &raw);
  (void)b.Has("name");
  (void)b.ok();
  (void)b.Error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tamri::http::Request req;
  req.method = "POST";
  req.body.assign(reinterpret_cast<const char*>(data), size);
  req.raw_query = req.body;
  req.query = tamri::http::ParseQuery(req.raw_query);
  auto json = Binder::JSON(req, "Record");
  BindAll(json);
  auto query = Binder::Query(req, "Record");
  BindAll(query);
  return 0;
}
