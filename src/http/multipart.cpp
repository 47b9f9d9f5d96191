#include "http/multipart.h"

#include <fmt/format.h>

#include <optional>

#include "core/strings.h"

namespace tamri::http {
namespace {

Error Invalid(std::string msg) { return Error(std::move(msg), ErrorKind::Invalid); }

bool IsSpaceTab(char c) { return c == ' ' || c == '\t'; }

// Splits "type/sub; a=b; c=\"d\"" into the lower-cased media type and its parameters (names
// lower-cased; quoted values unescaped). False on a malformed parameter.
bool ParseHeaderParams(std::string_view value, std::string* type,
                       std::vector<std::pair<std::string, std::string>>* params) {
  size_t semi = value.find(';');
  *type = ToLower(TrimSpace(value.substr(0, semi)));
  size_t i = semi == std::string_view::npos ? value.size() : semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (IsSpaceTab(value[i]) || value[i] == ';')) ++i;
    if (i >= value.size()) break;
    size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return false;
    std::string name = ToLower(TrimSpace(value.substr(i, eq - i)));
    if (name.empty()) return false;
    i = eq + 1;
    while (i < value.size() && IsSpaceTab(value[i])) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      bool closed = false;
      while (i < value.size()) {
        char c = value[i++];
        if (c == '\\' && i < value.size()) {
          v.push_back(value[i++]);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v.push_back(c);
        }
      }
      if (!closed) return false;
    } else {
      size_t end = value.find(';', i);
      if (end == std::string_view::npos) end = value.size();
      v = TrimSpace(value.substr(i, end - i));
      i = end;
    }
    params->emplace_back(std::move(name), std::move(v));
  }
  return true;
}

std::string BaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (base == "." || base == "..") return "";
  return std::string(base);
}

// Where one part's content ends and the next delimiter ("--boundary" at the start of a line)
// begins. The line break before a delimiter belongs to the delimiter.
struct Delim {
  size_t content_end;  // where the preceding content ends
  size_t after;        // first byte after "--boundary"
};

// "--boundaryX" is no delimiter: only "--", blanks, a line break or the end may follow it.
bool DelimiterEndsAt(std::string_view body, size_t after) {
  return after >= body.size() || body[after] == '-' || body[after] == '\r' || body[after] == '\n' ||
         IsSpaceTab(body[after]);
}

// The first delimiter at or after `from`: either right at `from` (an empty part, or the start of
// the body) or after a line break.
std::optional<Delim> FindDelimiter(std::string_view body, std::string_view dash, size_t from) {
  if (body.substr(from).starts_with(dash) && DelimiterEndsAt(body, from + dash.size()))
    return Delim{from, from + dash.size()};
  size_t pos = from;
  while (true) {
    size_t nl = body.find('\n', pos);
    if (nl == std::string_view::npos) return std::nullopt;
    if (body.substr(nl + 1).starts_with(dash) && DelimiterEndsAt(body, nl + 1 + dash.size())) {
      size_t end = (nl > from && body[nl - 1] == '\r') ? nl - 1 : nl;
      return Delim{end, nl + 1 + dash.size()};
    }
    pos = nl + 1;
  }
}

}  // namespace

const MultipartPart* MultipartForm::File(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name && p.has_filename) return &p;
  return nullptr;
}

const MultipartPart* MultipartForm::Field(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  bool ok = ParseHeaderParams(content_type, &type, &params);
  if (type != "multipart/form-data" && type != "multipart/mixed")
    return Fail(Invalid("request Content-Type isn't multipart/form-data"));
  if (!ok) return Fail(Invalid("mime: invalid media parameter"));
  for (const auto& [k, v] : params) {
    if (k != "boundary") continue;
    if (v.empty() || v.size() > 70 || v.find_first_of("\r\n") != std::string::npos)
      return Fail(Invalid("multipart: invalid boundary"));
    return v;
  }
  return Fail(Invalid("no multipart boundary param in Content-Type"));
}

Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view boundary,
                                     const MultipartLimits& limits) {
  const std::string dash = "--" + std::string(boundary);
  MultipartForm form;
  auto first = FindDelimiter(body, dash, 0);
  if (!first) return Fail(Invalid("multipart: NextPart: EOF"));
  size_t pos = first->after;
  while (true) {
    // After a delimiter: "--" closes the body; else blanks and a line break open a part.
    if (body.substr(pos).starts_with("--")) return form;
    while (pos < body.size() && IsSpaceTab(body[pos])) ++pos;
    if (pos >= body.size()) return Fail(Invalid("multipart: unexpected EOF"));
    if (body.substr(pos).starts_with("\r\n"))
      pos += 2;
    else if (body[pos] == '\n')
      pos += 1;
    else
      return Fail(Invalid("multipart: malformed delimiter line"));

    if (form.parts.size() >= limits.max_parts) return Fail(Invalid("multipart: too many parts"));
    MultipartPart part;
    size_t header_bytes = 0;
    while (true) {
      size_t nl = body.find('\n', pos);
      if (nl == std::string_view::npos) return Fail(Invalid("multipart: unexpected EOF"));
      std::string_view line = body.substr(pos, nl - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      header_bytes += nl + 1 - pos;
      pos = nl + 1;
      if (header_bytes > limits.max_header_bytes)
        return Fail(Invalid("multipart: part header too large"));
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0 || IsSpaceTab(line[0]))
        return Fail(Invalid(fmt::format("multipart: malformed MIME header line: {}",
                                        std::string(line.substr(0, 100)))));
      part.headers.emplace_back(ToLower(TrimSpace(line.substr(0, colon))),
                                TrimSpace(line.substr(colon + 1)));
    }
    for (const auto& [k, v] : part.headers) {
      if (k != "content-disposition") continue;
      std::string disp;
      std::vector<std::pair<std::string, std::string>> params;
      if (!ParseHeaderParams(v, &disp, &params))
        return Fail(Invalid("multipart: malformed Content-Disposition"));
      if (disp != "form-data") break;
      for (const auto& [pk, pv] : params) {
        // Field and file names end up in records and audit texts: they must be storable text.
        if ((pk == "name" || pk == "filename") && !IsStorableText(pv))
          return Fail(Invalid(fmt::format("multipart: invalid text in form-data {}", pk)));
        if (pk == "name") part.name = pv;
        if (pk == "filename") {
          // A form whose file input was left empty sends filename="": that is no file.
          part.filename = BaseName(pv);
          part.has_filename = !part.filename.empty();
        }
      }
      break;
    }
    auto next = FindDelimiter(body, dash, pos);
    if (!next) return Fail(Invalid("multipart: unexpected EOF"));
    part.data = body.substr(pos, next->content_end - pos);
    form.parts.push_back(std::move(part));
    pos = next->after;
  }
}

Result<MultipartForm> ParseMultipartForm(const Request& req, const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(req.Header("Content-Type"));
  if (!boundary) return Fail(boundary.error());
  return ParseMultipart(req.body, *boundary, limits);
}

Result<MultipartPart> FormFile(const Request& req, std::string_view field,
                               const MultipartLimits& limits) {
  auto form = ParseMultipartForm(req, limits);
  if (!form) return Fail(form.error());
  const MultipartPart* p = form->File(field);
  if (!p) return Fail(Invalid("http: no such file"));
  return *p;
}

}  // namespace tamri::http
