#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/request.h"

namespace tamri::http {

// Validation rules of one field, checked in the order required, min, max, gt, email.
struct Rules {
  bool required = false;
  std::optional<int64_t> min;  // numbers: value; texts and lists: length
  std::optional<int64_t> max;
  std::optional<int64_t> gt;
  bool email = false;
  bool omitempty = false;  // skip the other rules when the value is empty
};
inline Rules Required() { return Rules{.required = true}; }

// Reads a JSON body (BindJSON) or the query string (BindQuery) into fields, then validates
// them. A text that a database column cannot hold (a NUL character, invalid UTF-8) anywhere in
// a JSON body or in a bound query parameter is a decoding error. Error() gives the text a request
// binder would report: the decoder's message, or one line per failed field "Key: 'Record.Field'
// Error:Field validation for 'Field' failed on the 'tag' tag".
class Binder {
 public:
  static Binder JSON(const Request& req, std::string record);
  static Binder Query(const Request& req, std::string record);

  Binder& Str(const char* key, const char* field, std::string* out, Rules rules = {});
  Binder& Int(const char* key, const char* field, int64_t* out, Rules rules = {});
  Binder& Int(const char* key, const char* field, int* out, Rules rules = {});
  Binder& Bool(const char* key, const char* field, bool* out, Rules rules = {});
  // Optional boolean: stays nullopt when the key is absent (or JSON null).
  Binder& OptBool(const char* key, const char* field, std::optional<bool>* out);
  Binder& StrList(const char* key, const char* field, std::vector<std::string>* out,
                  Rules rules = {}, bool* present = nullptr);
  Binder& IntList(const char* key, const char* field, std::vector<int64_t>* out,
                  Rules rules = {});
  // Raw JSON value of a key (nested records); null when absent.
  Binder& Raw(const char* key, nlohmann::json* out);
  // True when the key exists (JSON) or the parameter is given (query).
  bool Has(const char* key) const;

  bool ok() const { return decode_error_.empty() && failures_.empty(); }
  std::string Error() const;

 private:
  Binder() = default;
  const nlohmann::json* Find(const char* key) const;
  void TypeError(const char* key, const char* go_type, const nlohmann::json& v);
  // A query text must be valid UTF-8 without NUL (JSON bodies are checked whole).
  bool CheckText(const char* key, std::string_view value);
  void Fail(const char* field, const char* tag);

  bool json_ = true;
  const Request* req_ = nullptr;
  std::string record_;
  nlohmann::json doc_;
  std::string decode_error_;
  std::vector<std::string> failures_;
};

}  // namespace tamri::http
