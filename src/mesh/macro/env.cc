// The settings reader and the run mode.
#include "mesh/macro/env.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh/cause/format.h"
#include "mesh/macro/once.h"

namespace mesh::macro {
namespace {

// The refusals noted so far, and where they go.
struct Refusals {
  // Taken just long enough to read or change the fields below; it is free again before a reporter
  // runs, so a reporter may itself note a refusal without deadlock.
  std::mutex mu;
  // Guarded by mu.
  std::set<std::pair<std::string, std::string>> noted;  // key and text
  std::vector<Refusal> kept;                            // noted while no reporter was set
  RefusalReporter reporter = nullptr;
};

// The record is allocated on first use and never deleted, so code that runs during static
// destruction can still note a refusal.
Refusals& ProcessRefusals() {
  static auto* refusals = new Refusals();
  return *refusals;
}

// What EnvInt takes, in words.
std::string WholeNumberIn(int64_t min, int64_t max) {
  // A max of the largest int64_t means the caller set no upper limit, so the text leaves it out
  // rather than print a 19-digit number.
  if (max == std::numeric_limits<int64_t>::max()) return cause::Sprintf("a whole number of at least %d", min);
  return cause::Sprintf("a whole number from %d to %d", min, max);
}

}  // namespace

EnvEntry FirstEnv(std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // getenv needs a terminated string and a string_view does not promise one, hence the copy.
    const char* v = std::getenv(std::string(key).c_str());
    // The returned key is a view of the caller's characters, which must outlive the entry; string
    // literals do. The text is a copy.
    if (v != nullptr && *v != '\0') return {key, v};
  }
  return {};
}

std::string Env(std::string_view dft, std::initializer_list<std::string_view> keys) {
  EnvEntry entry = FirstEnv(keys);
  // The empty key is what marks "none found".
  return entry.key.empty() ? std::string(dft) : std::move(entry.text);
}

void NoteRefused(Refusal refusal) {
  Refusals& r = ProcessRefusals();
  RefusalReporter reporter = nullptr;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // The set copies key and text, so refusal is still whole for the move or the call below. The
    // pair is recorded even when no reporter is set, so a kept note is not kept twice.
    if (!r.noted.emplace(refusal.key, refusal.given).second) return;
    reporter = r.reporter;
    if (reporter == nullptr) {
      r.kept.push_back(std::move(refusal));
      return;
    }
  }
  // Runs on the copied pointer after the lock is released, so a reporter replaced in the meantime
  // may still receive this one call.
  reporter(refusal);
}

void ReportRefusalsTo(RefusalReporter reporter) {
  Refusals& r = ProcessRefusals();
  std::vector<Refusal> kept;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.reporter = reporter;
    // The swap empties the kept list under the lock, so two callers cannot both deliver the same
    // note. With a null reporter the local list stays empty and the loop below calls nothing.
    if (reporter != nullptr) kept.swap(r.kept);
  }
  for (const Refusal& refusal : kept) reporter(refusal);
}

bool ParseInt64(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  size_t start = text[0] == '+' || text[0] == '-' ? 1 : 0;
  // A sign alone is not a number.
  if (start == text.size()) return false;
  for (size_t i = start; i < text.size(); ++i) {
    // This check must come before the '+' is dropped: "+-5" would otherwise become "-5", which
    // from_chars accepts.
    if (text[i] < '0' || text[i] > '9') return false;
  }
  // from_chars takes a leading '-' but not '+'.
  std::string_view digits = text[0] == '+' ? text.substr(1) : text;
  int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits that do not fit end here: "9223372036854775808" is one above the maximum and gives an
  // error code. On any failure *out keeps its old value.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return false;
  *out = v;
  return true;
}

int64_t EnvInt(int64_t dft, int64_t min, int64_t max, std::initializer_list<std::string_view> keys) {
  const EnvEntry entry = FirstEnv(keys);
  if (entry.key.empty()) return dft;
  int64_t n = 0;
  // Both bounds are inclusive. With dft 10, min 1 and max 64, "64" is returned, while "65" parses
  // but is noted as refused and gives 10. dft itself is not checked against the bounds.
  if (ParseInt64(entry.text, &n) && n >= min && n <= max) return n;
  NoteRefused({std::string(entry.key), entry.text, WholeNumberIn(min, max), std::to_string(dft)});
  return dft;
}

namespace {

// Shared by the parsed mode and the raw text of Mode(), so both look at the same keys in the same
// order.
EnvEntry ModeEntry() { return FirstEnv({"MESH_MODE", "MESH-MODE", "mesh.mode", "mesh_mode"}); }

Once<int64_t>& ModeOnce() {
  static auto* mode = new Once<int64_t>([] {
    // Once runs this without its lock, and racing first calls may each run it; NoteRefused drops
    // the repeated note.
    const EnvEntry entry = ModeEntry();
    int64_t v = 0;
    if (ParseInt64(entry.text, &v)) return v;
    const int64_t dft = (JsonLogFormat | Failfast).Bits();
    // An unset mode also fails to parse, as its text is empty; the key tells that ordinary case
    // from a text worth noting.
    if (!entry.key.empty()) {
      NoteRefused({std::string(entry.key), entry.text, "a decimal run-mode bit set", std::to_string(dft)});
    }
    return dft;
  });
  return *mode;
}

}  // namespace

Modes GetMode() { return Modes(ModeOnce().Get()); }
// A non-zero mode set before the first GetMode keeps the environment from being read for it at
// all.
void SetMode(Modes m) { ModeOnce().Set(m.Bits()); }
// With the default mode 10, Failfast (2) is enabled because 10 & 2 is 2, while Debug is not.
bool Modes::Enable() const { return EnableWith(GetMode().Bits()); }

// Reads the environment anew, so it does not show a mode given to SetMode.
std::string Mode() { return ModeEntry().text; }
std::string Name() {
  return Env("mesh", {"MESH_NAME", "MESH-NAME", "MESH.NAME", "mesh_name", "mesh-name", "mesh.name"});
}
EnvEntry RuntimeEntry() {
  return FirstEnv({"MESH_RUNTIME", "MESH-RUNTIME", "mesh_runtime", "mesh.runtime", "mesh-runtime"});
}
std::string Runtime() { return RuntimeEntry().text; }
std::string Address() {
  return Env("127.0.0.1", {"MESH_ADDRESS", "MESH-ADDRESS", "mesh_address", "mesh.address", "mesh-address"});
}
std::string Direct() { return Env("", {"MESH_DIRECT", "MESH-DIRECT", "mesh.direct", "mesh_direct"}); }
std::string Subset() { return Env("", {"MESH_SUBSET", "MESH-SUBSET", "mesh.subset", "mesh_subset"}); }
std::string MGroup() { return Env("", {"MESH_GROUP", "MESH-GROUP", "mesh.group", "mesh_group"}); }
std::string MASK() {
  // The fifth key repeats the first and the last three are spelt "wask": both as deployed.
  return Env("", {"MESH_MASK", "MESH-MASK", "mesh.mask", "mesh-mask", "MESH_MASK", "MESH-WASK", "mesh.wask",
                  "mesh-wask"});
}
std::string Proxy() { return Env("", {"MESH_PROXY", "mesh_proxy", "mesh.proxy", "MESH-PROXY"}); }
std::string MDC() {
  return Env("", {"MESH_MDC", "MESH-MDC", "MESH.MDC", "mesh_mdc", "mesh-mdc", "mesh.mdc"});
}
std::string SPA() {
  std::string v = Env("", {"MESH_SPA", "MESH-SPA", "MESH.SPA", "mesh_spa", "mesh-spa", "mesh.spa"});
  // Every key form of this setting is tried before the first form of the runtime setting.
  return v.empty() ? Runtime() : v;
}
EnvEntry TCPEntry() {
  EnvEntry entry = FirstEnv(
      {"MESH_SIDECAR", "MESH-SIDECAR", "MESH.SIDECAR", "mesh_sidecar", "mesh-sidecar", "mesh.sidecar"});
  // Fills in the text alone; the key stays empty, so a caller can tell the built-in list from a
  // configured one.
  if (entry.key.empty())
    entry.text = "zuvado=tcp://0.0.0.0:7301,vedaz=tcp://0.0.0.0:7302,zazovav=tcp://0.0.0.0:7303";
  return entry;
}
std::string TCP() { return TCPEntry().text; }
std::string CRuntime() {
  return Env("", {"MESH_CRUNTIME", "MESH-CRUNTIME", "mesh_cruntime", "mesh.cruntime", "mesh-cruntime"});
}
std::string LHome() {
  return Env("", {"MESH_LOG", "MESH-LOG", "MESH.LOG", "mesh_log", "mesh-log", "mesh.log"});
}

}  // namespace mesh::macro
