// Field tables: a record declares its members once, as (key, member
// pointer, flags) entries of a static tuple kFields, and every mapping of
// the record (JSON encoding and decoding, database rows) walks that table.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace fields {

template <class T>
using List = std::optional<std::vector<T>>;

enum Flags : unsigned {
    kNone = 0,
    kOmitEmpty = 1,  // leave the member out when it holds its empty value
};

// No bound on the elements of a list member.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
    unsigned flags;
    // A list member decoded from a request keeps at most one element beyond
    // this many (see json::Parse), so that the reader sees it is too long
    // without the rest being built.
    std::size_t maxItems = kUnbounded;
};

template <class C, class M>
constexpr Field<C, M> F(std::string_view key, M C::*member, unsigned flags = kNone,
                        std::size_t maxItems = kUnbounded) {
    return Field<C, M>{key, member, flags, maxItems};
}

template <class T>
concept Record = requires {
    T::kFields;
};

// Calls fn(key, member&, flags) for every field of `rec`, in table order.
template <Record T, class Fn>
void ForEachField(T& rec, Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f.key, rec.*(f.member), f.flags), ...); }, T::kFields);
}
template <Record T, class Fn>
void ForEachField(const T& rec, Fn&& fn) {
    std::apply([&](const auto&... f) { (fn(f.key, rec.*(f.member), f.flags), ...); }, T::kFields);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
// An optional that is not a list: left out of the JSON object when absent.
template <class T>
struct is_optional_scalar : std::false_type {};
template <class T>
struct is_optional_scalar<std::optional<T>> : std::bool_constant<!is_vector<T>::value> {};

}  // namespace fields
