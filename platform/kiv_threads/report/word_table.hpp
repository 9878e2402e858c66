#pragma once

// Tables that give each enumerator of an enum its words, checked by the
// compiler: a table names every enumerator once, in the enum's order, so an
// enumerator added anywhere, removed or moved breaks the build until its words
// are written. An enum with a table ends in `last`, an alias of its final
// enumerator, which gives its count.

#include <cstddef>
#include <optional>
#include <string_view>

namespace kiv::diagnostics {

// Whether `value` is one of its enum's enumerators: the compiler spells a
// template argument that is one by its name, any other value as a cast number,
// such as "(Cause)17".
template <auto value>
consteval bool is_enumerator() {
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    return signature[signature.rfind("= ") + 2] != '(';
}

template <typename Enum>
consteval std::size_t enumerator_count() {
    constexpr auto count = static_cast<std::size_t>(Enum::last) + 1;
    static_assert(!is_enumerator<static_cast<Enum>(count)>(),
                  "an enumerator follows the one `last` names: make `last` name it");
    return count;
}

template <typename Enum, typename Words = std::string_view>
struct Worded {
    Enum value;
    Words words;
};

template <typename Enum, std::size_t length, typename Words = std::string_view>
class WordTable {
  public:
    using Entry = Worded<Enum, Words>;

    consteval explicit WordTable(const Entry (&entries)[length]) {
        for (std::size_t index = 0; index < length; ++index) {
            entries_[index] = entries[index];
        }
    }

    // Whether the entries name each enumerator from the first through
    // `through`, once and in order; a table for the whole enum has one through
    // `last`.
    consteval bool names_in_order(Enum through = Enum::last) const {
        if (length != static_cast<std::size_t>(through) + 1 || length > enumerator_count<Enum>()) {
            return false;
        }
        for (std::size_t index = 0; index < length; ++index) {
            if (entries_[index].value != static_cast<Enum>(index)) {
                return false;
            }
        }
        return true;
    }

    constexpr const Words& operator[](Enum value) const {
        return entries_[static_cast<std::size_t>(value)].words;
    }
    // By the enumerator's number.
    constexpr const Words& operator[](std::size_t index) const { return entries_[index].words; }

    // The enumerator whose words these are; for a table of plain words.
    constexpr std::optional<Enum> find(std::string_view words) const {
        for (const Entry& entry : entries_) {
            if (entry.words == words) {
                return entry.value;
            }
        }
        return std::nullopt;
    }

    constexpr std::size_t size() const { return length; }
    constexpr const Entry* begin() const { return entries_; }
    constexpr const Entry* end() const { return entries_ + length; }

  private:
    Entry entries_[length]{};
};

// A table in the order of `Enum`, e.g. word_table<Cause>({{Cause::capability,
// "..."}, ...}); follow it with static_assert(table.names_in_order()).
template <typename Enum, typename Words = std::string_view, std::size_t length>
consteval WordTable<Enum, length, Words> word_table(const Worded<Enum, Words> (&entries)[length]) {
    return WordTable<Enum, length, Words>(entries);
}

}  // namespace kiv::diagnostics
