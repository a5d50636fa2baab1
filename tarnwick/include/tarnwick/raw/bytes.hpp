// Little-endian, unaligned reads from a byte buffer. Callers check bounds first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace tarnwick::raw {

template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(std::endian::native == std::endian::little, "big-endian hosts are not supported");
    T value;
    std::memcpy(&value, p, sizeof(T));
    return value;
}

}  // namespace tarnwick::raw
