// The settings reader and the run mode.
//
// Settings come from environment variables; most accept several forms of one key, tried in a fixed
// order, and the first that is set and not empty wins. The run mode is a bit set read from the
// run-mode setting unless the program sets it first.
//
// A text that a reader cannot use gives way to its fallback, and the reader notes the refusal
// (NoteRefused): the key, the text given, what was wanted and the value used instead. This folder
// lies below the logger, so it only keeps the notes; the logger, once started, takes them
// (ReportRefusalsTo) and writes one warn line for each, the notes made before its start first.
// A key and text are noted once per process, however often the setting is read.
//
// Thread-safe, given that the environment is changed only before other threads start (and by
// tests that run alone). The refusal notes are guarded by one mutex of their own, which is never
// held while the reporter runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mesh::macro {

// The first of keys whose variable is set and not empty, else dft.
std::string Env(std::string_view dft, std::initializer_list<std::string_view> keys);

// The first of keys whose variable is set and not empty, and its text; an empty key when none is.
struct EnvEntry {
  std::string_view key;
  std::string text;
};
EnvEntry FirstEnv(std::initializer_list<std::string_view> keys);

// A setting's text that its reader could not use.
struct Refusal {
  std::string key;     // the key form that gave the text
  std::string given;   // the text
  std::string wanted;  // what the reader takes, e.g. "a whole number from 1 to 64"
  std::string used;    // the value used in its place
};
using RefusalReporter = void (*)(const Refusal&);

// Notes a refusal: handed to the reporter at once when one is set, else kept until one is. The
// same key and text are noted once; later notes of them do nothing.
void NoteRefused(Refusal refusal);
// From now on refusals go to reporter (null: they are kept again); the ones kept so far go to it
// first, in the order they were noted, on the calling thread.
void ReportRefusalsTo(RefusalReporter reporter);

// Reads text as a signed decimal 64-bit integer: an optional sign, then digits, nothing else.
bool ParseInt64(std::string_view text, int64_t* out);

// The whole number of the first of keys that is set and not empty, when it lies in [min, max];
// else dft (unset, not a number, or out of range). A text that is not such a number is noted as
// refused (NoteRefused).
int64_t EnvInt(int64_t dft, int64_t min, int64_t max, std::initializer_list<std::string_view> keys);

// A run-mode bit set.
class Modes {
 public:
  constexpr Modes() = default;
  constexpr explicit Modes(int64_t bits) : bits_(bits) {}
  constexpr int64_t Bits() const { return bits_; }
  constexpr Modes operator|(Modes o) const { return Modes(bits_ | o.bits_); }
  constexpr bool operator==(const Modes&) const = default;
  // Every bit of this mode is set in the process run mode; a zero mode is always enabled.
  bool Enable() const;
  // Every bit of this mode is set in x.
  constexpr bool EnableWith(int64_t x) const { return (bits_ & x) == bits_; }

 private:
  int64_t bits_ = 0;
};

inline constexpr Modes Failfast{2};
inline constexpr Modes JsonLogFormat{8};
inline constexpr Modes NoStdColor{1024};
inline constexpr Modes Isolate{0x80000};
inline constexpr Modes Debug{0x100000};
inline constexpr Modes MeshNoRewrite{0x200000};
inline constexpr Modes FixedSidecar{0x400000};

// The process run mode: the run-mode setting (default Failfast|JsonLogFormat, 10) unless SetMode
// replaced it; a setting that is not a decimal number is noted as refused. A setting of 0 is read
// again at every use.
Modes GetMode();
// Replaces the process run mode.
void SetMode(Modes m);

// Raw texts of the settings, each the first set form of its keys or the getter's default.
std::string Mode();
std::string Name();
std::string Runtime();
std::string Address();
std::string Direct();
std::string Subset();
std::string MGroup();
std::string MASK();
std::string Proxy();
std::string MDC();
std::string SPA();
std::string TCP();
std::string CRuntime();
std::string LHome();
// The raw texts of Runtime and TCP with the key form that gave each (empty for the default), for
// the refusals of what they hold.
EnvEntry RuntimeEntry();
EnvEntry TCPEntry();

}  // namespace mesh::macro
