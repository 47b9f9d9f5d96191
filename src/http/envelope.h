#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "http/request.h"

namespace tamri::http {

using Json = nlohmann::ordered_json;

// Answer codes of the envelope.
enum Code : int {
  kOK = 0,
  kInvalid = -1,
  kUnauthenticated = -2,
  kNotFound = -3,
  kInternal = -4,
  kForbidden = -5,
};

// {"code":0,"data":<data>}
Response Ok(Json data = nullptr);
// {"code":0,"data":{"data":<items or null>,"total":n}}
Response OkList(Json items, int64_t total);
// {"code":<code>,"error":"<message>"}
Response ResponseError(int code, std::string_view message);
// The failure answer of an error: the code that fits its kind (CodeFor) and its message behind
// an optional prefix naming the failed step ("账户创建失败: ").
Response ResponseError(const Error& e, std::string_view prefix = {});
// The same with the code the route specifies for this failure whatever the error's kind (most
// routes answer -4 for any failure of the service).
Response ResponseError(int code, const Error& e, std::string_view prefix = {});
// The code that fits an error's kind.
int CodeFor(const Error& e);
// The plain 404 of an unknown path or method.
Response NotFoundPlain();

}  // namespace tamri::http
