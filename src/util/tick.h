// 32-bit millisecond tick. Compare ticks with unsigned differences so that
// intervals survive the wrap-around.
#pragma once

#include <cstdint>
#include <functional>

namespace dkl {

uint32_t TickCount();
// Replaces the tick source (tests); an empty function restores the clock.
void SetTickSourceForTest(std::function<uint32_t()> source);

// Milliseconds since `since`, wrap-around safe.
inline uint32_t TicksSince(uint32_t since) { return TickCount() - since; }

}  // namespace dkl
