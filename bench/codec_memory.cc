// Peak memory of the text readers: decodes one large document into a Location (which ignores all
// of it) and prints the resident memory the read took, against the input's size.
//
//   codec_memory <yaml|toml|xml|json> <keys|flow|list|anchored|inline> [max-ratio]
//
//   keys:     10^6 keys of a block mapping (YAML), of a table (TOML), 10^6 elements (XML), an
//             object (JSON); about 16 MB.
//   flow:     the same keys as one JSON object read as YAML.
//   list:     a list of 10^6 short items (a block sequence in YAML, an array elsewhere); about
//             4 MB.
//   anchored: the YAML keys held under an anchor and used once more by an alias.
//   inline:   a one-line YAML flow list of 10^6 items as the item of a block sequence; about 2 MB.
//
// Peak growth is the highest resident size during the read less the resident size before it (the
// input already built), as getrusage reports it; the ratio is (input + growth) / input, the whole
// memory the read holds at its peak. With max-ratio the program exits 1 when the ratio is higher.
// Run each case in a process of its own (bench/codec_memory.sh runs them all).
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "mesh/codec/text_codecs.h"
#include "mesh/types/identity.h"

namespace {

constexpr int kCount = 1000000;

// The resident size now, in bytes (from /proc/self/statm).
long ResidentNow() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

long PeakResident() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024;
}

// Builds the input; reserves first so that growing it leaves no higher peak behind.
std::string Input(const std::string& format, const std::string& shape) {
  std::string out;
  char line[64];
  auto fill = [&](size_t reserve, auto&& each, const char* head = "", const char* tail = "") {
    out.reserve(reserve);
    out += head;
    for (int i = 0; i < kCount; ++i) {
      int n = each(i);
      out.append(line, static_cast<size_t>(n));
    }
    out += tail;
  };
  const size_t big = 17u * kCount + 64, small = 5u * kCount + 64;
  if (shape == "keys" && (format == "yaml" || format == "toml")) {
    const char* form = format == "yaml" ? "k%06d: v%05d\n" : "k%06d = 'v%05d'\n";
    fill(big, [&](int i) { return std::snprintf(line, sizeof line, form, i, i % 100000); });
  } else if (shape == "anchored" && format == "yaml") {
    fill(
        big, [&](int i) { return std::snprintf(line, sizeof line, "  k%06d: v%05d\n", i, i % 100000); },
        "a: &big\n", "b: *big\n");
  } else if ((shape == "keys" || shape == "flow") && (format == "json" || format == "yaml")) {
    fill(
        big,
        [&](int i) {
          return std::snprintf(line, sizeof line, "%s\"k%06d\":\"%05d\"", i ? "," : "", i, i % 100000);
        },
        "{", "}");
  } else if (shape == "keys" && format == "xml") {
    fill(
        big,
        [&](int i) { return std::snprintf(line, sizeof line, "<k%06d>%d</k%06d>", i % 10, i % 10, i % 10); },
        "<Location>", "</Location>");
  } else if (shape == "list" && format == "yaml") {
    fill(small, [&](int) { return std::snprintf(line, sizeof line, "- a\n"); });
  } else if (shape == "inline" && format == "yaml") {
    fill(
        small, [&](int i) { return std::snprintf(line, sizeof line, "%sa", i ? "," : ""); }, "items:\n  - [",
        "]\n");
  } else if (shape == "list" && format == "toml") {
    fill(
        small, [&](int i) { return std::snprintf(line, sizeof line, "%s1", i ? "," : ""); }, "a = [", "]\n");
  } else if (shape == "list" && format == "xml") {
    fill(
        small, [&](int) { return std::snprintf(line, sizeof line, "<a/>"); }, "<Location>", "</Location>");
  } else if (shape == "list" && format == "json") {
    fill(
        small, [&](int i) { return std::snprintf(line, sizeof line, "%s1", i ? "," : ""); }, "{\"a\":[",
        "]}");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <yaml|toml|xml|json> <keys|flow|list|anchored|inline> [max-ratio]\n",
                 argv[0]);
    return 2;
  }
  const std::string format = argv[1], shape = argv[2];
  const double max_ratio = argc > 3 ? std::atof(argv[3]) : 0;
  const std::string input = Input(format, shape);
  if (input.empty()) {
    std::fprintf(stderr, "no %s input of shape %s\n", format.c_str(), shape.c_str());
    return 2;
  }
  using namespace mesh;
  types::Location location;
  codec::Target target{macro::TypeOf<types::Location>(), &location, {}, {}};
  const long before = std::max(ResidentNow(), PeakResident());
  cause::Error err;
  if (format == "yaml")
    err = codec::ReadYaml(input, target);
  else if (format == "toml")
    err = codec::ReadToml(input, target);
  else if (format == "xml")
    err = codec::ReadXml(input, target);
  else
    err = codec::Json().DecodeString(input, macro::Any::Ref(&location)).err;
  const long growth = PeakResident() - before;
  const double mb = 1024.0 * 1024.0;
  const double ratio =
      (static_cast<double>(input.size()) + static_cast<double>(growth)) / static_cast<double>(input.size());
  std::printf("%-5s %-9s input %7.1f MB  peak growth %8.1f MB  ratio %6.2f%s\n", format.c_str(),
              shape.c_str(), static_cast<double>(input.size()) / mb, static_cast<double>(growth) / mb, ratio,
              err ? "  (read failed)" : "");
  return max_ratio > 0 && ratio > max_ratio ? 1 : 0;
}
