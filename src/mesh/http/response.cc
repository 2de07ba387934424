// The answer of one HTTP request.
#include "mesh/http/response.h"

#include <array>

namespace mesh::http {

namespace bh = ::boost::beast::http;

// Collects an answer in memory and picks a content type when the handler gave none. A status of 0
// means that none is set: the first other value makes Header() hand out the scratch set, so
// headers must be set before the first WriteHeader, Write or Stream. Fields() belongs at the end,
// when the body is complete, because it sniffs that body with DetectContentType.
void BufferedResponse::WriteHeader(int status) {
  if (status_) return;
  status_ = status;
}

cause::Error BufferedResponse::Write(std::string_view bytes) {
  if (!status_) WriteHeader(200);
  body_.append(bytes);
  return {};
}

void BufferedResponse::Stream(std::shared_ptr<BodySource> source, uint64_t length) {
  if (!status_) WriteHeader(200);
  body_.clear();
  source_ = std::move(source);
  source_length_ = length;
}

bh::fields& BufferedResponse::Fields() {
  const bool body_allowed = !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304;
  // Works on fields_ itself, since Header() gives the scratch set once a status is set. A second
  // call finds the type present and changes nothing.
  if (!source_ && !body_.empty() && body_allowed && fields_.find(bh::field::content_type) == fields_.end() &&
      fields_.find(bh::field::transfer_encoding) == fields_.end()) {
    fields_.set(bh::field::content_type, DetectContentType(body_));
  }
  return fields_;
}

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A byte that no text holds.
bool Binary(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
  // from 0x80 up, so UTF-8 is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// The HTML tags that open a document, compared without case and followed by a space or ">".
bool HtmlTag(std::string_view s) {
  static constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kTags) {
    // The byte after the tag is needed too: "<body>" fails "<B" because "o" follows, then matches
    // "<BODY" with ">" next.
    if (s.size() <= tag.size()) continue;
    bool equal = true;
    for (size_t i = 0; i < tag.size() && equal; ++i) {
      char c = s[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      equal = c == tag[i];
    }
    if (!equal) continue;
    const char next = s[tag.size()];
    if (tag == "<!--" || next == ' ' || next == '>') return true;
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() &&
         (data[ws] == '\t' || data[ws] == '\n' || data[ws] == '\f' || data[ws] == '\r' || data[ws] == ' '))
    ++ws;
  // Only markup may follow white space; the signatures tested on data must start at byte 0.
  const std::string_view text = data.substr(ws);
  if (HtmlTag(text)) return "text/html; charset=utf-8";
  if (StartsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a")) return "image/gif";
  if (StartsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  if (StartsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (StartsWith(data, "PK\x03\x04")) return "application/zip";
  // Comes after the signatures, since the 0x1A in a PNG's would already count as binary here.
  // Empty data falls through to text.
  for (char c : data)
    if (Binary(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  bh::fields& h = w.Header();
  // A length set earlier for another body would not fit the error text.
  h.erase(bh::field::content_length);
  h.set(bh::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w) { PlainError(w, "404 page not found", 404); }

}  // namespace mesh::http
