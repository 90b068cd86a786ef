// The default equality and order of the element types kept in lists, used wherever a list
// is made without a comparison. Text compares by value (bytes or UTF-16 code units,
// case-sensitive, a proper prefix first), numbers by value, enumerations by ordinal,
// pointers, objects and interfaces by identity (ordered by address), GUIDs by their stored
// bytes. Records compare field by field by value, so a text field compares by its content
// (network addresses: the IP text byte for byte, then the port; the case-blind equality of
// TVqNetworkAddress is NetworkAddressEquality(), for the lists that want it).
//
// A type can supply its own defaults with the ADL functions
//   int  VqListDefaultCompare(const T&, const T&);
//   bool VqListDefaultEquals(const T&, const T&);
// declared in the type's namespace and visible where the list is instantiated.
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

#include "containers/list_types.h"
#include "core/guid.h"
#include "core/network_address.h"

namespace vq {

namespace list_detail {

template <class T>
concept HasAdlCompare = requires(const T& a, const T& b) {
  { VqListDefaultCompare(a, b) } -> std::convertible_to<int>;
};
template <class T>
concept HasAdlEquals = requires(const T& a, const T& b) {
  { VqListDefaultEquals(a, b) } -> std::convertible_to<bool>;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
int Sign(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace list_detail

// True for element kinds that hold a counted reference (text, interfaces, records holding
// them): their out parameters are emptied when a Try... operation finds nothing.
template <class T>
inline constexpr bool kListElementIsCounted = !std::is_trivially_copyable_v<T>;

// Default three-way order of T.
template <class T>
int DefaultCompare(const T& a, const T& b) {
  using list_detail::Sign;
  if constexpr (list_detail::HasAdlCompare<T>) {
    return VqListDefaultCompare(a, b);
  } else if constexpr (std::is_same_v<T, TGUID>) {
    return CompareBytes(a, b);
  } else if constexpr (std::is_same_v<T, TVqNetworkAddress>) {
    const int c = a.IP.compare(b.IP);
    if (c != 0) return c < 0 ? -1 : 1;
    return Sign(a.TCPPort, b.TCPPort);
  } else if constexpr (std::is_same_v<T, bool>) {
    return static_cast<int>(a) - static_cast<int>(b);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::make_unsigned_t<std::underlying_type_t<T>>;
    return Sign(static_cast<U>(a), static_cast<U>(b));
  } else if constexpr (std::is_arithmetic_v<T>) {
    return Sign(a, b);
  } else if constexpr (std::is_pointer_v<T> || std::is_member_pointer_v<T> ||
                       std::is_null_pointer_v<T>) {
    if constexpr (std::is_pointer_v<T>) {
      return Sign(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
    } else {
      return a == b ? 0 : std::memcmp(&a, &b, sizeof(T));
    }
  } else if constexpr (list_detail::IsSharedPtr<T>::value) {
    return Sign(reinterpret_cast<uintptr_t>(a.get()), reinterpret_cast<uintptr_t>(b.get()));
  } else if constexpr (std::is_same_v<T, std::string>) {
    // char_traits<char>::compare orders bytes as unsigned values.
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::u16string>) {
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else if constexpr (std::three_way_comparable<T>) {
    const auto c = a <=> b;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else if constexpr (requires(const T& x, const T& y) { { x < y } -> std::convertible_to<bool>; }) {
    return Sign(a, b);
  } else if constexpr (std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>) {
    return std::memcmp(&a, &b, sizeof(T));
  } else {
    // No order is defined for this type: lists of it must be sorted with a comparison.
    (void)a;
    (void)b;
    throw EListError("No default order for this list element type");
  }
}

// Default equality of T.
template <class T>
bool DefaultEquals(const T& a, const T& b) {
  if constexpr (list_detail::HasAdlEquals<T>) {
    return VqListDefaultEquals(a, b);
  } else if constexpr (std::is_same_v<T, TVqNetworkAddress>) {
    return a.TCPPort == b.TCPPort && a.IP == b.IP;
  } else if constexpr (list_detail::HasAdlCompare<T>) {
    return VqListDefaultCompare(a, b) == 0;
  } else if constexpr (std::equality_comparable<T>) {
    return a == b;
  } else if constexpr (std::is_trivially_copyable_v<T> && std::has_unique_object_representations_v<T>) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else {
    (void)a;
    (void)b;
    throw EListError("No default equality for this list element type");
  }
}

// The address equality of TVqNetworkAddress (IP text without regard to ASCII letter case,
// same port), for the lists keyed by address that must match other spellings of a host.
inline TVqEqualityComparison<TVqNetworkAddress> NetworkAddressEquality() {
  return [](const TVqNetworkAddress& a, const TVqNetworkAddress& b) { return a == b; };
}

// Function objects over the defaults, for the search templates.
template <class T>
struct DefaultOrder {
  int operator()(const T& a, const T& b) const { return DefaultCompare(a, b); }
};
template <class T>
struct DefaultEquality {
  bool operator()(const T& a, const T& b) const { return DefaultEquals(a, b); }
};

// The default order of T as a shared comparer object.
template <class T>
IVqComparerPtr<T> DefaultComparer() {
  class Comparer final : public IVqComparer<T> {
   public:
    int Compare(const T& a, const T& b) const override { return DefaultCompare(a, b); }
  };
  static const IVqComparerPtr<T> instance = std::make_shared<Comparer>();
  return instance;
}

}  // namespace vq
