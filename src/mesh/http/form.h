// Forms: the query and URL-encoded bodies as values by name, and the mapping of form values onto
// records by field name.
//
// Mapping walks the target's fields in declaration order (embedded records inline, references
// made when something is set through them). A field takes the values under its "form" tag's
// name, else under its field name: a list takes every value, a fixed array exactly as many as
// its length, any other field the first value. A field tagged form:"-" is left alone; the option
// "default=text" stands in for a missing name. Texts convert by the field's type (the syntax
// and range errors of the integer, float, boolean and duration readers); records and maps read
// the text as JSON; a point in time takes RFC 3339 unless its "time_format" tag says otherwise.
//
// Thread-safe: pure functions.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/cause/error.h"
#include "mesh/http/multipart.h"
#include "mesh/http/request.h"
#include "mesh/macro/any.h"

namespace mesh::http {

// Form values by name, each name's values in the order given.
using FormValues = std::map<std::string, std::vector<std::string>>;

// Fixed error texts.
extern const std::string_view kUnknownType;            // "unknown type"
extern const std::string_view kConvertMapStringSlice;  // "can not convert to map slices of strings"
extern const std::string_view kConvertToMapString;     // "can not convert to map of strings"
extern const std::string_view kMultiFileHeader;        // the field cannot take an uploaded file
extern const std::string_view kMultiFileHeaderLen;     // a fixed array's length is not the files'

// The most of a URL-encoded body that ParseForm reads ("http: POST too large" beyond).
inline constexpr uint64_t kMaxFormBody = 10 << 20;

// "%41b+c" -> "Ab c"; fails with `invalid URL escape "%zz"`.
cause::Result<std::string> QueryUnescape(std::string_view text);
// Adds the pairs of "a=1&b=2&a=3" to values; pairs that fail to unescape, or that hold a ";"
// ("invalid semicolon separator in query"), are left out and the first failure is returned.
cause::Error ParseQuery(std::string_view text, FormValues& values);
// The request's form: for POST, PUT and PATCH with an "application/x-www-form-urlencoded" body,
// the body's values, then the query's values; the first failure is returned with what parsed.
cause::Result<FormValues> ParseForm(const Request& request);

// Fills target from values: a map from text to text takes each name's last value, a map from text
// to lists of texts every value; anything else is mapped by field name (see above).
cause::Error MapForm(const macro::Any& target, const FormValues& values);
// Fills target from a multipart form: fields of uploaded-file types (FileHeader, references to
// it, lists of either) take the files under their name, other fields the values.
cause::Error MapMultipart(const macro::Any& target, const MultipartForm& form);

// The conversion of one text into an object of type t (integers, floats, booleans, texts,
// durations, points in time, records and maps as JSON); other types fail with kUnknownType.
// The field, when given, supplies time tags.
cause::Error SetWithProperType(std::string_view text, const macro::Type* t, void* obj,
                               const macro::FieldInfo* field = nullptr);

// A duration text such as "1h30m" or "-2.5s" in nanoseconds ("ns", "us", "µs", "ms", "s", "m",
// "h"); fails with `time: invalid duration "x"` and the other texts of the duration reader.
cause::Result<int64_t> ParseDuration(std::string_view text);

}  // namespace mesh::http
