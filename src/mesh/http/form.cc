// Form parsing: the query and URL-encoded bodies as values by name.
#include "mesh/http/form.h"

#include "mesh/cause/strings.h"
#include "mesh/http/media.h"

namespace mesh::http {
namespace {

using cause::Error;
using cause::Quote;

}  // namespace

// Decodes one key or value: "a%2Bb+c" becomes "a+b c", since 2 * 16 + 11 is 43, the plus sign. The
// result may hold any byte, including NUL from "%00".
cause::Result<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must exist: in "a%4" the index i + 2 equals the size, so it fails. No partial
      // text is returned with the error.
      if (i + 2 >= text.size() || cause::HexDigit(text[i + 1]) < 0 || cause::HexDigit(text[i + 2]) < 0) {
        return {{}, cause::Plainf("invalid URL escape %s", Quote(text.substr(i, 3)))};
      }
      out += static_cast<char>(cause::HexDigit(text[i + 1]) * 16 + cause::HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return {std::move(out), {}};
}

// Splitting comes before decoding, so "%26" or "%3D" stays inside its value. A bad pair is dropped
// and the rest still parsed: "a=1;b=2&c=3" yields only c, with the semicolon error. Repeated names
// append in order.
Error ParseQuery(std::string_view text, FormValues& values) {
  Error first;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!first) first = Error::Plain("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto [key, kerr] = QueryUnescape(pair.substr(0, eq));
    if (kerr) {
      if (!first) first = kerr;
      continue;
    }
    auto [value, verr] =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (verr) {
      if (!first) first = verr;
      continue;
    }
    values[std::move(key)].push_back(std::move(value));
  }
  return first;
}

// Body values are added before query values, so for a name in both the body's come first. The
// query is parsed even when the body fails, and the values gathered are returned along with the
// first error.
cause::Result<FormValues> ParseForm(const Request& request) {
  FormValues values;
  Error first;
  const std::string& m = request.method;
  if (m == "POST" || m == "PUT" || m == "PATCH") {
    auto ct = request.headers.find(::boost::beast::http::field::content_type);
    std::string type = ct == request.headers.end() ? std::string() : MediaTypeOnly(Text(ct->value()));
    if (type == "application/x-www-form-urlencoded") {
      // Refuses by size before reading anything; ReadAll gets the same limit.
      if (request.body->Size() > kMaxFormBody) {
        first = Error::Plain("http: POST too large");
      } else {
        auto [text, err] = request.body->ReadAll(kMaxFormBody);
        first = err ? err : ParseQuery(text, values);
      }
    }
  }
  Error q = ParseQuery(request.query, values);
  if (!first) first = q;
  return {std::move(values), first};
}

}  // namespace mesh::http
