// The parsed form of an address text, as the address URLs hold it.
#include "mesh/types/uri.h"

#include <algorithm>

#include "mesh/cause/format.h"
#include "mesh/cause/strings.h"

namespace mesh::types {

namespace {

// Which part of an address a text is escaped for; each part allows different characters.
enum class Part { kPath, kUserPassword, kQueryComponent, kFragment, kHost };

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Expects a character that IsHex has accepted; others are not detected and give a meaningless
// number.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The sub-delimiters of URL syntax.
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

// Whether the byte is one of set.
bool In(std::string_view set, unsigned char c) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the byte must be percent-encoded in the part.
bool ShouldEscape(unsigned char c, Part part) {
  if (IsAlnum(c)) return false;
  if (part == Part::kHost) {
    if (In(kSubDelims, c) || In(":[]<>\"", c)) return false;
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (part) {
        case Part::kPath:
          // Only "?" would end the path and start the query; "/", ":", "@" and the rest of this
          // group may stand in a path as they are.
          return c == '?';
        case Part::kUserPassword:
          // These four separate the user information from the password, the host, the path or the
          // query, so they must be encoded inside it.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Part::kQueryComponent:
          return true;
        case Part::kFragment:
          return false;
        case Part::kHost:
          return true;
      }
      return true;
    default:
      break;
  }
  if (part == Part::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Part part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!ShouldEscape(c, part)) {
      out.push_back(ch);
    } else if (c == ' ' && part == Part::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High four bits first, then the low four: "/" is 0x2F and becomes "%2F". A "%" in the input
      // is itself encoded, so text that is already escaped must not be passed in again.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

cause::Result<std::string> Unescape(std::string_view s, Part part) {
  // This first pass checks every escape, which is what lets the decoding pass below read two
  // characters past a "%" without testing the length.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return {{}, cause::Error::Plain("invalid URL escape " + cause::Quote(s.substr(i, 3)))};
      }
      // In a host only escapes of bytes above 0x7f (and "%25") may stand.
      if (part == Part::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return {{}, cause::Error::Plain("invalid URL escape " + cause::Quote(s.substr(i, 3)))};
      }
      i += 3;
      continue;
    }
    if (part == Part::kHost && c < 0x80 && ShouldEscape(c, part)) {
      return {{}, cause::Error::Plain("invalid character " + cause::Quote(s.substr(i, 1)) + " in host name")};
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // "%2F" gives 2 << 4 | 15 = 47, the byte of "/".
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && part == Part::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return {std::move(out), {}};
}

// Whether an encoded text may be written back as it is.
bool ValidEncoded(std::string_view s, Part part) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Lets "%" through without looking at the digits after it; EscapedPath and EscapedFragment
    // call Unescape afterwards, which does check them.
    if (!In(kSubDelims, c) && !In(":@[]%", c) && ShouldEscape(c, part)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // A colon with nothing after it passes too, since all_of is true for an empty range.
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsAlnum(c)) continue;
    // "%" is accepted here unchecked, and Parse then runs Unescape over the pieces to test the
    // escapes. "@" is accepted because Parse splits at the last one, so earlier ones end up in
    // this text.
    if (!In(kSubDelims, c) && !In("-._:~%@", c)) return false;
  }
  return true;
}

cause::Result<std::string> ParseHost(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return {{}, cause::Error::Plain("missing ']' in host")};
    // Looks for the port only behind the bracket, so the colons of an IPv6 address are not taken
    // for it: "[::1]:8080" leaves ":8080".
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      return {{}, cause::Error::Plain("invalid port " + cause::Quote(port) + " after host")};
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      return {{}, cause::Error::Plain("invalid port " + cause::Quote(port) + " after host")};
    }
  }
  return Unescape(host, Part::kHost);
}

// The scheme and the rest of a text; no scheme when the text does not begin with one.
cause::Error SplitScheme(std::string_view text, std::string* scheme, std::string_view* rest) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A scheme must start with a letter; "1a:b" therefore has none and the whole text goes on as
      // the rest.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return cause::Error::Plain("missing protocol scheme");
      *scheme = cause::Lower(text.substr(0, i));
      *rest = text.substr(i + 1);
      return {};
    }
    break;
  }
  scheme->clear();
  *rest = text;
  return {};
}

// Keeps the raw text only when encoding the decoded one would not reproduce it. "/a%20b" needs no
// raw copy, whereas "/a%2Fb" decodes to "/a/b", encodes as "/a/b" and would lose its escaped
// slash.
cause::Error SetEscaped(std::string_view raw, Part part, std::string* decoded, std::string* kept_raw) {
  auto d = Unescape(raw, part);
  if (d.err) return d.err;
  *decoded = std::move(d.value);
  *kept_raw = Escape(*decoded, part) == raw ? std::string() : std::string(raw);
  return {};
}

cause::Error Parse(std::string_view text, URI* uri) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return cause::Error::Plain("net/url: invalid control character in URL");
    }
  }
  std::string_view rest;
  if (cause::Error err = SplitScheme(text, &uri->scheme, &rest)) return err;
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    uri->force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    uri->raw_query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!uri->scheme.empty()) {
      // A scheme without a slash after it, as in "mailto:x", has no authority or path; the
      // remainder is kept undecoded and parsing ends here.
      uri->opaque = rest;
      return {};
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return cause::Error::Plain("first path segment in URL cannot contain colon");
    }
  }
  if ((!uri->scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
    if (host.err) return host.err;
    uri->host = std::move(host.value);
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return cause::Error::Plain("net/url: invalid userinfo");
      // The pieces are decoded only to find bad escapes; user keeps the escaped text, and String
      // writes it out without encoding it again.
      for (std::string_view piece : cause::Split(userinfo, ':')) {
        auto decoded = Unescape(piece, Part::kUserPassword);
        if (decoded.err) return decoded.err;
      }
      uri->user = std::string(userinfo);
    }
  } else if (!uri->scheme.empty() && rest.starts_with("/")) {
    uri->omit_host = true;
  }
  return SetEscaped(rest, Part::kPath, &uri->path, &uri->raw_path);
}

}  // namespace

std::string URI::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Part::kPath)) {
    auto decoded = Unescape(raw_path, Part::kPath);
    // The raw form counts only while it still decodes to path, so code that changes path alone
    // gets a fresh encoding instead of the old text.
    if (!decoded.err && decoded.value == path) return raw_path;
  }
  // Escape would turn this path into "%2A".
  if (path == "*") return "*";
  return Escape(path, Part::kPath);
}

std::string URI::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Part::kFragment)) {
    auto decoded = Unescape(raw_fragment, Part::kFragment);
    if (!decoded.err && decoded.value == fragment) return raw_fragment;
  }
  return Escape(fragment, Part::kFragment);
}

std::string URI::String() const {
  std::string out;
  if (!opaque.empty()) {
    out = scheme + ":" + opaque;
  } else {
    if (!scheme.empty()) out = scheme + ":";
    if ((!scheme.empty() || !host.empty() || user) && !(omit_host && host.empty() && !user)) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) out += *user + "@";
      if (!host.empty()) out += Escape(host, Part::kHost);
    }
    std::string escaped = EscapedPath();
    // Without the slash, host "a.com" and path "b" would run together as "a.comb".
    if (!escaped.empty() && escaped[0] != '/' && !host.empty()) out += "/";
    // A relative path such as "1a:b" would be refused by Parse for the colon in its first segment;
    // "./1a:b" is read back as a path.
    if (out.empty() && escaped.substr(0, escaped.find('/')).find(':') != std::string::npos) out += "./";
    out += escaped;
  }
  if (force_query || !raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + EscapedFragment();
  return out;
}

cause::Result<URI> ParseURI(std::string_view text) {
  std::string_view main = text;
  std::string_view fragment;
  bool has_fragment = false;
  // The fragment is cut off first, so a "?" or ":" inside it is not mistaken for a query or a
  // scheme.
  if (size_t hash = text.find('#'); hash != std::string_view::npos) {
    main = text.substr(0, hash);
    fragment = text.substr(hash + 1);
    has_fragment = true;
  }
  URI uri;
  if (cause::Error err = Parse(main, &uri)) {
    return {{}, cause::Error::Plain("parse " + cause::Quote(main) + ": " + err.Text())};
  }
  if (has_fragment && !fragment.empty()) {
    if (cause::Error err = SetEscaped(fragment, Part::kFragment, &uri.fragment, &uri.raw_fragment)) {
      return {{}, cause::Error::Plain("parse " + cause::Quote(text) + ": " + err.Text())};
    }
  }
  return {std::move(uri), {}};
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  for (std::string_view pair : cause::Split(query, '&')) {
    // Pairs that are empty, contain ";" or fail to decode are dropped without an error, and the
    // others are still read.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // With no "=", eq is npos and the whole pair is the key with an empty value. Only the first
    // "=" splits, so "a=1=2" gives "a" the value "1=2".
    auto key = Unescape(pair.substr(0, eq), Part::kQueryComponent);
    if (key.err) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1),
                          Part::kQueryComponent);
    if (value.err) continue;
    // Repeated keys collect their values in the order of the text: "a=1&a=2" gives "1", then "2".
    values[key.value].push_back(std::move(value.value));
  }
  return values;
}

std::string QueryEscape(std::string_view s) { return Escape(s, Part::kQueryComponent); }

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    std::string escaped_key = QueryEscape(key);
    // One "key=value" is written per value, so a key whose list is empty leaves no trace in the
    // text.
    for (const std::string& value : list) {
      if (!out.empty()) out.push_back('&');
      out += escaped_key;
      out.push_back('=');
      out += QueryEscape(value);
    }
  }
  return out;
}

}  // namespace mesh::types
