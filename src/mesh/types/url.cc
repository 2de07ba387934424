// Address URLs: address lists that may name several hosts, and parsed addresses with one-letter
// query options.
#include "mesh/types/url.h"

#include "mesh/cause/strings.h"
#include "mesh/log/log.h"

namespace mesh::types {

cause::Result<URI> FormatURLWithSchema(std::string_view text, std::string_view scheme) {
  size_t sep = text.find("://");
  bool keep = false;
  if (sep != std::string_view::npos && sep > 0) {
    keep = true;
    for (char c : text.substr(0, sep)) {
      bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) keep = false;
    }
  }
  if (keep) return ParseURI(text);
  return ParseURI(std::string(scheme) + "://" + std::string(text));
}

URL FromURL(const std::optional<URI>& uri) {
  URL url;
  if (!uri) return url;
  url.raw_ = uri->String();
  url.uri_ = uri;
  QueryValues query = ParseQuery(uri->raw_query);
  // A missing key and a key with an empty value both read as empty, so Rewritten later drops "s="
  // from the query.
  auto first = [&](const char* key) {
    auto it = query.find(key);
    return it == query.end() || it->second.empty() ? std::string() : it->second.front();
  };
  url.subset_ = first("s");
  url.group_ = first("g");
  url.proxy_ = first("p");
  url.skip_ = first("k");
  url.version_ = first("v");
  url.domain_ = first("d");
  url.tensor_ = first("t");
  url.http_ = first("h");
  url.secure_ = first("e");
  url.cryptor_ = first("c");
  url.vip_ = first("w");
  url.fido_ = first("f");
  url.oneway_ = first("o");
  url.length_ = first("l");
  url.sni_ = first("i");
  url.dbt_ = first("db");
  return url;
}

URL ParseURL(const macro::ContextPtr& ctx, std::string_view text) {
  auto uri = FormatURLWithSchema(text, "https");
  if (uri.err) {
    log::Error(ctx, "Parse url %s, %s", text, uri.err.Text());
    URL url;
    // With uri_ left absent, String and NQ give this text back, and options set afterwards do not
    // show in it.
    url.raw_ = text;
    return url;
  }
  return FromURL(uri.value);
}

void URL::Force(QueryValues& query, const std::string& name, const std::string& value) {
  if (value.empty()) {
    query.erase(name);
  } else {
    // Replaces the whole list of values: "s=1&s=2" is read as "1" and written back as "s=1".
    query[name] = {value};
  }
}

// The keys here must match those FromURL reads: a key only read there would keep its old value in
// the text after its setter ran. Pairs that ParseQuery skips are lost from the new query.
URI URL::Rewritten(const URI& uri) const {
  QueryValues query = ParseQuery(uri.raw_query);
  Force(query, "s", subset_);
  Force(query, "p", proxy_);
  Force(query, "k", skip_);
  Force(query, "v", version_);
  Force(query, "d", domain_);
  Force(query, "t", tensor_);
  Force(query, "h", http_);
  Force(query, "e", secure_);
  Force(query, "c", cryptor_);
  Force(query, "w", vip_);
  Force(query, "f", fido_);
  Force(query, "o", oneway_);
  Force(query, "l", length_);
  Force(query, "g", group_);
  Force(query, "i", sni_);
  Force(query, "db", dbt_);
  URI out = uri;
  out.raw_query = EncodeQuery(query);
  return out;
}

std::optional<URI> URL::Uri() const {
  if (!uri_) return std::nullopt;
  // Writes the mutable uri_ from a const method, so String and AsURC change the held query too.
  // Repeating the call with the same options gives the same query.
  uri_ = Rewritten(*uri_);
  return uri_;
}

std::string URL::String() const {
  std::optional<URI> uri = Uri();
  return uri ? uri->String() : raw_;
}

URC URL::AsURC() const { return URC(String()); }

std::string URL::NQ() const {
  if (!uri_) return raw_;
  URI copy = *uri_;
  copy.raw_query.clear();
  // Without this, an address that ended in a bare "?" would keep it.
  copy.force_query = false;
  return copy.String();
}

URL& URL::SetHost(std::string_view host) {
  if (uri_) {
    uri_->host = host;
    raw_ = uri_->String();
  }
  return *this;
}

URL& URL::SetSchema(std::string_view scheme) {
  if (uri_) {
    uri_->scheme = scheme;
    raw_ = uri_->String();
  }
  return *this;
}

namespace {

// The parsed list, or (logged) nothing.
std::optional<URI> ParseList(const std::string& text) {
  auto uri = FormatURLWithSchema(text, "https");
  if (uri.err) {
    log::Error0("Parse %s, %s", text, uri.err.Text());
    return std::nullopt;
  }
  return std::move(uri.value);
}

std::vector<std::string> Entries(const URI& uri) {
  std::vector<std::string> entries;
  // Copies each piece, as the views point into uri.host and the callers' URI ends before the
  // entries are used.
  for (std::string_view entry : cause::Split(uri.host, ',')) entries.emplace_back(entry);
  return entries;
}

void RemoveAll(std::string& text, const std::string& what) {
  // The search resumes at the same place because erasing moves the rest of the text there. An
  // empty what would never end the loop.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at))
    text.erase(at, what.size());
}

}  // namespace

std::vector<std::string> URC::Addrs() const {
  std::optional<URI> uri = ParseList(text_);
  if (!uri) return {text_};
  return Entries(*uri);
}

std::vector<std::string> URC::Members() const {
  std::optional<URI> uri = ParseList(text_);
  if (!uri) return {text_};
  std::vector<std::string> members;
  const bool own_scheme = text_.starts_with(uri->scheme);
  for (const std::string& entry : Entries(*uri)) {
    URI member = *uri;
    member.host = entry;
    std::string text = member.String();
    if (!own_scheme) RemoveAll(text, uri->scheme + "://");
    members.push_back(std::move(text));
  }
  return members;
}

std::pair<std::vector<std::string>, std::vector<std::string>> URC::Failover() const {
  std::vector<std::string> members = Members();
  if (members.size() < 2) return {std::move(members), {}};
  // Copied before pop_back removes it: "a:1,b:2,c:3" gives "a:1" and "b:2", then "c:3" as the
  // backup.
  std::vector<std::string> backup{members.back()};
  members.pop_back();
  return {std::move(members), std::move(backup)};
}

std::vector<std::string> URC::IPv() const {
  std::vector<std::string> hosts;
  // An entry without ":" is taken whole, since find gives npos and substr then runs to the end.
  for (const std::string& entry : Addrs()) hosts.push_back(entry.substr(0, entry.find(':')));
  return hosts;
}

}  // namespace mesh::types
