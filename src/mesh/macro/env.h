// The settings reader and the run mode.
//
// Settings come from environment variables; most accept several forms of one key, tried in a fixed
// order, and the first that is set and not empty wins. The run mode is a bit set read from the
// run-mode setting unless the program sets it first.
//
// Thread-safe, given that the environment is changed only before other threads start (and by
// tests that run alone).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace mesh::macro {

// The first of keys whose variable is set and not empty, else dft.
std::string Env(std::string_view dft, std::initializer_list<std::string_view> keys);

// Reads text as a signed decimal 64-bit integer: an optional sign, then digits, nothing else.
bool ParseInt64(std::string_view text, int64_t* out);

// The whole number of the first of keys that is set and not empty, when it lies in [min, max];
// else dft (unset, not a number, or out of range).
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
// replaced it. A setting of 0 is read again at every use.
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

}  // namespace mesh::macro
