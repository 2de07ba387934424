// Helpers shared by the tests of the tool component.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mesh::tool {

// Polls condition until it holds, for up to 30 s; whether it held.
inline bool Eventually(const std::function<bool()>& condition) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace mesh::tool
