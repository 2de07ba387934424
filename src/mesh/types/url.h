// Address URLs: address lists that may name several hosts, and parsed addresses with one-letter
// query options.
//
// A `URC` is an address list as text: a scheme, "://", one or more "host:port" entries joined by
// ",", then an optional path and query ("grpc://a:1,b:2/x?s=1"); a list without a scheme takes
// "https://". A `URL` is such an address parsed, with sixteen options read from its query and
// written back into it. The system carries the options for the hosting program; it reads none.
//
// Thread-safe: values; one task owns a URL at a time (its text operations rewrite the held query).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/macro/context.h"
#include "mesh/types/uri.h"

namespace mesh::types {

// Parses text, putting scheme + "://" in front when the text has no "://" or when what stands
// before its first "://" is not made of letters, digits and "_" only.
cause::Result<URI> FormatURLWithSchema(std::string_view text, std::string_view scheme);

class URC;

class URL {
 public:
  URL() = default;

  // The text of the address with the options in its query; the given text when it did not parse.
  std::string String() const;
  // The parsed address with its query rewritten from the options (non-empty options set their
  // key to their one value, empty ones remove it; other parameters stay, keys in ascending
  // order). The URL keeps the rewritten query. Absent when the text did not parse.
  std::optional<URI> Uri() const;
  // String as an address list.
  URC AsURC() const;
  // The text of the address without any query. The held address is not changed.
  std::string NQ() const;
  // Replace the host or the scheme of the parsed address and the text with it; without a parsed
  // address they change nothing.
  URL& SetHost(std::string_view host);
  URL& SetSchema(std::string_view scheme);

  // The options: query keys s, g, p, k, v, d, t, h, e, c, w, f, o, l, i and db.
  URL& SetS(std::string v) { return Set(&URL::subset_, std::move(v)); }
  URL& SetG(std::string v) { return Set(&URL::group_, std::move(v)); }
  URL& SetP(std::string v) { return Set(&URL::proxy_, std::move(v)); }
  URL& SetK(std::string v) { return Set(&URL::skip_, std::move(v)); }
  URL& SetV(std::string v) { return Set(&URL::version_, std::move(v)); }
  URL& SetD(std::string v) { return Set(&URL::domain_, std::move(v)); }
  URL& SetT(std::string v) { return Set(&URL::tensor_, std::move(v)); }
  URL& SetH(std::string v) { return Set(&URL::http_, std::move(v)); }
  URL& SetE(std::string v) { return Set(&URL::secure_, std::move(v)); }
  URL& SetC(std::string v) { return Set(&URL::cryptor_, std::move(v)); }
  URL& SetW(std::string v) { return Set(&URL::vip_, std::move(v)); }
  URL& SetF(std::string v) { return Set(&URL::fido_, std::move(v)); }
  URL& SetO(std::string v) { return Set(&URL::oneway_, std::move(v)); }
  URL& SetL(std::string v) { return Set(&URL::length_, std::move(v)); }
  URL& SetI(std::string v) { return Set(&URL::sni_, std::move(v)); }
  URL& SetDB(std::string v) { return Set(&URL::dbt_, std::move(v)); }
  const std::string& GetS() const { return subset_; }
  const std::string& GetG() const { return group_; }
  const std::string& GetP() const { return proxy_; }
  const std::string& GetK() const { return skip_; }
  const std::string& GetV() const { return version_; }
  const std::string& GetD() const { return domain_; }
  const std::string& GetT() const { return tensor_; }
  const std::string& GetH() const { return http_; }
  const std::string& GetE() const { return secure_; }
  const std::string& GetC() const { return cryptor_; }
  const std::string& GetW() const { return vip_; }
  const std::string& GetF() const { return fido_; }
  const std::string& GetO() const { return oneway_; }
  const std::string& GetL() const { return length_; }
  const std::string& GetI() const { return sni_; }
  const std::string& GetDB() const { return dbt_; }

  // Sets the parameter to the one value, or removes it when the value is empty.
  static void Force(QueryValues& query, const std::string& name, const std::string& value);

 private:
  friend URL ParseURL(const macro::ContextPtr& ctx, std::string_view text);
  friend URL FromURL(const std::optional<URI>& uri);

  URL& Set(std::string URL::*option, std::string v) {
    this->*option = std::move(v);
    return *this;
  }
  // The held address with the options written into its query.
  URI Rewritten(const URI& uri) const;

  std::string raw_;
  mutable std::optional<URI> uri_;
  std::string subset_, group_, proxy_, skip_, version_, domain_, tensor_, http_, secure_, cryptor_, vip_,
      fido_, oneway_, length_, sni_, dbt_;
};

// FormatURLWithSchema(text, "https"). On failure logs "Parse url %s, %s" at error level and gives
// a URL that holds only the text.
URL ParseURL(const macro::ContextPtr& ctx, std::string_view text);
// A URL of a parsed address, with each option the first value of its query key; absent gives an
// empty URL.
URL FromURL(const std::optional<URI>& uri);

// An address list as text.
class URC {
 public:
  URC() = default;
  explicit URC(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  URL Url(const macro::ContextPtr& ctx) const { return ParseURL(ctx, text_); }
  // The "host:port" entries. A text that does not parse logs "Parse %s, %s" at error level and
  // gives itself as the one entry.
  std::vector<std::string> Addrs() const;
  // One address text per entry: the parsed address with that entry as its host. The scheme put
  // in front of a list without one is taken out again.
  std::vector<std::string> Members() const;
  // The members but the last, and the last; fewer than two: all members and none.
  std::pair<std::vector<std::string>, std::vector<std::string>> Failover() const;
  // The host of each entry, without its port.
  std::vector<std::string> IPv() const;

 private:
  std::string text_;
};

}  // namespace mesh::types
