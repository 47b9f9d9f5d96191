// Multipart bodies are uploads (template files, signing keys). The first line of the input is
// the Content-Type header, the rest the body.
#include <string_view>

#include "http/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamri::http;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  Request req;
  req.method = "POST";
  req.headers.emplace_back("content-type",
                           std::string(nl == std::string_view::npos ? in : in.substr(0, nl)));
  req.body = std::string(nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1));
  MultipartLimits limits;
  limits.max_parts = 16;
  limits.max_header_bytes = 1024;
  auto form = ParseMultipartForm(req, limits);
  if (form) {
    (void)form->File("file");
    (void)form->Field("name");
  }
  (void)FormFile(req, "file", limits);
  return 0;
}
