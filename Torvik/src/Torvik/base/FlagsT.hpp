// Torvik/base/FlagsT.hpp - a set of flags of one enumeration in an unsigned integer.
//
// Option sets across the system (logging start-up, crash attachments, the
// secret store, the cache manager, element and backup flags) are passed as
// `FlagsT<Enum>`. The enumerators are bit values; a set is built from one
// flag, from several combined with `|`, or from the raw bits, and it is
// tested flag by flag.
#pragma once

#include <type_traits>

namespace Torvik
{
  template <typename E, typename Storage = unsigned int>
  class FlagsT
  {
    static_assert(std::is_enum_v<E>, "FlagsT holds flags of an enumeration");
    static_assert(std::is_unsigned_v<Storage>, "FlagsT stores its bits unsigned");

  public:
    using Enum = E;
    using StorageType = Storage;

    constexpr FlagsT() noexcept = default;
    /// A set holding just `flag` (implicit, so a single flag passes as a set).
    constexpr FlagsT(E flag) noexcept : m_bits(static_cast<Storage>(flag)) {}
    /// A set of raw bits. Implicit, so that `A | B` of a plain enumeration,
    /// which the language makes an integer, still passes as a set.
    constexpr FlagsT(Storage bits) noexcept : m_bits(bits) {}

    /// The raw bits.
    [[nodiscard]] constexpr Storage value() const noexcept { return m_bits; }
    constexpr void setValue(Storage bits) noexcept { m_bits = bits; }

    /// True when every bit of `flag` is set. A flag whose value is 0 tests
    /// true only on an empty set.
    [[nodiscard]] constexpr bool testFlag(E flag) const noexcept
    {
      const auto bits = static_cast<Storage>(flag);
      return bits == 0 ? m_bits == 0 : (m_bits & bits) == bits;
    }
    /// Sets (`on`) or clears the bits of `flag`.
    constexpr FlagsT& setFlag(E flag, bool on = true) noexcept
    {
      const auto bits = static_cast<Storage>(flag);
      m_bits = on ? (m_bits | bits) : (m_bits & ~bits);
      return *this;
    }
    /// Empties the set.
    constexpr void clear() noexcept { m_bits = 0; }
    [[nodiscard]] constexpr bool isEmpty() const noexcept { return m_bits == 0; }
    constexpr explicit operator bool() const noexcept { return m_bits != 0; }

    constexpr FlagsT& operator|=(FlagsT other) noexcept
    {
      m_bits |= other.m_bits;
      return *this;
    }
    constexpr FlagsT& operator&=(FlagsT other) noexcept
    {
      m_bits &= other.m_bits;
      return *this;
    }
    constexpr FlagsT& operator^=(FlagsT other) noexcept
    {
      m_bits ^= other.m_bits;
      return *this;
    }
    constexpr FlagsT operator~() const noexcept { return FlagsT(static_cast<Storage>(~m_bits)); }

    friend constexpr FlagsT operator|(FlagsT a, FlagsT b) noexcept
    {
      return FlagsT(static_cast<Storage>(a.m_bits | b.m_bits));
    }
    friend constexpr FlagsT operator&(FlagsT a, FlagsT b) noexcept
    {
      return FlagsT(static_cast<Storage>(a.m_bits & b.m_bits));
    }
    friend constexpr FlagsT operator^(FlagsT a, FlagsT b) noexcept
    {
      return FlagsT(static_cast<Storage>(a.m_bits ^ b.m_bits));
    }
    friend constexpr FlagsT operator|(FlagsT a, E b) noexcept { return a | FlagsT(b); }
    friend constexpr FlagsT operator|(E a, FlagsT b) noexcept { return FlagsT(a) | b; }
    friend constexpr FlagsT operator&(FlagsT a, E b) noexcept { return a & FlagsT(b); }
    friend constexpr bool operator==(FlagsT a, FlagsT b) noexcept { return a.m_bits == b.m_bits; }

  private:
    Storage m_bits = 0;
  };
}
